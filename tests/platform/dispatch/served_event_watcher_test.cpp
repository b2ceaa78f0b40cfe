// An event watcher without a thread of its own: the idle workers of the queue it serves wait on it,
// one at a time, and the worker that wakes runs the handler. These check what that must never lose:
// a slow handler holds back no other descriptor, queued work still reaches a queue whose only idle
// worker waits on the watcher, one readiness is one call, and the queue can end while a worker waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "platform/dispatch/event_watcher.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/dispatch/thread_queue.hpp"
#include "support/epoll_waiters.hpp"
#include "support/eventually.hpp"
#include "test_pipe.hpp"

namespace d = quenlith::platform::dispatch;
using namespace std::chrono_literals;

namespace served_watcher_test {

// Generous: these waits only guard against a hang, they never measure anything.
constexpr auto kWait = 30s;

using quenlith::platform::dispatch::test::Pipe;

// A private dispatcher whose global queue serves a watcher of its own.
struct Served {
    d::SystemDispatcher dispatcher;
    std::shared_ptr<d::ThreadQueue> global;
    std::shared_ptr<d::EventWatcher> watcher;

    explicit Served(d::SystemDispatcher::Options options) : dispatcher(options) {
        global = std::dynamic_pointer_cast<d::ThreadQueue>(dispatcher.globalQueue(d::QualityOfService::userInitiated));
        if (global) {
            if (auto made = d::EventWatcher::servedBy(global)) {
                watcher = std::move(*made);
            }
        }
    }
    ~Served() { watcher.reset(); } // before the dispatcher: the watcher holds its queue
};

// `count` tasks on the served global queue, each holding a worker of its own until released.
struct BusyWorkers {
    std::shared_ptr<d::Semaphore> released;
    int count = 0;

    // None when they did not all start running.
    static std::optional<BusyWorkers> start(Served& served, int count) {
        auto entered = served.dispatcher.makeSemaphore(0);
        BusyWorkers busy{served.dispatcher.makeSemaphore(0), count};
        for (int i = 0; i < count; ++i) {
            served.global->async([entered, released = busy.released, &served] {
                entered->signal();
                released->wait(served.dispatcher.deadlineAfter(kWait));
            });
        }
        for (int i = 0; i < count; ++i) {
            if (!entered->wait(served.dispatcher.deadlineAfter(kWait))) {
                return std::nullopt;
            }
        }
        return busy;
    }
    void release() const {
        for (int i = 0; i < count; ++i) {
            released->signal();
        }
    }
};

// A worker of the served queue waits on the watcher (the only epoll wait of this process).
bool workerWaitsOnTheWatcher() {
    return quenlith::testing::eventually([] { return !quenlith::testing::epollWaiters().empty(); }, kWait, 1ms);
}

d::SystemDispatcher::Options options(std::size_t immediate, std::size_t maximum) {
    d::SystemDispatcher::Options o;
    o.immediateWorkers = immediate;
    o.maximumWorkers = maximum;
    o.growthGrace = 5ms;
    return o;
}

// While one source's handler waits, another source is served, twice, and every handler runs on the
// queue it was watched for.
void expectASlowHandlerHoldsBackNoOther(Served& served) {
    Pipe slow;
    Pipe quick;
    auto entered = served.dispatcher.makeSemaphore(0);
    auto release = served.dispatcher.makeSemaphore(0);
    auto answered = served.dispatcher.makeSemaphore(0);
    std::atomic<bool> onTheQueue{true};
    auto slowSource = served.watcher->watchReadable(slow.read, served.global, [&] {
        slow.drain();
        onTheQueue = onTheQueue && served.global->isCurrent();
        entered->signal();
        release->wait(served.dispatcher.deadlineAfter(kWait));
    });
    auto quickSource = served.watcher->watchReadable(quick.read, served.global, [&] {
        quick.drain();
        onTheQueue = onTheQueue && served.global->isCurrent();
        answered->signal();
    });
    ASSERT_TRUE(slowSource && quickSource);
    ASSERT_TRUE(slow.poke());
    ASSERT_TRUE(entered->wait(served.dispatcher.deadlineAfter(kWait)));
    ASSERT_TRUE(quick.poke());
    EXPECT_TRUE(answered->wait(served.dispatcher.deadlineAfter(kWait)));
    ASSERT_TRUE(quick.poke());
    EXPECT_TRUE(answered->wait(served.dispatcher.deadlineAfter(kWait)));
    EXPECT_TRUE(onTheQueue) << "a handler ran off the queue it was watched for";
    release->signal();
    (*slowSource)->cancel();
    (*quickSource)->cancel();
}

} // namespace served_watcher_test

using namespace served_watcher_test;

// A handler that waits holds only its own worker: the next readiness is another worker's, both when an
// idle worker is at hand and when every worker is busy (one more is started for the wait).
TEST(ServedEventWatcher, ASlowHandlerHoldsBackNoOtherDescriptor) {
    for (const std::size_t immediate : {4u, 1u}) {
        SCOPED_TRACE(immediate);
        Served served(options(immediate, 8));
        ASSERT_TRUE(served.watcher);
        ASSERT_NO_FATAL_FAILURE(expectASlowHandlerHoldsBackNoOther(served));
    }
}

