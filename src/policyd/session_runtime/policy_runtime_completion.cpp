/*
 * Ends an expired session: it works out how much time counted, commits the finished record, and
 * then resets the browser guard and the enforcement health flags.
 */
#include <algorithm>

#include "policyd/session_runtime/policy_clock_arithmetic.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;

std::expected<void, PolicyStorageError> PolicyRuntime::finishExpiry(
    policy::PolicyCompletionReason reason, const std::optional<std::string>& cleanupBootSessionID) {
    if (!session_.record || !session_.record->active) {
        return {};
    }
    const policy::PolicyActiveSession& session = *session_.record->active;
    // An expiring session's stored remaining time is already final, so the clock is not consulted
    // again.
    const std::uint64_t remainingNow =
        session_.record->phase == PolicyPhase::expiring ? session.remainingMS : currentRemainingMS();
    const std::uint64_t consumed = PolicyClockArithmetic::saturatingSubtract(session.remainingMS, remainingNow);
    // With 30000 ms already counted and the remaining time down from 60000 to 45000, a session
    // with timing yields 45000 ms. Without timing, an initial 90000 with 45000 left also yields
    // 45000.
    std::uint64_t focusMS = session.timing
                                ? session.timing->countedContinuousMS + std::min(consumed, session.initialDurationMS)
                                : PolicyClockArithmetic::saturatingSubtract(session.initialDurationMS, remainingNow);
    focusMS = std::min(focusMS, session.initialDurationMS);

    const policy::PolicyReduction reduction =
        PolicyReducer::finishExpiry(*session_.record, reason, focusMS, enforcementState_.blockedApplicationCount,
                                    wallTimeMS(), cleanupBootSessionID);
    // After a failed commit the steps below are skipped, so guard and flags are not reset for a
    // session that was not recorded as finished.
    if (auto committed = commit(reduction); !committed) {
        return committed;
    }
    browserGuard_->resetTransientState();
    enforcementState_.applicationEnforcementHealthy = false;
    browser_.browserEnforcementHealthy = false;
    return {};
}

} // namespace quenlith::policyd
