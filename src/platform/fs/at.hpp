#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/fs/result.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::fs {

// Every wrapper here works relative to a directory descriptor (or AT_FDCWD for a path), never
// follows a symbolic link in the last component and opens close-on-exec, so no child process
// inherits a descriptor or its lock. A failure carries the errno. Syncs, exchanges and removals are
// reported to the test hook of call_hook.hpp first.

// openat(dirfd, path, flags | O_NOFOLLOW | O_CLOEXEC, mode); interrupted opens are retried.
Result<UniqueFd> openAt(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// A directory read-only: O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC.
Result<UniqueFd> openDirectoryAt(int dirfd, const std::string& path);
inline Result<UniqueFd> openDirectory(const std::string& path) { return openDirectoryAt(AT_FDCWD, path); }
// A directory to pass through: read-only like openDirectoryAt when its permissions allow that, else
// O_PATH | O_DIRECTORY, which needs only search permission on the folder above. An O_PATH descriptor
// serves as the directory of further *at calls and fstat, but lists, locks and syncs nothing.
Result<UniqueFd> openTraversableDirectoryAt(int dirfd, const std::string& path);

// The status of an open descriptor.
Result<struct stat> statFd(int fd);
// The status of an entry without following a link at it (fstatat with AT_SYMLINK_NOFOLLOW).
Result<struct stat> statAt(int dirfd, const std::string& path);

Result<void> mkdirAt(int dirfd, const std::string& name, mode_t mode);
// Removes a non-directory entry.
Result<void> unlinkAt(int dirfd, const std::string& name);
// Removes an empty directory entry.
Result<void> removeDirectoryAt(int dirfd, const std::string& name);
// A hard link of `oldName` (never through a link at it) as `newName`.
Result<void> linkAt(int oldDirfd, const std::string& oldName, int newDirfd, const std::string& newName);

enum class RenameMode {
    replace,   // rename over any existing entry
    noReplace, // fail with EEXIST when the new name exists (RENAME_NOREPLACE)
    exchange,  // swap both entries atomically; both must exist (RENAME_EXCHANGE)
};
Result<void> renameAt(int oldDirfd, const std::string& oldName, int newDirfd, const std::string& newName,
                      RenameMode mode = RenameMode::replace);

Result<void> changeOwner(int fd, uid_t uid, gid_t gid);
Result<void> changeMode(int fd, mode_t mode);

// Flushes a file or a directory to stable storage (fsync; interrupted calls are retried).
Result<void> sync(int fd);

// The canonical absolute path of `path` (realpath). Fails with EINVAL for a path holding a NUL.
Result<std::string> realPath(const std::string& path);

// Device and inode equal: the two snapshots are of one file.
bool sameFile(const struct stat& a, const struct stat& b);
// Device, mode, link count, inode, owner, size, modification and status-change times all equal:
// nothing about the file changed between the two snapshots.
bool stableIdentity(const struct stat& a, const struct stat& b);

} // namespace quenlith::platform::fs
