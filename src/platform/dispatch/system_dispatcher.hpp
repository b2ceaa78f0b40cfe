#pragma once

#include <memory>
#include <vector>

#include "platform/dispatch/dispatch.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::dispatch {

class DeadlineThread;
class ThreadQueue;

// Dispatch on real threads and the awake-uptime clock (CLOCK_MONOTONIC). Each serial queue is one
// thread while it has work (started when work comes, ended once idle for `idleRetirement`); the main
// queue is served by whoever calls `runMain`; delayed work and timers wait on one deadline thread,
// which queues them on their queue when they come due; signal sources read a signalfd on a thread of
// their own and queue their handler the same way.
//
// The global queue is elastic, as a platform's global queues are: work that finds no idle worker gets
// a new one at once while fewer than `immediateWorkers` run, and beyond that once it has waited past
// `growthGrace` (a worker stuck on a slow peer then holds back nothing else), up to `maximumWorkers`;
// a worker idle for `idleRetirement` ends. The watchdog queue is a pool of its own that starts a worker
// for each task that finds none idle, so a watchdog, a signal handler or an exit path runs on time
// whatever the global queue is waiting for.
//
// Worker threads block the termination signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT), so only signal
// sources and the threads that never blocked them see those.
class SystemDispatcher final : public Dispatcher {
public:
    struct Options {
        std::size_t immediateWorkers = defaultImmediateWorkers();
        std::size_t maximumWorkers = 64;
        Duration growthGrace = std::chrono::milliseconds(50);
        Duration idleRetirement = std::chrono::seconds(10);
        // Never more watchdog workers than this: each is a watchdog or exit path waiting at once.
        std::size_t maximumWatchdogWorkers = 16;
    };
    // The processors of the machine, at least 4.
    static std::size_t defaultImmediateWorkers();

    SystemDispatcher();
    explicit SystemDispatcher(Options options);
    ~SystemDispatcher() override;

    Instant now() const override;
    std::shared_ptr<Queue> makeSerialQueue(std::string label, QualityOfService qos) override;
    std::shared_ptr<Queue> globalQueue(QualityOfService qos) override;
    std::shared_ptr<Queue> watchdogQueue() override;
    std::shared_ptr<Queue> mainQueue() override;
    std::shared_ptr<Timer> makeTimer(std::shared_ptr<Queue> queue) override;
    std::shared_ptr<Semaphore> makeSemaphore(long initialValue) override;
    std::shared_ptr<SignalSource> makeSignalSource(int signalNumber, std::shared_ptr<Queue> queue,
                                                   Task handler) override;
    int runMain() override;
    void exitMain(int status) override;
    // Ends the workers of the global, watchdog and main queues and of every serial queue made here.
    bool endWorkers(Instant deadline) override;

    // Threads serving the global queue now, for diagnostics.
    std::size_t globalWorkerCount();

private:
    const Options options_;
    locks::CheckedMutex mutex_;
    std::shared_ptr<DeadlineThread> deadlines_;
    std::shared_ptr<ThreadQueue> global_ GUARDED_BY(mutex_);
    std::shared_ptr<ThreadQueue> watchdog_ GUARDED_BY(mutex_);
    std::shared_ptr<ThreadQueue> main_ GUARDED_BY(mutex_);
    std::vector<std::weak_ptr<ThreadQueue>> serial_ GUARDED_BY(mutex_); // for endWorkers
};

// The process's dispatcher, made on first use. A forked child must make its own SystemDispatcher:
// threads do not survive fork.
std::shared_ptr<Dispatcher> systemDispatcher();

} // namespace quenlith::platform::dispatch
