#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/event_watcher.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/dispatch/thread_queue.hpp"

namespace d = quenlith::platform::dispatch;
using namespace std::chrono_literals;

namespace {

// Generous: these waits only guard against a hang, they never measure anything.
constexpr auto kPatience = 30s;

// Returns once every deadline of `dispatcher` up to `after` from now has come and been handed over: the
// one deadline thread hands deadlines over in order, so work due `after` from now on a queue of its own
// runs only once everything due before it is on its queue. A test that means "nothing more happens"
// waits for this instead of sleeping.
bool deadlinesPassed(d::Dispatcher& dispatcher, d::Duration after) {
    auto witness = dispatcher.makeSerialQueue("com.quenlith.test.witness", d::QualityOfService::utility);
    auto ran = dispatcher.makeSemaphore(0);
    witness->asyncAfter(after, [ran] { ran->signal(); });
    return ran->wait(dispatcher.deadlineAfter(kPatience));
}

} // namespace

TEST(SystemDispatch, SerialQueueRunsInOrderOneAtATime) {
    d::SystemDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("com.quenlith.test.serial", d::QualityOfService::utility);
    EXPECT_EQ(queue->label(), "com.quenlith.test.serial");
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 100; ++i) {
        queue->async([&, i] {
            if (inside.fetch_add(1) != 0) {
                overlapped = true;
            }
            order.push_back(i);
            inside.fetch_sub(1);
        });
    }
    // sync waits for everything queued before it and hands back a value.
    const auto size = d::syncValue(*queue, [&] { return order.size(); });
    EXPECT_EQ(size, 100u);
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_TRUE(d::syncValue(*queue, [&] { return queue->isCurrent(); }));
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue keeps working after a task threw through sync.
    EXPECT_EQ(d::syncValue(*queue, [] { return 5; }), 5);
}

TEST(SystemDispatch, DelayedWorkRunsInDeadlineOrder) {
    d::SystemDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("delays", d::QualityOfService::defaultLevel);
    auto done = dispatcher.makeSemaphore(0);
    std::vector<int> order;
    const auto base = dispatcher.now();
    queue->asyncAt(base + 30ms, [&] { order.push_back(3); done->signal(); });
    queue->asyncAt(base + 10ms, [&] { order.push_back(1); });
    queue->asyncAt(base + 20ms, [&] { order.push_back(2); });
    queue->async([&] { order.push_back(0); });
    ASSERT_TRUE(done->wait(dispatcher.deadlineAfter(kPatience)));
    queue->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_GE(dispatcher.now() - base, 30ms); // never early
}

TEST(SystemDispatch, RepeatingTimerAndCancel) {
    d::SystemDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("timer", d::QualityOfService::userInitiated);
    auto timer = dispatcher.makeTimer(queue);
    auto third = dispatcher.makeSemaphore(0);
    std::atomic<int> fired{0};
    timer->setEventHandler([&] {
        if (++fired == 3) {
            timer->cancel(); // cancelling from its own handler stops it
            third->signal();
        }
    });
    timer->schedule(1ms, 2ms, 1ms);
    EXPECT_EQ(fired.load(), 0); // created suspended
    timer->resume();
    ASSERT_TRUE(third->wait(dispatcher.deadlineAfter(kPatience)));
    EXPECT_TRUE(timer->isCancelled());
    // Any stale event comes due within an interval and then runs on the queue; it must not run the
    // handler.
    ASSERT_TRUE(deadlinesPassed(dispatcher, 10ms));
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 3);
}

TEST(SystemDispatch, OneShotTimerFiresOnceAndDroppedTimerNever) {
    d::SystemDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("oneshot", d::QualityOfService::defaultLevel);
    auto fired = dispatcher.makeSemaphore(0);
    std::atomic<int> count{0};
    auto timer = dispatcher.makeTimer(queue);
    timer->setEventHandler([&] { ++count; fired->signal(); });
    timer->schedule(1ms, std::nullopt);
    timer->resume();
    ASSERT_TRUE(fired->wait(dispatcher.deadlineAfter(kPatience)));

    std::atomic<bool> droppedFired{false};
    {
        auto dropped = dispatcher.makeTimer(queue);
        dropped->setEventHandler([&] { droppedFired = true; });
        dropped->schedule(1ms, std::nullopt);
        dropped->resume();
    }
    ASSERT_TRUE(deadlinesPassed(dispatcher, 10ms));
    queue->sync([] {});
    EXPECT_EQ(count.load(), 1);
    EXPECT_FALSE(droppedFired.load());
}

