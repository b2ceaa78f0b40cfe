#include "platform/proc/start_identity.hpp"

#include <time.h>
#include <unistd.h>

#include <limits>

#include "platform/clock/boot_clock.hpp"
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
    // The boot clock always reads on a running kernel; 0 (no process is older) is the safe answer if
    // it ever did not.
    return static_cast<std::int64_t>(clock::bootNanoseconds().value_or(0) / 1'000);
}

} // namespace quenlith::platform::proc
