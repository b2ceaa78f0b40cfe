/*
 * Checks that the state lock can be taken repeatedly by one thread, reports holds per calling
 * thread, and is free for others only after as many unlocks as locks.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "policyd/session_runtime/policy_state_lock.hpp"

namespace quenlith::policyd {
namespace {

TEST(PolicyStateLock, CountsTheCallingThreadsHoldsOnly) {
    PolicyStateLock lock;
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
                  // If a hold were left behind above, this thread would block here and get would
                  // not return.
                  lock.lock();
                  const int held = lock.holdCount();
                  lock.unlock();
                  return held;
              }).get(),
              1);
}

} // namespace
} // namespace quenlith::policyd
