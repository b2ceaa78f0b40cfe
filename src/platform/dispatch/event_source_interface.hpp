#pragma once

namespace quenlith::platform::dispatch {

// A source of descriptor events delivered to a queue. `cancel` ends it: no handler is queued after it
// returns (one already queued or running finishes, then sees the source cancelled and does nothing).
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual void cancel() = 0;
    // Cancelled, or ended by the kernel (a watched directory that was deleted).
    virtual bool isCancelled() const = 0;
    // A read source stops looking for readiness until resume() (another reader takes the descriptor
    // meanwhile, so its readiness would only wake a worker for nothing). At most a handler already on
    // its way still runs. Nothing for other sources.
    virtual void pause() {}
    virtual void resume() {}
    // For a read source whose handler is running, on any thread: the next readiness is looked for now,
    // as resumeWatchingCurrent() does from inside the handler (unless the source is paused). Nothing
    // for other sources.
    virtual void watchAgain() {}
};

} // namespace quenlith::platform::dispatch
