/*
 * Judges a status at some time after it was read: one method ages the remaining time by the uptime
 * passed, while the other answers from the stored fields alone.
 */
#include "policy_clients/policy_controller_status.hpp"

#include <algorithm>
#include <cmath>

namespace quenlith::clients {

std::uint64_t PolicyControllerStatus::estimatedRemainingMS(double currentUptime) const {
    const double elapsed = std::max(0.0, (currentUptime - observedUptime) * 1000.0);
    // Equality ends here too: 5000 ms read at uptime 10.0 gives 3500 at 11.5 and 0 from 15.0 on.
    if (!(elapsed < static_cast<double>(remainingMS))) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(remainingMS) - elapsed));
}

bool PolicyControllerStatus::enforcementHealthy() const {
    if (phase != policy::PolicyPhase::active || remainingMS == 0 || health != policy::PolicyServiceHealth::ready ||
        !snapshot) {
        return false;
    }
    const auto& s = *snapshot;
    const auto& reasons = s.reasonCodes();
    // A missing scan age counts as unhealthy.
    return !s.maintenancePhase() && s.scanCoverageComplete() && s.failedEnforcementCount() == 0 &&
           std::find(reasons.begin(), reasons.end(), "termination_pending") == reasons.end() &&
           s.browserCoverageComplete() && s.browserLeaseHealthy() && s.scanAgeMS() && *s.scanAgeMS() < 2000;
}

} // namespace quenlith::clients
