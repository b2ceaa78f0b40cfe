#pragma once

#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/dispatch.hpp"

namespace quenlith::platform::dispatch {

class DeadlineThread;

// The awake-uptime clock of the system dispatcher, and an instant of it as a steady_clock time point
// (for the waits of the standard library).
Instant monotonicNow();
std::chrono::steady_clock::time_point steadyTimePoint(Instant instant);

// Blocks the termination signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT) in the calling thread while it
// lives. A new thread starts with its creator's mask, so a thread made meanwhile never has a moment in
// which such a signal could land on it: they reach the process only through its signal sources.
class TerminationSignalsBlocked {
public:
    TerminationSignalsBlocked();
    ~TerminationSignalsBlocked();
    TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
    TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// How many threads serve a queue.
struct QueueWorkers {
    // Started with the queue and kept for its whole life (1 and `maximum` 1: a serial queue).
    std::size_t permanent = 0;
    // Started at once for queued work that finds no idle worker, while fewer than this many run.
    std::size_t immediate = 0;
    // Never more than this many (0: the queue is served only by a thread that calls `serve`).
    std::size_t maximum = 0;
    // Beyond `immediate`: how long queued work waits for a free worker before one is added for it.
    Duration grace{0};
    // A worker beyond the permanent ones that has had nothing to do for this long ends.
    Duration idleRetirement{0};
};

// Readiness that a queue's idle workers wait for themselves, besides its queued work: every idle
// worker waits here, each readiness wakes one of them, and that worker runs the work itself while the
// others go on waiting. So a readiness costs one wake-up (not a waiter's and then a worker's), and a
// slow handler holds only its own worker.
class ReadinessPort {
public:
    virtual ~ReadinessPort() = default;
    // Waits until something is ready, `interrupt` or `release` is called, or `timeout` passes (none:
    // no end). Answers the work to run on the calling thread, or none (woken, timed out, or what was
    // ready was for another queue and went there); `timedOut` tells the last.
    virtual Task awaitReady(std::optional<Duration> timeout, bool& timedOut) = 0;
    // Ends one thread's wait (the next one's when none waits), for work queued meanwhile.
    virtual void interrupt() = 0;
    // Ends every wait, now and from now on: the queue no longer waits here.
    virtual void release() = 0;
};

// A queue served by threads of its own: one for a serial queue, a growing and shrinking set for a
// concurrent one, or a thread that calls `serve` (the main queue). Delayed work waits on the
// dispatcher's deadline thread and is queued here when it comes due.
class ThreadQueue final : public Queue {
public:
    ThreadQueue(std::string label, QualityOfService qos, QueueWorkers workers, std::shared_ptr<DeadlineThread> deadlines);
    // Work not yet started is dropped; work running on other threads is waited for.
    ~ThreadQueue() override;

    const std::string& label() const override;
    QualityOfService qualityOfService() const override;
    Instant now() const override { return monotonicNow(); }
    void async(Task task) override;
    void asyncAt(Instant deadline, Task task) override;
    void sync(Task task) override;
    bool isCurrent() const override;

    // Runs the queue's work on the calling thread until `stopServing` is called; answers the status
    // given to it.
    int serve();
    void stopServing(int status);

    // Threads serving the queue now (`serve` not counted).
    std::size_t workerCount() const;

    // For the end of the program: from now on no work starts (what is queued is dropped, as later work
    // is), and the idle workers end.
    void stopTakingWork();
    // After stopTakingWork: waits until the queue's workers (the calling thread aside, when it is one)
    // have ended, at most until `deadline`; true when they have. An ended worker has left its last
    // task and touches nothing but the queue's own state on its way out.
    bool awaitWorkersGone(Instant deadline);

    // From now on the idle workers wait on `port` (while all are busy, one more is started for it as
    // for queued work), and the last one waiting there never retires. At most two idle workers wait
    // there: one more that becomes idle ends at once. For a queue with workers of its own (not one
    // that only `serve` serves).
    void serveReadiness(std::shared_ptr<ReadinessPort> port);
    // Stops waiting on `port` (when it is the one served); a wait in progress ends.
    void stopServingReadiness(const ReadinessPort* port);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace quenlith::platform::dispatch
