#pragma once

// The checked mutex and its guards live in platform/locks, below every module that shares state. These
// names of them are kept for the files that still include them from here.
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::dispatch {

using locks::BasicCheckedMutex;
using locks::CheckedMutex;
using locks::CheckedRecursiveMutex;
using locks::LockGuard;
using locks::UniqueLock;

} // namespace quenlith::platform::dispatch
