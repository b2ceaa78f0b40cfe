#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <source_location>
#include <thread>

#include "platform/locks/thread_safety_annotations.hpp"

namespace quenlith::platform::locks {

// Ends the process: a function that must run under a lock ran without it. A broken lock contract
// corrupts state silently, so it is never let pass, in any build.
[[noreturn, gnu::cold, gnu::noinline]] inline void lockNotHeld(const std::source_location& where) noexcept {
    std::fprintf(stderr, "%s:%u: %s runs without the lock it requires\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name());
    std::fflush(stderr);
    std::abort();
}

// A mutex that knows which thread holds it, so that a function that must run under it can check its
// caller really holds the lock (`expectHeld`). The check stays on in every build and costs one
// relaxed load and a thread id compare. Works with std::lock_guard, std::unique_lock and
// std::condition_variable_any. `Mutex` is std::mutex or std::recursive_mutex.
//
// It is a lock to clang's thread-safety analysis too: take it through `LockGuard` or `UniqueLock`
// (below), which the analysis follows, rather than std::lock_guard or std::unique_lock, which it
// does not see.
template <class Mutex>
class CAPABILITY("mutex") BasicCheckedMutex {
public:
    BasicCheckedMutex() = default;
    BasicCheckedMutex(const BasicCheckedMutex&) = delete;
    BasicCheckedMutex& operator=(const BasicCheckedMutex&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        entered();
    }

    bool try_lock() TRY_ACQUIRE(true) {
        if (!mutex_.try_lock()) {
            return false;
        }
        entered();
        return true;
    }

    void unlock() RELEASE() {
        if (--count_ == 0) {
            owner_.store(std::thread::id(), std::memory_order_relaxed);
        }
        mutex_.unlock();
    }

    // How many times the calling thread holds the lock: 0 when it does not (whoever else may).
    int holdCount() const noexcept {
        // Only the owner ever stores its own id, and clears it before it lets go, so a match means
        // the calling thread holds the lock and `count_` is its own to read.
        if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
            return 0;
        }
        return count_;
    }

    bool heldByCurrentThread() const noexcept { return holdCount() > 0; }

    // Ends the process unless the calling thread holds the lock.
    void expectHeld(const std::source_location& where = std::source_location::current()) const noexcept
        ASSERT_CAPABILITY(this) {
        if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) [[unlikely]] {
            lockNotHeld(where);
        }
    }

private:
    void entered() {
        if (count_++ == 0) {
            owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
    }

    Mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int count_ = 0; // read and written only by the owning thread
};

using CheckedMutex = BasicCheckedMutex<std::mutex>;
using CheckedRecursiveMutex = BasicCheckedMutex<std::recursive_mutex>;

// Holds `mutex` for its scope, as std::lock_guard does, in a way the thread-safety analysis follows.
template <class Mutex>
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    // Takes over `mutex`, which the calling thread already holds (a `try_lock()` that succeeded).
    LockGuard(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
    ~LockGuard() RELEASE() { mutex_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& mutex_;
};

// Holds `mutex` from construction and may let go of it and take it again, as std::unique_lock does:
// a std::condition_variable_any waits on it. The analysis follows each unlock() and lock().
template <class Mutex>
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~UniqueLock() RELEASE() {
        if (owns_) {
            mutex_.unlock();
        }
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        owns_ = true;
    }
    void unlock() RELEASE() {
        owns_ = false;
        mutex_.unlock();
    }
    bool owns_lock() const noexcept { return owns_; }

private:
    Mutex& mutex_;
    bool owns_ = true;
};

} // namespace quenlith::platform::locks
