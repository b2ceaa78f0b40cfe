#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyServiceHealth;

void PolicyRuntime::tick() {
    if (session_.stopped) {
        return;
    }
    const auto degrade = [this] { session_.health = PolicyServiceHealth::persistenceDegraded; };

    // A write that failed goes first: nothing else may build on a record that is not durable.
    if (storage_.failedCommit()) {
        if (storage_.inFlight()) {
            return;
        }
        const policy::PolicyReduction retry = *storage_.failedCommit();
        if (!commit(retry)) {
            degrade();
            return;
        }
        if (session_.health == PolicyServiceHealth::persistenceDegraded) {
            session_.health = PolicyServiceHealth::ready;
        }
        return;
    }

    // Expiry by time.
    if (session_.record && session_.record->active && currentRemainingMS() == 0) {
        termination_.forgetTargets();
        enforcementState_.applicationEnforcementHealthy = false;
        browser_.browserEnforcementHealthy = false;
        if (storage_.inFlight()) {
            return;
        }
        if (session_.record->phase != PolicyPhase::expiring) {
            if (!commit(expiringReduction(*session_.record))) {
                degrade();
                return;
            }
        }
        if (!finishExpiry(policy::PolicyCompletionReason::expired, std::nullopt)) {
            degrade();
        }
        return;
    }

    // A committed normal stop whose completion is still owed.
    if (session_.record && session_.record->phase == PolicyPhase::expiring) {
        if (storage_.inFlight()) {
            return;
        }
        if (!finishExpiry(policy::PolicyCompletionReason::normalStop, std::nullopt)) {
            degrade();
        }
        return;
    }

    if ((session_.record && session_.record->active) || admission_.beginWaits()) {
        enforceNow();
    }

    if (storage_.inFlight()) {
        return;
    }

    if (!session_.record || session_.record->phase == PolicyPhase::idle) {
        (void)reconcileMaintenanceState(); // retried on the next tick; health stays as it was
        return;
    }

    // Periodic checkpoint: keeps the stored remaining time current, at most once every 30 s.
    if (uptime() - session_.lastCheckpointUptime < checkpointIntervalSeconds) {
        return;
    }
    if (!commit(checkpoint(*session_.record))) {
        degrade();
        return;
    }
    session_.lastCheckpointUptime = uptime();
    if (session_.health == PolicyServiceHealth::persistenceDegraded) {
        session_.health = PolicyServiceHealth::ready;
    }
}

} // namespace quenlith::policyd
