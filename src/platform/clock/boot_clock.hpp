#pragma once

#include <time.h>

#include <cstdint>
#include <optional>

namespace quenlith::platform::clock {

// The boot clock (CLOCK_BOOTTIME): nanoseconds since boot, counting time spent suspended. None when
// it cannot be read. Every reading of that clock in the product goes through here.
std::optional<std::uint64_t> bootNanoseconds();

// A clock reading in nanoseconds: none for a negative reading, a nanosecond field outside 0 to
// 999999999, or one that does not fit 64 bits.
std::optional<std::uint64_t> nanosecondsOf(const timespec& reading);

} // namespace quenlith::platform::clock
