#pragma once

#include <string>

#include "platform/fs/result.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::fs {

// Opens the relative `path` (one or more components) strictly beneath the directory `dirfd`, close-on-
// exec: resolution never leaves that directory (no "..", no absolute path) and follows no symbolic link
// in any component (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; ELOOP or EXDEV when it
// would). Interrupted opens are retried, and a few times one that raced a rename (EAGAIN).
Result<UniqueFd> openBeneath(int dirfd, const std::string& path, int flags);
// The same, never crossing into another mount either (RESOLVE_NO_XDEV; EXDEV when it would), nor
// through a magic link of /proc.
Result<UniqueFd> openBeneathOnSameMount(int dirfd, const std::string& path, int flags);

// Opens `path` as a process whose root folder is `rootfd` would (a process's /proc/<pid>/root held
// open): an absolute path and every ".." stay within that root (openat2 with RESOLVE_IN_ROOT), symbolic
// links are followed as they lead inside it, and no magic link of /proc is. Close-on-exec; retried as
// openBeneath.
Result<UniqueFd> openInRoot(int rootfd, const std::string& path, int flags);

} // namespace quenlith::platform::fs
