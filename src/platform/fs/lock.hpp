#pragma once

#include "platform/fs/result.hpp"

namespace quenlith::platform::fs {

enum class LockKind { shared, exclusive };
enum class LockWait { block, nonBlocking };

// An advisory whole-file lock (flock) on the descriptor; lives as long as the open file description.
// Interrupted waits are retried; a non-blocking attempt on a held lock fails with EWOULDBLOCK.
Result<void> lock(int fd, LockKind kind, LockWait wait = LockWait::block);
Result<void> unlock(int fd);

} // namespace quenlith::platform::fs
