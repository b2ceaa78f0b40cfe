/*
 * Wraps file system calls, mostly those relative to a directory descriptor, so that each outcome
 * comes back as a value or an errno. The directory openers build on openAt, which adds the flags
 * that keep links and inheritance out. Before a sync, an exchange or a removal, reachHookedCall is
 * asked first, and a non-zero answer is returned as the error with the system call skipped.
 */
#include "platform/fs/at.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "platform/fs/call_hook.hpp"

namespace quenlith::platform::fs {
namespace {

// Reads errno, so it must get the call's result directly, with no other call in between.
Result<void> check(int rc) {
    if (rc == 0) {
        return {};
    }
    return std::unexpected(errno);
}

} // namespace

Result<UniqueFd> openAt(int dirfd, const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_NOFOLLOW covers only the last component; links in earlier parts of path are still
        // followed. The mode matters only when flags ask for a file to be created.
        fd = ::openat(dirfd, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return UniqueFd(fd);
}

Result<UniqueFd> openDirectoryAt(int dirfd, const std::string& path) {
    return openAt(dirfd, path, O_RDONLY | O_DIRECTORY);
}

Result<UniqueFd> openTraversableDirectoryAt(int dirfd, const std::string& path) {
    auto readable = openDirectoryAt(dirfd, path);
    // Only EACCES leads to the O_PATH attempt; other errors, such as ENOENT, go back unchanged.
    if (readable || readable.error() != EACCES) {
        return readable;
    }
    return openAt(dirfd, path, O_PATH | O_DIRECTORY);
}

Result<struct stat> statFd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

Result<struct stat> statAt(int dirfd, const std::string& path) {
    struct stat st {};
    if (::fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

Result<void> mkdirAt(int dirfd, const std::string& name, mode_t mode) {
    return check(::mkdirat(dirfd, name.c_str(), mode));
}

Result<void> unlinkAt(int dirfd, const std::string& name) {
    if (const int refused = reachHookedCall({HookedCall::remove, dirfd, name}); refused != 0) {
        return std::unexpected(refused);
    }
    return check(::unlinkat(dirfd, name.c_str(), 0));
}

Result<void> removeDirectoryAt(int dirfd, const std::string& name) {
    if (const int refused = reachHookedCall({HookedCall::remove, dirfd, name}); refused != 0) {
        return std::unexpected(refused);
    }
    return check(::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR));
}

Result<void> linkAt(int oldDirfd, const std::string& oldName, int newDirfd, const std::string& newName) {
    return check(::linkat(oldDirfd, oldName.c_str(), newDirfd, newName.c_str(), 0));
}

Result<void> renameAt(int oldDirfd, const std::string& oldName, int newDirfd, const std::string& newName,
                      RenameMode mode) {
    unsigned flags = 0;
    switch (mode) {
    case RenameMode::replace:
        break;
    case RenameMode::noReplace:
        flags = RENAME_NOREPLACE;
        break;
    case RenameMode::exchange:
        flags = RENAME_EXCHANGE;
        if (const int refused = reachHookedCall({HookedCall::exchange, oldDirfd, oldName, newDirfd, newName});
            refused != 0) {
            return std::unexpected(refused);
        }
        break;
    }
    // With flags 0 this acts as a plain rename. A file system that lacks a requested flag makes
    // the call fail, and no plain rename is tried instead.
    return check(::renameat2(oldDirfd, oldName.c_str(), newDirfd, newName.c_str(), flags));
}

Result<void> changeOwner(int fd, uid_t uid, gid_t gid) { return check(::fchown(fd, uid, gid)); }

Result<void> changeMode(int fd, mode_t mode) { return check(::fchmod(fd, mode)); }

Result<void> sync(int fd) {
    // The hook is reached once per sync, not again for each interrupted fsync.
    if (const int refused = reachHookedCall({HookedCall::sync, fd}); refused != 0) {
        return std::unexpected(refused);
    }
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return check(rc);
}

Result<std::string> realPath(const std::string& path) {
    // c_str() would end at the NUL, so a path of "a", NUL, "b" would resolve as "a".
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(EINVAL);
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return std::unexpected(errno);
    }
    return std::string(resolved.get());
}

// Inode numbers are unique only within one device, so both fields must match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Access time is left out, so merely reading the file keeps the snapshots equal. The group is not
// compared either, but changing it updates st_ctim, which is.
bool stableIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_ino == b.st_ino &&
           a.st_uid == b.st_uid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace quenlith::platform::fs
