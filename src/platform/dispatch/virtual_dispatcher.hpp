#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/dispatch.hpp"

namespace quenlith::platform::dispatch {

// Dispatch on virtual time, for tests. Nothing runs by itself: queued work runs when the test calls
// `runUntilIdle`, `advance` or `advanceToNextEvent`, on the calling thread, in the order it was
// queued; delayed work and timers fire in deadline order as `advance` moves time to each deadline,
// so a run is the same every time. Serial queues still run one task at a time.
//
// A semaphore wait drives the same machinery: while nothing has signalled it, the waiting thread runs
// ready work and, when there is none, moves time to the next deadline (or to its own deadline), so a
// wait that nothing will satisfy ends at once with false instead of hanging the test.
//
// When a FakeClock is given, it moves with virtual time (as awake time), so uptime, continuous time
// and wall time read through it agree with the timers.
class VirtualDispatcher final : public Dispatcher {
public:
    explicit VirtualDispatcher(std::shared_ptr<clock::FakeClock> clock = nullptr, Instant start = Instant(0));
    ~VirtualDispatcher() override;
    VirtualDispatcher(const VirtualDispatcher&) = delete;
    VirtualDispatcher& operator=(const VirtualDispatcher&) = delete;

    Instant now() const override;
    std::shared_ptr<Queue> makeSerialQueue(std::string label, QualityOfService qos) override;
    std::shared_ptr<Queue> globalQueue(QualityOfService qos) override;
    // Concurrent like the global queue, and apart from it as on the system dispatcher.
    std::shared_ptr<Queue> watchdogQueue() override;
    std::shared_ptr<Queue> mainQueue() override;
    std::shared_ptr<Timer> makeTimer(std::shared_ptr<Queue> queue) override;
    std::shared_ptr<Semaphore> makeSemaphore(long initialValue) override;
    std::shared_ptr<SignalSource> makeSignalSource(int signalNumber, std::shared_ptr<Queue> queue,
                                                   Task handler) override;
    // Serves ready and delayed work (moving time as needed) until `exitMain` is called. Throws
    // std::logic_error when no work is left and nothing has called `exitMain`.
    int runMain() override;
    void exitMain(int status) override;

    // Runs every task that is ready now, and what those tasks queue for now, without moving time.
    // Returns how many tasks ran.
    std::size_t runUntilIdle();
    // Moves time forward by `duration`, stopping at every deadline on the way to run what is due.
    void advance(Duration duration);
    // Moves time to the earliest deadline and runs what is due then; false when nothing is scheduled.
    bool advanceToNextEvent();
    // The earliest deadline of delayed work, if any.
    std::optional<Instant> nextDeadline() const;
    // Tasks ready to run now plus delayed tasks.
    std::size_t pendingCount() const;
    // Delivers `signalNumber` to the signal sources that watch it (their handlers are queued).
    void raiseSignal(int signalNumber);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace quenlith::platform::dispatch
