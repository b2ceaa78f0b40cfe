/*
 * Measures what is left of a stored session against one clock reading, and carries a time sample
 * forward on the continuous clock. The restore step takes the first basis the reading supports:
 * awake time, the continuous clock within one boot, or UTC after a reboot. Each result pairs a
 * boot id with a checkpoint, because a continuous instant means nothing on another boot.
 */
#include "policyd/session_runtime/policy_clock_arithmetic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::policyd {

using policy::PolicyValidation::isCanonicalUUID;

PolicyClockCalculation PolicyClockArithmetic::restore(const policy::PolicyActiveSession& active,
                                                      const PolicyClockReading& reading) {
    const std::uint64_t elapsedFallback = saturatingSubtract(active.remainingMS, reading.awakeFallbackElapsedMS);

    if (!reading.bootSessionID || !isCanonicalUUID(*reading.bootSessionID)) {
        // The stored boot id and checkpoint stay together, since there is no confirmed boot to
        // anchor a new instant to.
        return {elapsedFallback, active.bootSessionID, active.continuousCheckpointNS, true, true};
    }
    const std::string& boot = *reading.bootSessionID;

    if (boot == active.bootSessionID) {
        // A clock behind the checkpoint would make the unsigned subtraction below wrap to a huge
        // elapsed time and use up the session.
        if (!reading.continuousNowNS || *reading.continuousNowNS < active.continuousCheckpointNS) {
            return {elapsedFallback, boot, active.continuousCheckpointNS, true, false};
        }
        const std::uint64_t now = *reading.continuousNowNS;
        // Truncates: 2,500,000 ns charges 2 ms, and the checkpoint still moves to now.
        const std::uint64_t elapsedMS = (now - active.continuousCheckpointNS) / 1'000'000;
        return {saturatingSubtract(active.remainingMS, elapsedMS), boot, now, false, false};
    }

    const std::uint64_t checkpoint = reading.continuousNowNS.value_or(0);
    const bool usedFallback = !reading.continuousNowNS.has_value();
    if (!active.timing) {
        return {active.remainingMS, boot, checkpoint, usedFallback, true};
    }
    const std::uint64_t now = reading.trustedUTCMS.value_or(reading.wallUTCMS);
    const std::uint64_t finish = active.timing->finishAtUTCMS;
    // With 5000 ms stored and a finish 6000 ms away the result is 5000; with a finish 3000 ms away
    // it is 3000.
    const std::uint64_t remaining = finish <= now ? 0 : std::min(finish - now, active.remainingMS);
    return {remaining, boot, checkpoint, usedFallback, true};
}

std::optional<std::uint64_t> PolicyTrustedTimeSample::projectedUTC(const PolicyClockReading& reading,
                                                                   std::uint64_t maximumAgeMS) const {
    if (!reading.bootSessionID || *reading.bootSessionID != bootSessionID || !reading.continuousNowNS ||
        *reading.continuousNowNS < continuousNS) {
        return std::nullopt;
    }
    const std::uint64_t ageMS = (*reading.continuousNowNS - continuousNS) / 1'000'000;
    // Subtracting from the maximum tests the sum without overflowing.
    if (ageMS > maximumAgeMS || utcMS > std::numeric_limits<std::uint64_t>::max() - ageMS) {
        return std::nullopt;
    }
    return utcMS + ageMS;
}

std::uint64_t PolicyClockArithmetic::wholeMilliseconds(double seconds) {
    const double milliseconds = seconds * 1000.0;
    // The negated comparison also catches NaN.
    if (!(milliseconds > 0.0)) {
        return 0;
    }
    // As a double this literal is 2^64, the first value the cast cannot hold.
    if (milliseconds >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(std::trunc(milliseconds));
}

} // namespace quenlith::policyd
