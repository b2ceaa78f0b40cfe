/*
 * Thin wrappers that translate the lock kind and wait mode into flock operations and its failures
 * into an errno.
 */
#include "platform/fs/lock.hpp"

#include <cerrno>
#include <sys/file.h>

namespace quenlith::platform::fs {

// On a description that already holds a lock this converts it; flock does not do so atomically, so
// another holder may get in between.
Result<void> lock(int fd, LockKind kind, LockWait wait) {
    int operation = kind == LockKind::shared ? LOCK_SH : LOCK_EX;
    if (wait == LockWait::nonBlocking) {
        operation |= LOCK_NB;
    }
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::unexpected(errno);
    }
    return {};
}

Result<void> unlock(int fd) {
    if (::flock(fd, LOCK_UN) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

} // namespace quenlith::platform::fs
