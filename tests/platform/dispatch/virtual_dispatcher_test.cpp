/*
 * Drives a VirtualDispatcher by hand and checks what ran, in what order and at what virtual time.
 * Queues, timers, semaphores and the main loop share one dispatcher whose time starts at zero and
 * moves as a test advances it, waits on a semaphore or runs the main loop. Handlers write plain
 * ints and vectors without a lock, which holds only while work runs inside those driving calls.
 * Where a FakeClock is passed in, the dispatcher moves it along with its own time.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"

namespace d = quenlith::platform::dispatch;
namespace c = quenlith::platform::clock;
using namespace std::chrono_literals;

TEST(VirtualDispatch, NothingRunsUntilTheTestDrivesIt) {
    d::VirtualDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("q", d::QualityOfService::defaultLevel);
    int ran = 0;
    // The inner task does not exist until the outer one runs, so one task is pending here although
    // two will run.
    queue->async([&] { ++ran; queue->async([&] { ++ran; }); });
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(dispatcher.pendingCount(), 1u);
    EXPECT_EQ(dispatcher.runUntilIdle(), 2u); // also what the first task queued
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(dispatcher.now(), d::Instant(0));
}

TEST(VirtualDispatch, DelayedWorkFiresInDeadlineOrderAcrossQueuesAtExactTimes) {
    auto clock = std::make_shared<c::FakeClock>();
    // A start other than zero keeps the two times in each log line apart: 600 ms of dispatcher
    // time reads as 100.6 s on the clock.
    clock->setAwakeUptimeSeconds(100.0);
    d::VirtualDispatcher dispatcher(clock);
    auto a = dispatcher.makeSerialQueue("a", d::QualityOfService::defaultLevel);
    auto b = dispatcher.makeSerialQueue("b", d::QualityOfService::defaultLevel);
    std::vector<std::string> log;
    // `what` is captured by value because the parameter is gone by the time the task runs; the
    // rest outlives the tasks and is taken by reference.
    auto note = [&](std::string what) {
        return [&, what] { log.push_back(what + "@" + std::to_string(dispatcher.now().count() / 1'000'000) + "ms/" +
                                         std::to_string(clock->awakeUptimeSeconds())); };
    };
    b->asyncAfter(1500ms, note("b1500"));
    a->asyncAfter(600ms, note("a600"));
    b->asyncAfter(600ms, note("b600")); // same deadline: queueing order
    a->asyncAfter(5s, note("a5000"));

    // Both 600 ms tasks fall inside the first step and b1500 inside the second. Their stamps show
    // the deadlines, not the ends of the steps at 1000 and 2000 ms, so time has to stop at each
    // deadline on the way.
    dispatcher.advance(1s);
    dispatcher.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"a600@600ms/100.600000", "b600@600ms/100.600000",
                                             "b1500@1500ms/101.500000"}));
    EXPECT_EQ(dispatcher.now(), d::Instant(2s));
    EXPECT_EQ(dispatcher.nextDeadline(), d::Instant(5s));
    // Jumps from 2 s straight to the deadline at 5 s and runs its task; the next call finds
    // nothing queued and returns false.
    EXPECT_TRUE(dispatcher.advanceToNextEvent());
    EXPECT_EQ(log.back(), "a5000@5000ms/105.000000");
    EXPECT_FALSE(dispatcher.advanceToNextEvent());
}

TEST(VirtualDispatch, RepeatingTimerFiresOnEveryPeriodWithoutDrift) {
    d::VirtualDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("com.quenlith.policyd.runtime", d::QualityOfService::userInitiated);
    auto timer = dispatcher.makeTimer(queue);
    std::vector<long long> firedAt;
    timer->setEventHandler([&] { firedAt.push_back(dispatcher.now().count() / 1'000'000); });
    timer->schedule(100ms, 600ms, 50ms);
    dispatcher.advance(1s);
    EXPECT_TRUE(firedAt.empty()); // suspended until resumed
    timer->resume();
    dispatcher.advance(2s);
    // The first delay counts from the resume at 1000 ms, not from schedule(): 1000 + 100 = 1100,
    // then every 600 ms. The next firing, 3500, lies past the end at 3000.
    EXPECT_EQ(firedAt, (std::vector<long long>{1100, 1700, 2300, 2900}));

    // Scheduling again replaces the old schedule.
    firedAt.clear();
    // The timer is still resumed, so no second resume() is needed. A zero delay fires at the
    // current 3000 ms, and without an interval nothing follows; the old schedule would have added
    // 3500.
    timer->schedule(0ms, std::nullopt);
    dispatcher.advance(5s);
    EXPECT_EQ(firedAt, (std::vector<long long>{3000}));

    timer->schedule(10ms, 10ms);
    timer->cancel();
    dispatcher.advance(1s);
    EXPECT_EQ(firedAt.size(), 1u);
    EXPECT_TRUE(timer->isCancelled());
}

TEST(VirtualDispatch, TimerHandlerCanCancelItselfAndDroppedTimersStop) {
    d::VirtualDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("q", d::QualityOfService::defaultLevel);
    auto timer = dispatcher.makeTimer(queue);
    int fired = 0;
    timer->setEventHandler([&] {
        // The 10 s advance has room for ten firings, so a count of 3 shows that cancelling inside
        // the handler drops the rest.
        if (++fired == 3) {
            timer->cancel();
        }
    });
    timer->schedule(1s, 1s);
    timer->resume();
    dispatcher.advance(10s);
    EXPECT_EQ(fired, 3);

    // Declared outside the block so that a firing after the timer is gone would still write to a
    // live counter. One firing comes at 1 s within the block; the later 10 s must add none.
    int droppedFired = 0;
    {
        auto dropped = dispatcher.makeTimer(queue);
        dropped->setEventHandler([&] { ++droppedFired; });
        dropped->schedule(1s, 1s);
        dropped->resume();
        dispatcher.advance(1s);
    }
    dispatcher.advance(10s);
    EXPECT_EQ(droppedFired, 1);
}

TEST(VirtualDispatch, SyncRunsEarlierWorkFirstAndPassesValuesAndErrors) {
    d::VirtualDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("com.quenlith.policyd.store", d::QualityOfService::utility);
    std::vector<int> order;
    queue->async([&] { order.push_back(1); });
    queue->async([&] { order.push_back(2); });
    // Nothing has driven the queue yet, so syncValue itself has to run the two waiting tasks
    // before its own.
    const int value = d::syncValue(*queue, [&] {
        order.push_back(3);
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("disk"); }), std::runtime_error);
    EXPECT_TRUE(d::syncValue(*queue, [&] { return queue->isCurrent(); }));
    EXPECT_FALSE(queue->isCurrent());
}

TEST(VirtualDispatch, SemaphoreWaitDrivesTimeUpToItsDeadline) {
    d::VirtualDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("q", d::QualityOfService::defaultLevel);
    auto semaphore = dispatcher.makeSemaphore(0);
    queue->asyncAfter(3s, [&] { semaphore->signal(); });
    // Signalled at 3 s, before the 5 s deadline.
    EXPECT_TRUE(semaphore->wait(dispatcher.deadlineAfter(5s)));
    EXPECT_EQ(dispatcher.now(), d::Instant(3s));
    // Nothing will signal: time moves to the deadline and the wait fails.
    EXPECT_FALSE(semaphore->wait(dispatcher.deadlineAfter(2s)));
    EXPECT_EQ(dispatcher.now(), d::Instant(5s));
    // Work due after the deadline stays where it is.
    queue->asyncAfter(10s, [&] { semaphore->signal(); });
    // Queued at 5 s, the task is due at 15 s. This wait gives up at 6 s and leaves it pending; the
    // wait without a deadline then carries time on to 15 s.
    EXPECT_FALSE(semaphore->wait(dispatcher.deadlineAfter(1s)));
    EXPECT_EQ(dispatcher.now(), d::Instant(6s));
    EXPECT_EQ(dispatcher.pendingCount(), 1u);
    // Without a deadline it waits for the signal, however far away.
    EXPECT_TRUE(semaphore->wait());
    EXPECT_EQ(dispatcher.now(), d::Instant(15s));
    semaphore->signal();
    // The deadline is already now, so this succeeds only because the signal was counted
    // beforehand.
    EXPECT_TRUE(semaphore->wait(dispatcher.now()));
}

TEST(VirtualDispatch, SignalsAndTheMainLoop) {
    d::VirtualDispatcher dispatcher;
    auto signals = dispatcher.makeSerialQueue("com.quenlith.policyd.signals", d::QualityOfService::userInitiated);
    int terms = 0;
    auto source = dispatcher.makeSignalSource(SIGTERM, signals, [&] {
        ++terms;
        dispatcher.exitMain(0);
    });
    auto lifetime = dispatcher.makeTimer(dispatcher.mainQueue());
    int passes = 0;
    // Passes come at 250, 500, 750 and 1000 ms. The fourth raises the signal, whose handler on the
    // other queue ends runMain with 0.
    lifetime->setEventHandler([&] {
        if (++passes == 4) {
            dispatcher.raiseSignal(SIGTERM);
        }
    });
    lifetime->schedule(250ms, 250ms);
    lifetime->resume();
    EXPECT_EQ(dispatcher.runMain(), 0);
    EXPECT_EQ(terms, 1);
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(dispatcher.now(), d::Instant(1s));

    source->cancel();
    // A live repeating timer would give runMain another event without end, and the logic_error
    // expected below would not come.
    lifetime->cancel();
    dispatcher.raiseSignal(SIGTERM);
    dispatcher.runUntilIdle();
    EXPECT_EQ(terms, 1);
    // With nothing left and no exit requested, the main loop says so instead of hanging.
    EXPECT_THROW(dispatcher.runMain(), std::logic_error);
}

TEST(VirtualDispatch, ClockMovesWithTimeAndSleepsApart) {
    auto clock = std::make_shared<c::FakeClock>();
    clock->setContinuousNanoseconds(0);
    d::VirtualDispatcher dispatcher(clock);
    dispatcher.advance(1500ms);
    EXPECT_EQ(clock->continuousNanoseconds(), 1'500'000'000u);
    EXPECT_DOUBLE_EQ(clock->awakeUptimeSeconds(), 1.5);
    // A simulated suspend moves the continuous clock only; timers run on awake time.
    clock->sleep(1h);
    dispatcher.advance(500ms);
    // 1.5 s + 3600 s asleep + 0.5 s = 3602 s, while awake time counts only the 2 s advanced.
    EXPECT_EQ(clock->continuousNanoseconds(), 3'602'000'000'000u);
    EXPECT_DOUBLE_EQ(clock->awakeUptimeSeconds(), 2.0);
}
