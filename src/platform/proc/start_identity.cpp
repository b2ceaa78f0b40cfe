#include "platform/proc/start_identity.hpp"

#include <time.h>
#include <unistd.h>

#include <limits>

#include "platform/proc/process_stat.hpp"

namespace quenlith::platform::proc {

std::optional<std::int64_t> startIdentityFromTicks(std::uint64_t startTicks) {
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0 || ticksPerSecond > 1'000'000) {
        return std::nullopt;
    }
    const auto microsPerTick = static_cast<std::uint64_t>(1'000'000 / ticksPerSecond);
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (startTicks > (largest - 1) / microsPerTick) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(startTicks * microsPerTick + 1);
}

std::optional<std::int64_t> startIdentity(pid_t pid) {
    const auto ticks = readStartTicks(pid);
    if (!ticks) {
        return std::nullopt;
    }
    return startIdentityFromTicks(*ticks);
}

std::int64_t bootClockMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

} // namespace quenlith::platform::proc
