// Encode and decode of the largest begin request the domain limits allow, through the keyed archive
// (archive, CBOR, checked decoding back into the message), paired in each iteration with nlohmann's
// plain CBOR round trip of the same values (a JSON tree of the same fields, to CBOR and back). The
// "ratio" counter is ours divided by the plain trip: the cost of the archive layer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "platform/xpc/archive.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"

namespace {

using quenlith::platform::json::Value;
using namespace quenlith::policy;
namespace xpc = quenlith::platform::xpc;

const std::string kUUID = "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b";
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string padded(const std::string& head, std::size_t bytes, char fill) {
    return head + std::string(bytes - head.size(), fill);
}

// 256 identities with 255-byte identifiers and 2048-byte requirements, 512 rules with 253-byte
// hosts, 16 browsers and entries, a 4096-byte goal.
PolicyBeginRequestV2 maximalBeginRequest() {
    std::vector<PolicyProcessIdentityV1> listed;
    std::vector<PolicyProcessIdentityV1> forced;
    for (int i = 0; i < 256; ++i) {
        const std::string id = padded("com.example.application" + std::to_string(i) + ".", 255, 'x');
        PolicyProcessIdentityV1 identity(PolicySignedIdentity{
            id, "ABCDE12345", id, padded("anchor apple generic and identifier \"" + id + "\" and ", 2048, 'r')});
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
    PolicyArmRequestV1 arm(kUUID, kDigest, "unstoppable", std::string(4096, 'g'), 28'800'000, "blocklist",
                           std::move(listed), std::move(forced), "blocklist", std::move(rules), 12,
                           std::move(browsers), true, "fixed_finish");
    return PolicyBeginRequestV2(std::move(arm), std::move(entries), false, kUUID, 123456789);
}

Value optionalText(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value(nullptr);
}

// The same values as a plain JSON tree: the same keys and nesting, no class names.
Value plainTree(const PolicyBeginRequestV2& begin) {
    const auto& arm = begin.arm();
    auto identities = [](const std::vector<PolicyProcessIdentityV1>& list) {
        Value array = Value::array();
        for (const auto& i : list) {
            array.push_back({{"kind", i.kind()},
                             {"bundle_identifier", optionalText(i.bundleIdentifier())},
                             {"team_identifier", optionalText(i.teamIdentifier())},
                             {"signing_identifier", optionalText(i.signingIdentifier())},
                             {"designated_requirement", optionalText(i.designatedRequirement())},
                             {"executable_sha256", optionalText(i.executableSHA256())}});
        }
        return array;
    };
    Value rules = Value::array();
    for (const auto& r : arm.siteRules()) {
        rules.push_back({{"id", r.id()}, {"host", r.host()}, {"include_subdomains", r.includeSubdomains()},
                         {"action", r.action()}});
    }
    Value browsers = Value::array();
    for (const auto& b : arm.requiredBrowsers()) {
        browsers.push_back({{"identifier", b.identifier()}, {"bundle_identifier", b.bundleIdentifier()},
                            {"designated_requirement", b.designatedRequirement()}});
    }
    Value entries = Value::array();
    for (const auto& e : begin.entries()) {
        entries.push_back({{"browser_identifier", e.browserIdentifier()}, {"pid", e.pid()},
                           {"start_identity", static_cast<std::int64_t>(e.startIdentity())},
                           {"profile_identifier", e.profileIdentifier()}, {"ready", e.ready()}});
    }
    Value armTree = {{"request_id", arm.requestID()},
                     {"canonical_request_sha256", arm.canonicalRequestSHA256()},
                     {"mode", arm.mode()},
                     {"goal", arm.goal()},
                     {"timing_mode", arm.timingMode()},
                     {"duration_ms", static_cast<std::int64_t>(arm.durationMS())},
                     {"application_mode", arm.applicationMode()},
                     {"listed_identities", identities(arm.listedIdentities())},
                     {"forced_blocked_identities", identities(arm.forcedBlockedIdentities())},
                     {"site_mode", arm.siteMode()},
                     {"site_rules", std::move(rules)},
                     {"browser_catalog_revision", arm.browserCatalogRevision()},
                     {"required_browsers", std::move(browsers)},
                     {"block_disabling_apps", arm.blockDisablingApps()}};
    return {{"arm", std::move(armTree)},
            {"entries", std::move(entries)},
            {"noRunningBrowser", begin.noRunningBrowser()},
            {"deadlineBootID", begin.deadlineBootID()},
            {"deadlineContinuousNS", static_cast<std::int64_t>(begin.deadlineContinuousNS())}};
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BeginRequestArchiveVsPlainCBOR(benchmark::State& state) {
    const PolicyBeginRequestV2 begin = maximalBeginRequest();
    double ours = 0;
    double plain = 0;
    std::size_t archivedBytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const auto bytes = xpc::archivedData(begin);
        auto decoded = xpc::unarchivedObject<PolicyBeginRequestV2>(bytes);
        auto t1 = std::chrono::steady_clock::now();
        const auto plainBytes = Value::to_cbor(plainTree(begin));
        auto plainDecoded = Value::from_cbor(plainBytes);
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(plainDecoded);
        if (!decoded || !(*decoded == begin)) {
            state.SkipWithError("the begin request did not survive its round trip");
            return;
        }
        archivedBytes = bytes.size();
        ours += seconds(t1 - t0);
        plain += seconds(t2 - t1);
    }
    state.counters["ratio"] = ours / plain;
    state.counters["archived_bytes"] = static_cast<double>(archivedBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(archivedBytes) * state.iterations());
}
BENCHMARK(BeginRequestArchiveVsPlainCBOR)->Unit(benchmark::kMillisecond);

} // namespace
