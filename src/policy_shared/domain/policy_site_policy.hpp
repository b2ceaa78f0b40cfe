#pragma once

#include <string>
#include <vector>

#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::policy {

// One rule on a web host; stored as given (no lowercasing or trimming of the host or id).
struct PolicySiteRule {
    std::string id;   // canonical UUID text
    std::string host;
    bool includeSubdomains = false;
    PolicySiteAction action = PolicySiteAction::allow;
    friend bool operator==(const PolicySiteRule&, const PolicySiteRule&) = default;
};

// A site mode with its rules, in the order given (order takes part in equality).
struct PolicySitePolicy {
    PolicySiteMode mode = PolicySiteMode::allowlist;
    std::vector<PolicySiteRule> rules;
    friend bool operator==(const PolicySitePolicy&, const PolicySitePolicy&) = default;
};

} // namespace quenlith::policy
