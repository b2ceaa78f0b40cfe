#pragma once

#include <cstdint>

#include "policy_shared/domain/policy_active_session.hpp"
#include "policyd/session_runtime/policy_clock_reading.hpp"

namespace quenlith::policyd {

// Pure arithmetic of session time.
namespace PolicyClockArithmetic {

// The remaining time of a stored session as of `reading`, with the boot session and continuous
// instant it is anchored to. On the same boot the continuous clock counts (awake uptime when the
// continuous clock is missing or behind the checkpoint); across a reboot a session without timing
// keeps its remaining time, and a fixed-finish session is measured against its finish instant but
// never gains time.
PolicyClockCalculation restore(const policy::PolicyActiveSession& active, const PolicyClockReading& reading);

// a - b, or 0 when b is greater.
constexpr std::uint64_t saturatingSubtract(std::uint64_t a, std::uint64_t b) {
    return b > a ? 0 : a - b;
}

// The whole milliseconds of a span given in seconds, truncated: 0 for a span that is not positive
// (or not a number), the largest value for one that does not fit.
std::uint64_t wholeMilliseconds(double seconds);

// Whole seconds to show: the ceiling of remainingMS / 1000.
constexpr std::uint64_t displaySeconds(std::uint64_t remainingMS) {
    return remainingMS == 0 ? 0 : (remainingMS - 1) / 1000 + 1;
}

} // namespace PolicyClockArithmetic
} // namespace quenlith::policyd
