#include "platform/fs/roots_own_code.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace quenlith::platform::fs {
namespace {

// The kernel marks the mount flags it reports in f_flags with this bit (every kernel since 2.6.36); a
// status without it says nothing of nosuid, and counts as unknown.
constexpr unsigned long kRootsOwnCodeFlagsValid = 0x0020;

} // namespace

bool ownedByRootAlone(const struct stat& status, RootsAloneKind kind) {
    if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    return kind == RootsAloneKind::file ? S_ISREG(status.st_mode) : S_ISDIR(status.st_mode);
}

std::optional<NotRootsOwnCode> notCodeFileSystem(int fd) {
    struct statfs fileSystem {};
    if (::fstatfs(fd, &fileSystem) != 0) {
        return NotRootsOwnCode::fileSystemUnknown;
    }
    // fuse and fuseblk, and every subtype of theirs, carry the one magic number.
    if (static_cast<unsigned long>(fileSystem.f_type) == FUSE_SUPER_MAGIC) {
        return NotRootsOwnCode::fuse;
    }
    const auto flags = static_cast<unsigned long>(fileSystem.f_flags);
    if ((flags & kRootsOwnCodeFlagsValid) == 0) {
        return NotRootsOwnCode::fileSystemUnknown;
    }
    if ((flags & ST_NOSUID) != 0) {
        return NotRootsOwnCode::nosuid;
    }
    return std::nullopt;
}

bool heldByRootAlone(int fd, RootsAloneKind kind) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && ownedByRootAlone(status, kind) && onCodeFileSystem(fd);
}

bool isRootsOwnCode(const char* path, char (&resolved)[4096], const char* top, NotRootsOwnCode* why) {
    static_assert(sizeof resolved >= PATH_MAX);
    const auto refuse = [&](NotRootsOwnCode reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    };
    if (path == nullptr || ::realpath(path, resolved) == nullptr || resolved[0] != '/' || resolved[1] == '\0') {
        return refuse(NotRootsOwnCode::notFound);
    }
    // The folders judged begin at `top` when the path lies below it, component by component.
    std::size_t topLength = 1;
    if (top != nullptr && top[0] == '/' && top[1] != '\0') {
        std::size_t length = std::strlen(top);
        while (length > 1 && top[length - 1] == '/') {
            --length;
        }
        if (std::strncmp(resolved, top, length) == 0 && (resolved[length] == '/' || resolved[length] == '\0')) {
            topLength = length;
        }
    }
    const auto judge = [&](int fd, std::size_t walked, bool last) {
        if (walked < topLength && !last) {
            return true; // above the stand-in for the system's root
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 ||
            !ownedByRootAlone(status, last ? RootsAloneKind::file : RootsAloneKind::folder)) {
            return refuse(NotRootsOwnCode::othersMayChange);
        }
        if (const auto fileSystem = notCodeFileSystem(fd)) {
            return refuse(*fileSystem);
        }
        return true;
    };
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return refuse(NotRootsOwnCode::notFound);
    }
    if (!judge(folder, 1, false)) {
        ::close(folder);
        return false;
    }
    // A resolved path has no "." or ".." and no repeated slash; each component is opened below the last
    // without following a link, so the file judged is the file named.
    char component[NAME_MAX + 1];
    const char* at = resolved + 1;
    bool sound = true;
    while (sound && *at != '\0') {
        const char* end = std::strchr(at, '/');
        const std::size_t length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
        if (length == 0 || length > NAME_MAX) {
            sound = refuse(NotRootsOwnCode::notFound);
            break;
        }
        std::memcpy(component, at, length);
        component[length] = '\0';
        const int inner = ::openat(folder, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = inner;
        const std::size_t walked = static_cast<std::size_t>(at - resolved) + length;
        sound = folder >= 0 ? judge(folder, walked, end == nullptr) : refuse(NotRootsOwnCode::notFound);
        at = end == nullptr ? at + length : end + 1;
    }
    if (folder >= 0) {
        ::close(folder);
    }
    return sound;
}

} // namespace quenlith::platform::fs
