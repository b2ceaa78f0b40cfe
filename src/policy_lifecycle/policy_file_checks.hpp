#pragma once

// Internal to the module: the status checks its file operations share.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fs/at.hpp"

namespace quenlith::lifecycle::detail {

// What a write that the disk had no room for says.
inline constexpr std::string_view notEnoughDiskSpace =
    "There is not enough disk space: a file could not be written. Free some space and run the installer again.";

inline bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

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