TEST(SystemDispatch, SemaphoreDeadlines) {
    d::SystemDispatcher dispatcher;
    auto semaphore = dispatcher.makeSemaphore(1);
    EXPECT_TRUE(semaphore->wait(dispatcher.now()));   // a value is there: no waiting
    EXPECT_FALSE(semaphore->wait(dispatcher.now()));  // deadline already passed
    EXPECT_FALSE(semaphore->wait(dispatcher.deadlineAfter(5ms)));
    std::thread signaller([&] { semaphore->signal(); });
    EXPECT_TRUE(semaphore->wait(dispatcher.deadlineAfter(kPatience)));
    signaller.join();
}

TEST(SystemDispatch, GlobalQueueRunsConcurrently) {
    d::SystemDispatcher dispatcher;
    auto global = dispatcher.globalQueue(d::QualityOfService::userInitiated);
    EXPECT_EQ(global, dispatcher.globalQueue(d::QualityOfService::userInitiated));
    // Each task waits for the other: only concurrent execution lets both finish.
    auto a = dispatcher.makeSemaphore(0);
    auto b = dispatcher.makeSemaphore(0);
    auto done = dispatcher.makeSemaphore(0);
    std::atomic<int> ok{0};
    global->async([&] { a->signal(); if (b->wait(dispatcher.deadlineAfter(kPatience))) { ++ok; } done->signal(); });
    global->async([&] { b->signal(); if (a->wait(dispatcher.deadlineAfter(kPatience))) { ++ok; } done->signal(); });
    ASSERT_TRUE(done->wait(dispatcher.deadlineAfter(kPatience)));
    ASSERT_TRUE(done->wait(dispatcher.deadlineAfter(kPatience)));
    EXPECT_EQ(ok.load(), 2);
}

