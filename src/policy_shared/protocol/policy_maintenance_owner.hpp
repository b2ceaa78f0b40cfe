#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace quenlith::policy {

// The process that owns a data-removal lease: its start identity, and whether it is surely gone.
// Both read the process table and change nothing; both answer a snapshot.
namespace PolicyMaintenanceOwner {

// The start identity (platform::proc::startIdentity: start time on the boot clock in microseconds,
// never 0) of `pid` when it is a living process (not a zombie) whose effective user is `uid`; none
// otherwise, and for pids below 2.
std::optional<std::uint64_t> startIdentity(std::int32_t pid, std::uint32_t uid);

// True only when the process table says for sure that the owner recorded as (`pid`, `uid`,
// `recordedStartIdentity`) no longer runs: the pid now belongs to a process with another start
// identity or another user, is a zombie, or does not exist. Whenever the answer is uncertain it is
// false, so a lease is never released on a guess. A recorded identity larger than the boot clock
// (written by an earlier formula in this boot) is not compared: that owner is gone only by its pid.
bool isDefinitelyGone(std::int32_t pid, std::uint32_t uid, std::uint64_t recordedStartIdentity);

} // namespace PolicyMaintenanceOwner
} // namespace quenlith::policy
