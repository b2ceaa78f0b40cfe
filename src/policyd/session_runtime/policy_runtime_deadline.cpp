/*
 * Turns a session's remaining time into a fixed deadline and reads the remaining time back from
 * it. establishDeadline keeps the deadline in clockState_ on two clocks, continuous nanoseconds
 * and awake uptime; currentRemainingMS calls it first and then prefers the continuous one.
 * checkpoint and expiringReduction build the next record from the result and leave committing it
 * to their callers.
 */
#include <limits>

#include "policyd/session_runtime/policy_clock_arithmetic.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;

void PolicyRuntime::establishDeadline(const std::optional<policy::PolicyActiveSession>& active) {
    auto& c = clockState_;
    if (!active) {
        c.deadlineSessionID.reset();
        c.deadlineBootID.reset();
        c.deadlineContinuousNS.reset();
        c.deadlineFallbackUptime.reset();
        c.deadlineAnchorGeneration.reset();
        return;
    }
    const std::optional<std::uint64_t> anchor =
        active->timing ? std::optional<std::uint64_t>(active->timing->anchorGeneration) : std::nullopt;
    if (c.deadlineSessionID == active->sessionID && c.deadlineAnchorGeneration == anchor) {
        return; // fixed once per session and anchor generation
    }
    const PolicyClockReading reading = clock_->reading();
    const PolicyClockCalculation calculation = PolicyClockArithmetic::restore(*active, reading);
    c.deadlineSessionID = active->sessionID;
    c.deadlineAnchorGeneration = anchor;
    c.deadlineBootID = reading.bootSessionID;
    if (reading.continuousNowNS) {
        const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
        // Both the multiplication and the addition stop at the maximum instead of wrapping, which
        // could put the deadline in the past. For example, 1500 ms becomes 1500000000 ns.
        const std::uint64_t span = calculation.remainingMS > maximum / 1'000'000 ? maximum
                                                                                 : calculation.remainingMS * 1'000'000;
        c.deadlineContinuousNS = *reading.continuousNowNS > maximum - span ? maximum : *reading.continuousNowNS + span;
    } else {
        c.deadlineContinuousNS.reset();
    }
    c.deadlineFallbackUptime = uptime() + static_cast<double>(calculation.remainingMS) / 1000.0;
}

std::uint64_t PolicyRuntime::currentRemainingMS() {
    if (!session_.record || !session_.record->active) {
        return 0;
    }
    // While the clock is being recovered the stored value stands, and this call fixes no deadline
    // from it.
    if (clockState_.clockRecoveryInFlight) {
        return session_.record->active->remainingMS;
    }
    establishDeadline(session_.record->active);
    const PolicyClockReading reading = clock_->reading();
    const auto& c = clockState_;
    // Continuous readings from different boots have different origins, so they are compared only
    // within the boot that set the deadline.
    if (c.deadlineContinuousNS && reading.bootSessionID == c.deadlineBootID && reading.continuousNowNS) {
        const std::uint64_t deadline = *c.deadlineContinuousNS;
        const std::uint64_t now = *reading.continuousNowNS;
        if (deadline <= now) {
            return 0;
        }
        // The test above keeps the subtraction from wrapping. With 1000000 ns left this gives 0 +
        // 1 = 1 ms, with 1000001 ns it gives 1 + 1 = 2 ms.
        return (deadline - now - 1) / 1'000'000 + 1; // rounded up: 1 ns left is 1 ms
    }
    // Awake uptime only: the continuous clock is missing or belongs to another boot.
    const double current = uptime();
    const double deadlineUptime = c.deadlineFallbackUptime.value_or(current);
    return PolicyClockArithmetic::wholeMilliseconds(deadlineUptime - current);
}

// The reducer's remaining time is replaced by the one read from the deadline. That value comes
// from session_.record, so the record passed in must belong to the same session. Restrictions stay
// on only in the active phase with time left; at 0 ms they are off.
policy::PolicyReduction PolicyRuntime::checkpoint(const policy::PolicyRecord& record) {
    policy::PolicyReduction reduction = PolicyReducer::checkpoint(record, clock_->reading());
    if (reduction.result != policy::PolicyResultCode::ok) {
        return reduction;
    }
    policy::PolicyRecord next = std::move(reduction.record);
    const std::uint64_t remaining = currentRemainingMS();
    if (next.active) {
        next.active->remainingMS = remaining;
    }
    const bool restrictions = next.phase == PolicyPhase::active && remaining != 0;
    return policy::PolicyReduction{std::move(next), policy::PolicyResultCode::ok, false, restrictions};
}

policy::PolicyReduction PolicyRuntime::expiringReduction(const policy::PolicyRecord& record) {
    policy::PolicyRecord next = checkpoint(record).record;
    next.phase = PolicyPhase::expiring;
    if (next.active) {
        // finishExpiry takes the stored value as final in this phase, so it has to be 0 here.
        next.active->remainingMS = 0;
    }
    return policy::PolicyReduction{std::move(next), policy::PolicyResultCode::ok, false, false};
}

} // namespace quenlith::policyd
