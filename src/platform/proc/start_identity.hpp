#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace quenlith::platform::proc {

// The start identity of a process: its start time in microseconds since 1970, computed as
// boot time (btime of /proc/stat) x 10^6 + start ticks of /proc/<pid>/stat x (10^6 / CLK_TCK).
// Every program of the system computes it with this one function, so the daemon, the agent and the
// tools agree on the value for the same process. A pid with another start identity is another process.
std::optional<std::int64_t> startIdentity(pid_t pid);

// The same computation from already-read start ticks.
std::optional<std::int64_t> startIdentityFromTicks(std::uint64_t startTicks);
// The same computation with a boot time read once by the caller (bootTimeSeconds()), so a scan of many
// processes reads /proc/stat once and computes every identity against the same boot time.
std::optional<std::int64_t> startIdentityFromTicks(std::uint64_t startTicks, std::int64_t bootSeconds);

// btime of /proc/stat, in seconds since 1970; constant for one boot.
std::optional<std::int64_t> bootTimeSeconds();

} // namespace quenlith::platform::proc
