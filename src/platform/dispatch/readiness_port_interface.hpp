#pragma once

#include <optional>

#include "platform/dispatch/dispatch_interface.hpp"

namespace quenlith::platform::dispatch {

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

} // namespace quenlith::platform::dispatch
