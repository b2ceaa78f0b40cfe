#pragma once

// Values the protocol tests and benchmarks build their messages from (no test framework needed).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "policy_shared/protocol/policy_arm_begin_messages.hpp"

namespace quenlith::testing {

inline const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kUUID = "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b";

// A text of exactly `bytes` UTF-8 bytes made of two-byte characters (plus one ASCII letter when
// odd), so character counts and byte counts differ.
inline std::string utf8Text(std::size_t bytes) {
    std::string text;
    for (std::size_t i = 0; i + 2 <= bytes; i += 2) {
        text += "\xc3\xa9"; // é
    }
    if (bytes % 2 == 1) {
        text += "a";
    }
    return text;
}

// The largest begin request the domain limits allow: 256 identities with 255-byte identifiers and
// 2048-byte requirements, 512 rules with 253-byte hosts, 16 required browsers and 16 running-browser
// entries, and a goal at its limit.
inline policy::PolicyBeginRequestV2 maximalBeginRequest() {
    using namespace policy;
    const auto padded = [](const std::string& head, std::size_t bytes, char fill) {
        return head + std::string(bytes - head.size(), fill);
    };
    std::vector<PolicyProcessIdentityV1> listed;
    std::vector<PolicyProcessIdentityV1> forced;
    for (int i = 0; i < 256; ++i) {
        const std::string id = padded("com.example.application" + std::to_string(i) + ".", 255, 'x');
        PolicyProcessIdentityV1 identity(PolicySignedIdentity{
            id, "ABCDE12345", id,
            padded("anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier \"" + id +
                       "\" and ",
                   2048, 'r')});
        (i % 2 == 0 ? listed : forced).push_back(std::move(identity));
    }
    std::vector<PolicySiteRuleV1> rules;
    for (int i = 0; i < 512; ++i) {
        const std::string label = padded("s" + std::to_string(i), 63, 'h');
        rules.emplace_back(PolicySiteRule{kUUID, label + "." + label + "." + label + "." + std::string(61, 'e'),
                                          i % 2 == 0, PolicySiteAction::close});
    }
    std::vector<PolicyBrowserIdentityV1> browsers;
    std::vector<PolicyBrowserHealthEntryV1> entries;
    for (int i = 0; i < 16; ++i) {
        const std::string id = padded("browser" + std::to_string(i), 64, 'b');
        browsers.emplace_back(PolicyBrowserIdentity{id, padded("com.example." + id, 255, 'c'), std::string(2048, 'q')});
        entries.emplace_back(id, 1000 + i, 1'700'000'000'000'000 + i, std::string(64, 'p'), true);
    }
    PolicyArmRequestV1 arm(kUUID, kDigest, "unstoppable", utf8Text(4096), 28'800'000, "blocklist", std::move(listed),
                           std::move(forced), "blocklist", std::move(rules), 12, std::move(browsers), true,
                           "fixed_finish");
    return PolicyBeginRequestV2(std::move(arm), std::move(entries), false, kUUID, 123456789);
}

} // namespace quenlith::testing
