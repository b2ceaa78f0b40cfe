#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "neighbours/browser_rule.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::clients {

// What the client asks the daemon to arm, before the application names become identities: the
// session's mode, goal and length, its application policy by name, its site policy, and its options.
struct PolicySessionStart {
    policy::PolicyMode mode = policy::PolicyMode::normal;
    std::string goal;
    std::int64_t durationMinutes = 25; // 1 to 480
    policy::PolicyApplicationMode applicationMode = policy::PolicyApplicationMode::blocklist;
    std::vector<std::string> listedApplications;
    std::vector<std::string> forcedBlockedApplications; // blocked even by an allowlist session
    policy::PolicySiteMode siteMode = policy::PolicySiteMode::blocklist;
    std::vector<neighbours::BrowserRule> siteRules;
    bool blockDisablingApps = false;
    std::string timingMode = "fixed_finish";

    friend bool operator==(const PolicySessionStart&, const PolicySessionStart&) = default;
};

} // namespace quenlith::clients
