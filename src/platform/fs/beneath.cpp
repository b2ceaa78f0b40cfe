#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quenlith::platform::fs {

Result<UniqueFd> openBeneath(int dirfd, const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    int races = 0;
    do {
        fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++races < 16)));
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return UniqueFd(static_cast<int>(fd));
}

} // namespace quenlith::platform::fs
