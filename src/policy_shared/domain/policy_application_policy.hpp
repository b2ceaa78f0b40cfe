#pragma once

#include <vector>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_process_identity.hpp"

namespace quenlith::policy {

// The application list of a session. Built as
// `PolicyApplicationPolicy{.mode = ..., .listedIdentities = ..., .forcedBlockedIdentities = ...}`
// (blockDisablingApps then false). Only the two identity lists change while a session runs.
struct PolicyApplicationPolicy {
    // Also block the applications with which protection could be switched off.
    bool blockDisablingApps = false;
    PolicyApplicationMode mode = PolicyApplicationMode::allowlist;
    std::vector<PolicyProcessIdentity> listedIdentities;
    std::vector<PolicyProcessIdentity> forcedBlockedIdentities;
    friend bool operator==(const PolicyApplicationPolicy&, const PolicyApplicationPolicy&) = default;
};

} // namespace quenlith::policy
