#include "policyd/session_runtime/policy_state_lock.hpp"

namespace quenlith::policyd {

void PolicyStateLock::lock() {
    mutex_.lock();
    if (count_++ == 0) {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

void PolicyStateLock::unlock() {
    if (--count_ == 0) {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    mutex_.unlock();
}

int PolicyStateLock::holdCount() const {
    // Only the owner ever stores its own id, so a match means the calling thread holds the lock and
    // `count_` is its own to read.
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        return 0;
    }
    return count_;
}

} // namespace quenlith::policyd