// The queue's only worker waits on the watcher: work queued meanwhile must reach it, and so must a
// readiness that comes after the queued work.
TEST(ServedEventWatcher, QueuedWorkReachesAQueueWhoseOnlyWorkerWaitsOnTheWatcher) {
    Served served(options(1, 1));
    ASSERT_TRUE(served.watcher);
    Pipe pipe;
    auto readable = served.dispatcher.makeSemaphore(0);
    auto ran = served.dispatcher.makeSemaphore(0);
    auto source = served.watcher->watchReadable(pipe.read, served.global, [&] {
        pipe.drain();
        readable->signal();
    });
    ASSERT_TRUE(source);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(workerWaitsOnTheWatcher());
        served.global->async([&] { ran->signal(); });
        EXPECT_TRUE(ran->wait(served.dispatcher.deadlineAfter(kWait)));
        ASSERT_TRUE(pipe.poke());
        EXPECT_TRUE(readable->wait(served.dispatcher.deadlineAfter(kWait)));
    }
    EXPECT_EQ(served.global->workerCount(), 1u);
    (*source)->cancel();
}

// One readiness is one call: however many workers are idle, a source's handler never runs beside
// itself, and what is still there when it returns gets the next call (each call reads one byte).
TEST(ServedEventWatcher, ASourceIsNeverHandledTwiceAtOnce) {
    Served served(options(6, 6));
    ASSERT_TRUE(served.watcher);
    Pipe pipe;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    auto done = served.dispatcher.makeSemaphore(0);
    constexpr int kBytes = 40;
    std::atomic<int> drained{0};
    auto source = served.watcher->watchReadable(pipe.read, served.global, [&] {
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        char byte;
        if (::read(pipe.read, &byte, 1) == 1 && ++drained == kBytes) {
            done->signal();
        }
        std::this_thread::sleep_for(200us); // more bytes arrive while this runs
        --inside;
    });
    ASSERT_TRUE(source);
    for (int i = 0; i < kBytes; ++i) {
        ASSERT_TRUE(pipe.poke());
    }
    EXPECT_TRUE(done->wait(served.dispatcher.deadlineAfter(kWait)));
    EXPECT_EQ(most.load(), 1);
    (*source)->cancel();
}

// A watcher dropped while a worker waits on it lets that worker go: the queue still runs work, and
// then ends (its destruction waits for its workers) instead of hanging on a wait nobody ends.
TEST(ServedEventWatcher, DroppingTheWatcherEndsTheWorkersWait) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread ending([finished] {
        {
            Served served(options(1, 1));
            if (!served.watcher) {
                return;
            }
            EXPECT_TRUE(workerWaitsOnTheWatcher());
            served.watcher.reset();
            auto ran = served.dispatcher.makeSemaphore(0);
            served.global->async([ran] { ran->signal(); });
            EXPECT_TRUE(ran->wait(served.dispatcher.deadlineAfter(kWait)));
        }
        *finished = true;
    });
    for (int i = 0; i < 3000 && !*finished; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (!*finished) {
        ending.detach(); // it holds nothing of this test's
        FAIL() << "a worker kept waiting on a watcher that was dropped";
    }
    ending.join();
}

// After a burst the pool shrinks again (workers idle past their retirement end), but never below the
// one worker that keeps waiting on the watcher: readiness is still served afterwards.
TEST(ServedEventWatcher, ThePoolShrinksAfterABurstButKeepsOneWorkerOnTheWatcher) {
    auto o = options(4, 8);
    o.idleRetirement = 20ms;
    Served served(o);
    ASSERT_TRUE(served.watcher);
    const auto busy = BusyWorkers::start(served, 6);
    ASSERT_TRUE(busy) << "the busy tasks did not all start";
    EXPECT_GE(served.global->workerCount(), 6u);
    busy->release();
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (served.global->workerCount() > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(served.global->workerCount(), 1u);
    // The last worker's wait outlasts its retirement and it stays, waiting on without a timeout.
    ASSERT_TRUE(quenlith::testing::eventually(
        [] {
            const auto waiters = quenlith::testing::epollWaiters();
            return waiters.size() == 1 && waiters[0].timeoutMilliseconds == -1;
        },
        kWait, 1ms));
    EXPECT_EQ(served.global->workerCount(), 1u);

    Pipe pipe;
    auto readable = served.dispatcher.makeSemaphore(0);
    auto source = served.watcher->watchReadable(pipe.read, served.global, [&] {
        pipe.drain();
        readable->signal();
    });
    ASSERT_TRUE(source);
    ASSERT_TRUE(pipe.poke());
    EXPECT_TRUE(readable->wait(served.dispatcher.deadlineAfter(kWait)));
    (*source)->cancel();
}

// Workers left idle by a burst do not linger on the watcher until the idle retirement: two go on
// waiting (the next readiness and one more while the first runs), the others end at once; a slow
// handler still holds back no other descriptor afterwards.
TEST(ServedEventWatcher, AtMostTwoIdleWorkersWaitOnTheWatcherAfterABurst) {
    auto o = options(8, 16);
    o.idleRetirement = 60s; // far beyond the test: only the cap ends workers here
    Served served(o);
    ASSERT_TRUE(served.watcher);
    const auto busy = BusyWorkers::start(served, 6);
    ASSERT_TRUE(busy) << "the busy tasks did not all start";
    EXPECT_GE(served.global->workerCount(), 7u); // six busy and one waiting on the watcher
    busy->release();
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (served.global->workerCount() > 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(served.global->workerCount(), 2u);

    // One handler that waits, another descriptor served meanwhile.
    expectASlowHandlerHoldsBackNoOther(served);
}
