#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace quenlith::platform::proc {

// The start identity of a process: its start time on the boot clock, in microseconds since boot,
// computed as start ticks of /proc/<pid>/stat x (10^6 / CLK_TCK) + 1, so it is never 0. It reads that
// one file and nothing else: not btime of /proc/stat, which the kernel recomputes from the wall clock,
// so that any clock step would change every process's identity. It is compared only beside the boot
// session id it was read in. Every program of the system computes it with this one function, so the
// daemon, the agent and the tools agree on the value for the same process. A pid with another start
// identity is another process.
std::optional<std::int64_t> startIdentity(pid_t pid);

// The same computation from already-read start ticks.
std::optional<std::int64_t> startIdentityFromTicks(std::uint64_t startTicks);

// The boot clock now (platform/clock/boot_clock.hpp), in the unit of start identities: no process of this boot has a
// larger start identity. (Identities written before this formula, in microseconds since 1970, are.)
std::int64_t bootClockMicroseconds();

} // namespace quenlith::platform::proc
