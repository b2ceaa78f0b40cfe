// Parsed once by check_lock_contracts.cmake with clang's thread-safety analysis: the sound functions
// must pass and each fault must be refused on its line. The checked mutex and its guards are locks the
// analysis follows, and so is a queue checker, the queue whose work alone touches some state, so a broken
// lock contract fails the build's thread-safety check.
#include <condition_variable>
#include <memory>

#include "platform/dispatch/queue_checker.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::locks {

class Counter {
public:
    void add() {
        LockGuard lock(mutex_);
        addHeld();
    }
    // A condition wait lets go of the lock and takes it again; so does the guard itself.
    void takeOnce() {
        UniqueLock lock(mutex_);
        changed_.wait(lock, [this]() REQUIRES(mutex_) { return value_ > 0; });
        lock.unlock();
        lock.lock();
        value_ = 0;
    }
    void addChecked() {
        mutex_.lock();
        mutex_.expectHeld();
        ++value_;
        mutex_.unlock();
    }
    // A guard takes over a lock that try_lock() took, and lets go of it.
    bool addIfFree() {
        if (!mutex_.try_lock()) {
            return false;
        }
        LockGuard lock(mutex_, std::adopt_lock);
        ++value_;
        return true;
    }

    // The faults, each refused on the line below its mark.

    // Written without the lock.
    void writtenUnlocked() {
        // refused: writing variable 'value_' requires holding mutex 'mutex_' exclusively
        value_ = 1;
    }
    // A function that needs the lock, called without it.
    void calledUnlocked() {
        // refused: calling function 'addHeld' requires holding mutex 'mutex_' exclusively
        addHeld();
    }
    // Written after the guard let go.
    void writtenAfterUnlock() {
        UniqueLock lock(mutex_);
        lock.unlock();
        // refused: writing variable 'value_' requires holding mutex 'mutex_' exclusively
        value_ = 1;
    }
    // Returns still holding the lock.
    void returnsHolding() {
        mutex_.lock();
        // refused: mutex 'mutex_' is still held at the end of function
    }
    // Read in a lambda, which is checked without the locks of the function that makes it.
    int readInLambda() {
        LockGuard lock(mutex_);
        // refused: reading variable 'value_' requires holding mutex 'mutex_'
        return [this] { return value_; }();
    }
    // A guard that takes over a lock nobody took.
    void adoptsUntaken() {
        // refused: calling function 'LockGuard' requires holding mutex 'mutex_' exclusively
        LockGuard lock(mutex_, std::adopt_lock);
        // refused: writing variable 'value_' requires holding mutex 'mutex_' exclusively
        ++value_;
    }

private:
    void addHeld() REQUIRES(mutex_) { ++value_; }

    CheckedMutex mutex_;
    std::condition_variable_any changed_;
    int value_ GUARDED_BY(mutex_) = 0;
};

// State only one queue's work touches: the work says it runs there, and nothing else may touch it.
class Tally {
public:
    explicit Tally(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)), confined_(queue_) {}

    void count() {
        queue_->async([this] {
            confined_.expectCurrent();
            countHere();
        });
    }

    // The faults.

    // Work queued there that does not say so.
    void countUnchecked() {
        queue_->async([this] {
            // refused: writing variable 'count_' requires holding queue 'confined_' exclusively
            ++count_;
        });
    }
    // Read from the caller's thread.
    int read() const {
        // refused: reading variable 'count_' requires holding queue 'confined_'
        return count_;
    }

private:
    void countHere() REQUIRES(confined_) { ++count_; }

    const std::shared_ptr<dispatch::Queue> queue_;
    const dispatch::QueueChecker confined_;
    int count_ GUARDED_BY(confined_) = 0;
};

} // namespace quenlith::platform::locks

