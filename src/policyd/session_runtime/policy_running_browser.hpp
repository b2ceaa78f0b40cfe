#pragma once

#include <vector>

#include "policy_shared/domain/policy_browser_identity.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"

namespace quenlith::policyd {

// A running required browser: an application root whose bundle identifier names one of `browsers`
// and which satisfies that browser's requirement.
bool isRunningBrowser(const policy::PolicyProcessObservation& process,
                      const std::vector<policy::PolicyBrowserIdentity>& browsers);

} // namespace quenlith::policyd
