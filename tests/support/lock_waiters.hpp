#pragma once

#include <filesystem>

namespace quenlith::testing {

// How many threads or processes are blocked waiting for a lock on the file at `path`, as the kernel
// lists them in /proc/locks. A test that means "the other side now waits for the lock" waits for this
// instead of guessing how long the other side takes to get there.
int blockedLockWaiters(const std::filesystem::path& path);

} // namespace quenlith::testing
