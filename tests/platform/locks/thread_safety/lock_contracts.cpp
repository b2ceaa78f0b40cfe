// Parsed by check_lock_contracts.cmake with clang's thread-safety analysis, once as it is (it must pass)
// and once for each FAULT (each must be refused): the checked mutex and its guards are locks the
// analysis follows, so a broken lock contract fails the build's thread-safety check.
//
// refused 1: writing variable 'value_' requires holding mutex 'mutex_' exclusively
// refused 2: calling function 'addHeld' requires holding mutex 'mutex_' exclusively
// refused 3: writing variable 'value_' requires holding mutex 'mutex_' exclusively
// refused 4: mutex 'mutex_' is still held at the end of function
// refused 5: reading variable 'value_' requires holding mutex 'mutex_'
// refused 6: calling function 'LockGuard' requires holding mutex 'mutex_' exclusively
#include <condition_variable>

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

#if FAULT == 1 // written without the lock
    void fault() { value_ = 1; }
#elif FAULT == 2 // a function that needs the lock, called without it
    void fault() { addHeld(); }
#elif FAULT == 3 // written after the guard let go
    void fault() {
        UniqueLock lock(mutex_);
        lock.unlock();
        value_ = 1;
    }
#elif FAULT == 4 // returns still holding the lock
    void fault() { mutex_.lock(); }
#elif FAULT == 5 // read in a lambda, which is checked without the locks of the function that makes it
    int fault() {
        LockGuard lock(mutex_);
        return [this] { return value_; }();
    }
#elif FAULT == 6 // a guard that takes over a lock nobody took
    void fault() {
        LockGuard lock(mutex_, std::adopt_lock);
        ++value_;
    }
#endif

private:
    void addHeld() REQUIRES(mutex_) { ++value_; }

    CheckedMutex mutex_;
    std::condition_variable_any changed_;
    int value_ GUARDED_BY(mutex_) = 0;
};

} // namespace quenlith::platform::locks

