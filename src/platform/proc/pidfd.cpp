#include "platform/proc/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quenlith::platform::proc {

// Raw system calls: the C library's wrappers are not declared for C++ in every version we build with.

std::expected<fs::UniqueFd, int> openPidfd(pid_t pid) {
    if (pid <= 0) {
        return std::unexpected(EINVAL);
    }
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return fs::UniqueFd(static_cast<int>(fd));
}

int signalPidfd(int pidfd, int signalNumber) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0) == 0) {
        return 0;
    }
    return errno;
}

bool pidfdProcessEnded(int pidfd) {
    // A pidfd reads as readable once its process has ended.
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) != 0;
}

bool waitForPidfdEnd(int pidfd, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Rounded up, so that a wait never ends before its limit for want of a millisecond.
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                                   std::chrono::milliseconds(0));
        pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
        if (ready > 0) {
            return (p.revents & (POLLIN | POLLHUP)) != 0;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

} // namespace quenlith::platform::proc
