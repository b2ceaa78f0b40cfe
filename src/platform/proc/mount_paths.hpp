#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith::platform::proc {

// A process in a mount namespace of its own (`unshare -m`, a sandbox) shows paths that mean something
// else here, or nothing at all: the kernel prints its program and its mappings as they lie in its
// namespace. These functions find where such a file lies in this process's namespace, from the two
// namespaces' mount tables; every answer is a candidate only, which the caller must confirm is the very
// file (device and inode) before it names the file by it.

// One mount of a mount table (/proc/<pid>/mountinfo).
struct MountEntry {
    std::uint64_t device = 0; // the file system's major:minor as a dev_t
    std::string root;         // the folder of that file system the mount shows
    std::string mountPoint;   // where it shows it, as the table's owner sees its root
    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// The mounts of a mountinfo text, in order (later mounts cover earlier ones); lines that are not well
// formed are left out. The kernel's octal escapes (\040 for a space, ...) are undone.
std::vector<MountEntry> mountEntries(std::string_view mountinfo);

// The paths in the namespace whose mounts are `ours` that may name the file at `theirPath` of the
// namespace whose mounts are `theirs`: the mount that shows `theirPath` there (the deepest mount point
// above it, the last of equal ones) gives the file's path within its file system, and every mount of
// the same file system here that shows that path gives one candidate. Empty when there is none.
std::vector<std::string> pathsInOtherNamespace(std::string_view theirPath, const std::vector<MountEntry>& theirs,
                                               const std::vector<MountEntry>& ours);

// Whether the process whose /proc directory is open as `processDirectory` shares this process's mount
// namespace; the errno when either namespace cannot be read.
std::expected<bool, int> sharesMountNamespace(int processDirectory);

// The mount table of the process whose /proc directory is `processDirectory`, and this process's own.
std::expected<std::vector<MountEntry>, int> readMountEntries(int processDirectory);
std::expected<std::vector<MountEntry>, int> readOwnMountEntries();

} // namespace quenlith::platform::proc
