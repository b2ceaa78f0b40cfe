#pragma once

#include <cstdint>

namespace quenlith::policyd {

// The largest value of a session's counters (blocked applications, failed terminations).
inline constexpr std::int64_t kSessionCounterMaximum = 2'147'483'647;

// Counts one more on a session's counter, which stays at its largest value once there.
inline void raiseSaturating(std::int64_t& counter) {
    if (counter < kSessionCounterMaximum) {
        ++counter;
    }
}

} // namespace quenlith::policyd
