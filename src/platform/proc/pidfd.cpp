#include "platform/proc/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

} // namespace quenlith::platform::proc
