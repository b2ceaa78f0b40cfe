#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_application_policy.hpp"
#include "policy_shared/domain/policy_browser_identity.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_session_timing.hpp"
#include "policy_shared/domain/policy_site_policy.hpp"

namespace quenlith::policy {

// The running focus session inside the persisted record. Every field is passed when it is built
// (a session without timing passes std::nullopt explicitly); nothing is checked here.
struct PolicyActiveSession {
    std::string sessionID;
    std::string armRequestID;
    PolicyMode mode = PolicyMode::normal;
    std::uint32_t ownerUID = 0;
    PolicyScope scope = PolicyScope::allInteractiveUsers;
    std::string goal;
    std::uint64_t initialDurationMS = 0;
    std::uint64_t remainingMS = 0;            // as of the last checkpoint
    std::string bootSessionID;                // boot session of the last checkpoint
    std::uint64_t continuousCheckpointNS = 0; // continuous clock at the last checkpoint
    std::string authorityServiceBuild;        // decimal digits of the arming daemon's build
    std::string authorityBinarySHA256;
    std::vector<std::string> requiredPlanes;  // "applications", "browser"
    PolicyApplicationPolicy appPolicy;
    PolicySitePolicy sitePolicy;
    std::int64_t browserCatalogRevision = 0;
    std::vector<PolicyBrowserIdentity> requiredBrowsers;
    std::uint64_t browserUnhealthyUsedMS = 0;
    std::optional<PolicySessionTiming> timing;

    // The timing's mode when there is a timing record, else pauseWhilePoweredOff.
    PolicyTimingMode timingMode() const { return timing ? timing->mode : PolicyTimingMode::pauseWhilePoweredOff; }

    friend bool operator==(const PolicyActiveSession&, const PolicyActiveSession&) = default;
};

} // namespace quenlith::policy
