#pragma once

// Internal to the module: the status checks its file operations share.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/fs/at.hpp"

namespace quenlith::lifecycle::detail {

// Same device, inode, size and modification time (seconds and nanoseconds): the file that was read
// is the file that was opened, and it did not change meanwhile.
inline bool unchangedWhileRead(const struct stat& before, const struct stat& after) {
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
           before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// 0 when the entry exists, otherwise the errno of its no-follow stat.
inline int entryStatus(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The status of the directory at `path`, opened read-only without following a link; none when it
// cannot be opened so or examined.
inline std::optional<struct stat> directoryStatus(const std::filesystem::path& path) {
    auto fd = platform::fs::openDirectory(path.string());
    if (!fd) {
        return std::nullopt;
    }
    auto st = platform::fs::statFd(fd->get());
    return st ? std::optional<struct stat>(*st) : std::nullopt;
}

} // namespace quenlith::lifecycle::detail
