#pragma once

#include <map>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_browser_identity.hpp"

namespace quenlith::browser {

// The supported browsers with the code requirements their processes must satisfy, and the catalogue
// revision. The application, the runtime agent and the daemon carry identical rows: a session request
// lists exactly these, in this order, and the daemon compares them with its own copy.
struct BrowserEnforcementCatalog {
    static constexpr int revision = 1;
    // Sorted by identifier.
    static const std::vector<policy::PolicyBrowserIdentity>& browsers();
    // Bundle identifier (exact, case-sensitive) to row.
    static const std::map<std::string, policy::PolicyBrowserIdentity>& byBundleIdentifier();
};

} // namespace quenlith::browser
