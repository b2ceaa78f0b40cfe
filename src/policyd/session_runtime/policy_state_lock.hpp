#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"

namespace quenlith::policyd {

// The runtime's state lock: held once at a time, and it knows whether the calling thread holds it. No
// path of the runtime takes it again while it holds it: a step that needs the lock and runs inside a
// locked section says so (REQUIRES) instead of taking it. A second take by the holding thread would
// wait for itself for ever; it ends the process with a message instead, as a broken lock contract
// does. The runtime releases the lock around storage work, and one release really frees it.
class CAPABILITY("mutex") PolicyStateLock : public platform::locks::CheckedMutex {
public:
    void lock() ACQUIRE() {
        if (heldByCurrentThread()) [[unlikely]] {
            std::fputs("policyd: the state lock was taken again by the thread that holds it\n", stderr);
            std::fflush(stderr);
            std::abort();
        }
        platform::locks::CheckedMutex::lock();
    }
};

} // namespace quenlith::policyd
