#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/queue_checker.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"

namespace d = quenlith::platform::dispatch;

namespace {

// The queue's own work passes the check, on a thread of the system dispatcher and on the test's thread
// running virtual work alike, also inside work the queue's work runs synchronously on another queue.
TEST(QueueChecker, PassesInTheQueuesOwnWork) {
    d::SystemDispatcher system;
    auto queue = system.makeSerialQueue("checked", d::QualityOfService::defaultLevel);
    const d::QueueChecker checker(queue);
    int passed = 0;
    queue->sync([&] {
        checker.expectCurrent();
        ++passed;
    });

    d::VirtualDispatcher dispatcher;
    auto virtualQueue = dispatcher.makeSerialQueue("virtual", d::QualityOfService::defaultLevel);
    auto other = dispatcher.makeSerialQueue("other", d::QualityOfService::defaultLevel);
    const d::QueueChecker virtualChecker(virtualQueue);
    virtualQueue->async([&] {
        virtualChecker.expectCurrent();
        ++passed;
        other->sync([&] {
            virtualChecker.expectCurrent(); // still within the queue's work
            ++passed;
        });
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(passed, 3);
}

// Anywhere else the process ends, naming the queue: the calling thread outside any work, and another
// queue's work.
TEST(QueueCheckerDeathTest, EndsTheProcessOffTheQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    d::VirtualDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("com.quenlith.test.checked", d::QualityOfService::defaultLevel);
    auto other = dispatcher.makeSerialQueue("other", d::QualityOfService::defaultLevel);
    const d::QueueChecker checker(queue);
    EXPECT_DEATH(checker.expectCurrent(), "runs off the queue com.quenlith.test.checked");
    EXPECT_DEATH(
        {
            other->async([&] { checker.expectCurrent(); });
            dispatcher.runUntilIdle();
        },
        "runs off the queue com.quenlith.test.checked");
}

} // namespace
