#pragma once

#include <sys/types.h>

#include <vector>

namespace quenlith::testing {

// The processes that hold a pidfd of process `pid` and are blocked in a poll: those waiting for it to
// end, as far as the kernel tells (the pidfd's fdinfo names its process; the waiter's wait channel is a
// poll). A test that means "the other side now waits for that process" waits for this instead of
// guessing how long the other side takes to get there.
std::vector<pid_t> pidfdWaiters(pid_t pid);

} // namespace quenlith::testing