TEST(SystemDispatch, MainLoopServesUntilExit) {
    d::SystemDispatcher dispatcher;
    auto main = dispatcher.mainQueue();
    std::thread::id ranOn;
    main->async([&] { ranOn = std::this_thread::get_id(); });
    auto other = dispatcher.makeSerialQueue("other", d::QualityOfService::defaultLevel);
    other->asyncAfter(2ms, [&] { main->async([&] { dispatcher.exitMain(3); }); });
    EXPECT_EQ(dispatcher.runMain(), 3);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(SystemDispatch, SigtermReachesItsSourceThroughSignalfd) {
    // In a child of its own, so the signal mask of the test process stays as it was.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        d::SystemDispatcher dispatcher;
        auto queue = dispatcher.makeSerialQueue("com.quenlith.test.signals", d::QualityOfService::defaultLevel);
        auto source = dispatcher.makeSignalSource(SIGTERM, queue, [&] { dispatcher.exitMain(42); });
        dispatcher.mainQueue()->async([] { kill(getpid(), SIGTERM); });
        const int status = dispatcher.runMain();
        source->cancel();
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(SystemDispatch, ProcessDispatcherIsShared) {
    EXPECT_EQ(d::systemDispatcher(), d::systemDispatcher());
    auto queue = d::systemDispatcher()->makeSerialQueue("shared", d::QualityOfService::defaultLevel);
    EXPECT_EQ(d::syncValue(*queue, [] { return 1; }), 1);
}

namespace {

// Tasks that each hold a worker of a queue until released, and count how many run at once.
class Blockers {
public:
    explicit Blockers(d::Dispatcher& dispatcher) : dispatcher_(dispatcher), release_(dispatcher.makeSemaphore(0)) {}
    ~Blockers() { releaseAll(); }

    void add(d::Queue& queue, int count) {
        for (int i = 0; i < count; ++i) {
            ++queued_;
            queue.async([this] {
                {
                    std::lock_guard guard(mutex_);
                    ++running_;
                    most_ = std::max(most_, running_);
                }
                release_->wait(dispatcher_.deadlineAfter(kPatience)); // bounded: a failing test never hangs
                std::lock_guard guard(mutex_);
                --running_;
                ++finished_;
            });
        }
    }
    int running() {
        std::lock_guard guard(mutex_);
        return running_;
    }
    int most() {
        std::lock_guard guard(mutex_);
        return most_;
    }
    // Waits until `count` run at once.
    bool reach(int count) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (running() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Lets every blocker go and waits until all have finished.
    void releaseAll() {
        for (int i = 0; i < queued_; ++i) {
            release_->signal();
        }
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (finished_ >= queued_ || std::chrono::steady_clock::now() > deadline) {
                    break;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        queued_ = 0;
    }

private:
    d::Dispatcher& dispatcher_;
    std::shared_ptr<d::Semaphore> release_;
    std::mutex mutex_;
    int queued_ = 0;
    int running_ = 0;
    int most_ = 0;
    int finished_ = 0;
};

} // namespace

TEST(SystemDispatch, BlockedWorkOnTheGlobalQueueHoldsBackNothingElse) {
    d::SystemDispatcher::Options options;
    options.immediateWorkers = 2;
    options.idleRetirement = 200ms;
    d::SystemDispatcher dispatcher(options);
    auto global = dispatcher.globalQueue(d::QualityOfService::userInitiated);
    Blockers blockers(dispatcher);

    // Ten tasks waiting on a slow peer: beyond the two immediate workers, each gets one of its own
    // after the grace.
    blockers.add(*global, 10);
    ASSERT_TRUE(blockers.reach(10));
    // Work queued behind them, at once and delayed, still runs while they wait.
    auto quick = dispatcher.makeSemaphore(0);
    global->async([&] { quick->signal(); });
    global->asyncAfter(5ms, [&] { quick->signal(); });
    EXPECT_TRUE(quick->wait(dispatcher.deadlineAfter(kPatience)));
    EXPECT_TRUE(quick->wait(dispatcher.deadlineAfter(kPatience)));
    EXPECT_EQ(blockers.running(), 10);
    EXPECT_GE(dispatcher.globalWorkerCount(), 11u);

    // Idle workers go again.
    blockers.releaseAll();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (dispatcher.globalWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(dispatcher.globalWorkerCount(), 0u);
    // And come back when there is work.
    EXPECT_EQ(d::syncValue(*global, [] { return 7; }), 7);
}

TEST(SystemDispatch, TheGlobalQueueNeverGrowsPastItsCap) {
    d::SystemDispatcher::Options options;
    options.immediateWorkers = 1;
    options.maximumWorkers = 3;
    options.growthGrace = 1ms;
    d::SystemDispatcher dispatcher(options);
    auto global = dispatcher.globalQueue(d::QualityOfService::defaultLevel);
    Blockers blockers(dispatcher);
    blockers.add(*global, 6);
    ASSERT_TRUE(blockers.reach(3));
    // Many graces come due: no further worker is started.
    ASSERT_TRUE(deadlinesPassed(dispatcher, 50ms));
    EXPECT_EQ(dispatcher.globalWorkerCount(), 3u);
    EXPECT_EQ(blockers.most(), 3);
    blockers.releaseAll(); // the other three run once the first ones are done
    EXPECT_EQ(blockers.most(), 3);
}

TEST(SystemDispatch, WatchdogsRunOnTimeWhateverTheGlobalQueueWaitsFor) {
    d::SystemDispatcher::Options options;
    options.immediateWorkers = 1;
    options.maximumWorkers = 2;
    d::SystemDispatcher dispatcher(options);
    auto global = dispatcher.globalQueue(d::QualityOfService::userInitiated);
    auto watchdog = dispatcher.watchdogQueue();
    EXPECT_NE(watchdog, global);
    EXPECT_EQ(watchdog, dispatcher.watchdogQueue());
    Blockers blockers(dispatcher);
    blockers.add(*global, 5); // the global queue is full to its cap, with more waiting
    ASSERT_TRUE(blockers.reach(2));

    // A delayed watchdog and a timer both come due; and an exit path that itself waits does not hold
    // back the watchdog beside it.
    auto fired = dispatcher.makeSemaphore(0);
    auto exitPathMayEnd = dispatcher.makeSemaphore(0);
    watchdog->async([&] { exitPathMayEnd->wait(dispatcher.deadlineAfter(kPatience)); });
    watchdog->asyncAfter(20ms, [&] {
        fired->signal();
        exitPathMayEnd->signal();
    });
    auto timer = dispatcher.makeTimer(watchdog);
    timer->setEventHandler([&] { fired->signal(); });
    timer->schedule(10ms, std::nullopt);
    timer->resume();
    EXPECT_TRUE(fired->wait(dispatcher.deadlineAfter(kPatience)));
    EXPECT_TRUE(fired->wait(dispatcher.deadlineAfter(kPatience)));
    EXPECT_EQ(blockers.running(), 2);
}

// A child of fork() has none of its parent's threads. Whatever the parent's queue and watcher were doing
// at the fork (here: a worker holds the queue busy and the watcher waits), the child's own work on the
// global queue and its own readiness still run.
TEST(SystemDispatch, AForkedChildServesItsOwnWorkAndReadiness) {
    auto dispatcher = d::systemDispatcher();
    auto global = dispatcher->globalQueue();
    auto parentWatcher = d::systemEventWatcher();
    ASSERT_TRUE(parentWatcher.has_value());
    int parentPipe[2];
    ASSERT_EQ(::pipe(parentPipe), 0);
    auto parentSource = (*parentWatcher)->watchReadable(parentPipe[0], global, [] {});
    ASSERT_TRUE(parentSource.has_value());
    std::atomic<bool> release{false};
    std::atomic<bool> busy{false};
    global->async([&] {
        busy = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!busy) {
        std::this_thread::yield();
    }

    const pid_t child = ::fork();
    if (child == 0) {
        auto ownGlobal = d::systemDispatcher()->globalQueue();
        auto ran = d::systemDispatcher()->makeSemaphore(0);
        ownGlobal->async([ran] { ran->signal(); });
        if (!ran->wait(d::systemDispatcher()->now() + std::chrono::seconds(10))) {
            ::_exit(2);
        }
        auto watcher = d::systemEventWatcher();
        int own[2];
        if (!watcher || ::pipe(own) != 0) {
            ::_exit(3);
        }
        auto readable = d::systemDispatcher()->makeSemaphore(0);
        auto source = (*watcher)->watchReadable(own[0], ownGlobal, [readable] { readable->signal(); });
        if (!source || ::write(own[1], "x", 1) != 1 || !readable->wait(d::systemDispatcher()->now() + std::chrono::seconds(10))) {
            ::_exit(4);
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 300 && (waited = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waited == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    release = true;
    (*parentSource)->cancel();
    ::close(parentPipe[0]);
    ::close(parentPipe[1]);
    ASSERT_NE(waited, 0) << "the child hung on its parent's dispatcher";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A serial queue holds a thread only while it has work: none before its first task, none once idle
// past the retirement, and one again for new work, still one task at a time in order.
TEST(SystemDispatch, AnIdleSerialQueueHoldsNoThread) {
    d::SystemDispatcher::Options options;
    options.idleRetirement = 50ms;
    d::SystemDispatcher dispatcher(options);
    auto queue = dispatcher.makeSerialQueue("com.quenlith.test.idle", d::QualityOfService::utility);
    const auto& threads = dynamic_cast<const d::ThreadQueue&>(*queue);
    EXPECT_EQ(threads.workerCount(), 0u);
    const auto idleAgain = [&] {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (threads.workerCount() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return threads.workerCount() == 0;
    };
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i) {
            queue->async([&, i, round] {
                if (inside.fetch_add(1) != 0) {
                    overlapped = true;
                }
                // Slow enough that work queued meanwhile finds the thread busy.
                std::this_thread::sleep_for(100us);
                order.push_back(round * 50 + i);
                inside.fetch_sub(1);
            });
        }
        EXPECT_EQ(d::syncValue(*queue, [&] { return threads.workerCount(); }), 1u);
        ASSERT_TRUE(idleAgain()) << "round " << round;
    }
    // Delayed work after the thread has gone still runs.
    auto ran = dispatcher.makeSemaphore(0);
    queue->asyncAfter(10ms, [&] { ran->signal(); });
    EXPECT_TRUE(ran->wait(dispatcher.deadlineAfter(kPatience)));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 150u);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}
