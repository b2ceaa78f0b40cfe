#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>

#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::proc {

// A process descriptor for `pid` (close-on-exec, as every pidfd). It names that very process for as
// long as it is open: a signal sent through it never reaches a later process that reuses the pid. The
// error is the errno: ESRCH when no such process runs, EINVAL for a pid of 0 or below.
std::expected<fs::UniqueFd, int> openPidfd(pid_t pid);

// Sends `signalNumber` to the process of `pidfd`: 0, or the errno (ESRCH once it has ended and been
// reaped).
int signalPidfd(int pidfd, int signalNumber);

// The process of `pidfd` has ended (a zombie counts as ended); asks without waiting.
bool pidfdProcessEnded(int pidfd);

// Waits until the process of `pidfd` has ended (a zombie counts as ended) or `limit` has passed:
// whether it ended. The thread sleeps in the kernel until the pidfd turns readable, so an end is seen
// when it happens, not at the next look. False too when `pidfd` cannot be waited on.
bool waitForPidfdEnd(int pidfd, std::chrono::milliseconds limit);

} // namespace quenlith::platform::proc
