#include "platform/proc/start_identity.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/proc/process_stat.hpp"

namespace quenlith::platform::proc {

std::optional<std::int64_t> bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            std::int64_t seconds = 0;
            if (in >> seconds) {
                return seconds;
            }
            return std::nullopt;
        }
        in.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

std::optional<std::int64_t> startIdentityFromTicks(std::uint64_t startTicks) {
    const auto boot = bootTimeSeconds();
    if (!boot) {
        return std::nullopt;
    }
    return startIdentityFromTicks(startTicks, *boot);
}

std::optional<std::int64_t> startIdentityFromTicks(std::uint64_t startTicks, std::int64_t bootSeconds) {
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) {
        return std::nullopt;
    }
    const std::int64_t microsPerTick = 1'000'000 / ticksPerSecond;
    return bootSeconds * 1'000'000 + static_cast<std::int64_t>(startTicks) * microsPerTick;
}

std::optional<std::int64_t> startIdentity(pid_t pid) {
    const auto stat = readProcessStat(pid);
    if (!stat) {
        return std::nullopt;
    }
    return startIdentityFromTicks(stat->startTicks);
}

} // namespace quenlith::platform::proc
