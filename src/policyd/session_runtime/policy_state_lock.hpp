#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace quenlith::policyd {

// A recursive lock that knows how often the calling thread holds it. The runtime releases its state
// lock around storage work and must then be sure that one release really frees it: a caller that
// held the lock twice would otherwise keep it through a slow write.
class PolicyStateLock {
public:
    PolicyStateLock() = default;
    PolicyStateLock(const PolicyStateLock&) = delete;
    PolicyStateLock& operator=(const PolicyStateLock&) = delete;

    void lock();
    void unlock();

    // How many times the calling thread holds the lock: 0 when it does not (whoever else may).
    int holdCount() const;

private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int count_ = 0; // read and written only by the owning thread
};

} // namespace quenlith::policyd
