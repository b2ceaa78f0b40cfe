#pragma once

#include "platform/dispatch/checked_mutex.hpp"

namespace quenlith::policyd {

// The runtime's state lock: recursive, and it knows how often the calling thread holds it. The
// runtime releases its state lock around storage work and must then be sure that one release really
// frees it: a caller that held the lock twice would otherwise keep it through a slow write.
using PolicyStateLock = platform::dispatch::CheckedRecursiveMutex;

} // namespace quenlith::policyd
