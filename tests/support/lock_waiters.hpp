#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace quenlith::testing {

// The processes blocked waiting for a lock on the file at `path` (one entry per waiting lock), as the
// kernel lists them in /proc/locks. A test that means "the other side now waits for the lock" waits
// for this instead of guessing how long the other side takes to get there.
std::vector<pid_t> lockWaiters(const std::filesystem::path& path);

// The processes that hold a lock on the file at `path`, as the kernel lists them there.
std::vector<pid_t> lockHolders(const std::filesystem::path& path);

} // namespace quenlith::testing
