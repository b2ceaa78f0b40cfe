/*
 * The kernel itself confines each open here: the public functions differ only in the resolve bits
 * and flags they pick, and openWith makes the openat2 call and turns its result into an owned
 * descriptor or an errno.
 */
#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quenlith::platform::fs {

namespace {

Result<UniqueFd> openWith(int dirfd, const std::string& path, int flags, unsigned long long resolve) {
    // The mode stays zero, which openat2 demands when the flags create no file.
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = resolve;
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

} // namespace

Result<UniqueFd> openBeneath(int dirfd, const std::string& path, int flags) {
    return openWith(dirfd, path, flags | O_NOFOLLOW, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

Result<UniqueFd> openBeneathOnSameMount(int dirfd, const std::string& path, int flags) {
    return openWith(dirfd, path, flags | O_NOFOLLOW,
                    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
}

Result<UniqueFd> openInRoot(int rootfd, const std::string& path, int flags) {
    // Without O_NOFOLLOW here, a link in the last component is followed too, still within the
    // root.
    return openWith(rootfd, path, flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
}

} // namespace quenlith::platform::fs
