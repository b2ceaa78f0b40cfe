/*
 * Reads the boot clock and folds its seconds and nanoseconds into one 64-bit count, giving no
 * value when the reading or the conversion fails.
 */
#include "platform/clock/boot_clock.hpp"

namespace quenlith::platform::clock {

std::optional<std::uint64_t> nanosecondsOf(const timespec& reading) {
    if (reading.tv_sec < 0 || reading.tv_nsec < 0 || reading.tv_nsec >= 1'000'000'000) {
        return std::nullopt;
    }
    std::uint64_t nanoseconds = 0;
    // 2 s and 5 ns give 2000000005. Negative seconds are refused above, as the cast would make
    // them huge.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(reading.tv_sec), std::uint64_t{1'000'000'000}, &nanoseconds) ||
        __builtin_add_overflow(nanoseconds, static_cast<std::uint64_t>(reading.tv_nsec), &nanoseconds)) {
        return std::nullopt;
    }
    return nanoseconds;
}

std::optional<std::uint64_t> bootNanoseconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return std::nullopt;
    }
    return nanosecondsOf(now);
}

} // namespace quenlith::platform::clock
