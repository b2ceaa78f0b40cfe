#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_application_policy.hpp"
#include "policy_shared/domain/policy_browser_identity.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_session_timing.hpp"
#include "policy_shared/domain/policy_site_policy.hpp"

namespace quenlith::policy {

// Everything the reducer needs to arm a session: the begin request's content plus the daemon's own
// context (clock reading, trusted time, build and executable digest). In-process only; no JSON form.
struct PolicyArmRequest {
    std::string requestID;
    std::string canonicalRequestSHA256;
    PolicyMode mode = PolicyMode::normal;
    std::uint32_t ownerUID = 0;
    std::string goal;
    std::uint64_t durationMS = 0;
    PolicyApplicationPolicy appPolicy;
    PolicySitePolicy sitePolicy;
    std::int64_t browserCatalogRevision = 0;
    std::vector<PolicyBrowserIdentity> requiredBrowsers;
    std::string bootSessionID;
    std::uint64_t continuousNowNS = 0;
    std::string authorityServiceBuild;
    std::string authorityBinarySHA256;
    std::optional<PolicySessionTiming> timing; // present for a fixed-finish session
    friend bool operator==(const PolicyArmRequest&, const PolicyArmRequest&) = default;
};

// The guard every mutation of a running session carries.
struct PolicyMutationRequest {
    std::string requestID;
    std::string canonicalRequestSHA256;
    std::string expectedSessionID;
    std::int64_t expectedSessionRevision = 0;
    friend bool operator==(const PolicyMutationRequest&, const PolicyMutationRequest&) = default;
};

// A reducer step's answer: the resulting record (the input, unchanged, unless accepted), the result
// code, whether it was a replay, and whether enforcement should run for the resulting record.
struct PolicyReduction {
    PolicyRecord record;
    PolicyResultCode result = PolicyResultCode::ok;
    bool replayed = false;
    bool restrictionsShouldBeActive = false;
    friend bool operator==(const PolicyReduction&, const PolicyReduction&) = default;
};

} // namespace quenlith::policy
