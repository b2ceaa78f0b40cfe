#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::locks {
namespace {

TEST(CheckedMutex, CountsTheCallingThreadsHoldsOnly) {
    CheckedRecursiveMutex lock;
    EXPECT_EQ(lock.holdCount(), 0);
    lock.lock();
    lock.lock();
    EXPECT_EQ(lock.holdCount(), 2);
    EXPECT_EQ(std::async(std::launch::async, [&] { return lock.holdCount(); }).get(), 0)
        << "another thread does not hold it";
    lock.unlock();
    EXPECT_EQ(lock.holdCount(), 1);
    lock.unlock();
    EXPECT_EQ(lock.holdCount(), 0);

    // Released for real: another thread can take it now.
    EXPECT_EQ(std::async(std::launch::async, [&] {
                  lock.lock();
                  const int held = lock.holdCount();
                  lock.unlock();
                  return held;
              }).get(),
              1);
}

// A condition variable releases and retakes the lock through the mutex itself: after the wait the
// waiting thread holds it again, and while it waits the notifying thread does.
TEST(CheckedMutex, FollowsTheLockThroughAConditionWait) {
    CheckedMutex lock;
    std::condition_variable_any changed;
    bool ready = false;
    auto notifier = std::async(std::launch::async, [&] {
        std::lock_guard guard(lock);
        const bool held = lock.heldByCurrentThread();
        ready = true;
        changed.notify_all();
        return held;
    });
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return ready; });
    EXPECT_TRUE(lock.heldByCurrentThread());
    lock.expectHeld();
    guard.unlock();
    EXPECT_FALSE(lock.heldByCurrentThread());
    EXPECT_TRUE(notifier.get());
    EXPECT_TRUE(lock.try_lock());
    EXPECT_EQ(lock.holdCount(), 1);
    lock.unlock();
}

// A guard that takes over a lock try_lock() took neither takes it again (which would wait for ever on a
// plain mutex) nor keeps it past its scope.
TEST(CheckedMutex, AGuardTakesOverALockTakenByTryLock) {
    CheckedMutex lock;
    ASSERT_TRUE(lock.try_lock());
    {
        LockGuard guard(lock, std::adopt_lock);
        EXPECT_EQ(lock.holdCount(), 1);
    }
    EXPECT_FALSE(lock.heldByCurrentThread());
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    const bool taken = lock.try_lock();
                    if (taken) {
                        lock.unlock();
                    }
                    return taken;
                }).get());
}

TEST(CheckedMutexDeathTest, EndsTheProcessWhenTheCallerDoesNotHoldTheLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CheckedMutex plain;
    EXPECT_DEATH(plain.expectHeld(), "runs without the lock it requires");

    // Held, but by another thread: the caller still does not hold it.
    CheckedRecursiveMutex recursive;
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard guard(recursive);
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_DEATH(recursive.expectHeld(), "runs without the lock it requires");
    release.set_value();
    holder.join();

    // Taken and released again: no hold is left behind.
    recursive.lock();
    recursive.unlock();
    EXPECT_DEATH(recursive.expectHeld(), "runs without the lock it requires");
}

} // namespace
} // namespace quenlith::platform::locks
