#pragma once

#include <sys/types.h>

#include <vector>

namespace quenlith::testing {

// A thread of this process blocked waiting on an epoll set, and the timeout it waits with.
struct EpollWaiter {
    pid_t thread = 0;
    int timeoutMilliseconds = 0; // -1: no timeout
};

// The threads of this process blocked in an epoll wait, as the kernel tells (each thread's wait
// channel, and the wait's arguments in /proc/self/task/<tid>/syscall). A test that means "a worker now
// waits on its descriptors" (or "waits on without a timeout") waits for this instead of guessing how
// long the worker takes to get there.
std::vector<EpollWaiter> epollWaiters();

} // namespace quenlith::testing
