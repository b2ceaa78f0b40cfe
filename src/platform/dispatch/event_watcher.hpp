#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/thread_queue.hpp"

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

// What happened to a watched directory.
enum DirectoryEvent : unsigned {
    directoryWrite = 1u << 0,  // an entry was created, deleted or moved in or out
    directoryRename = 1u << 1, // the directory itself was moved
    directoryDelete = 1u << 2, // the directory itself was deleted
};

// Waits on every watched descriptor of its owner (epoll, and inotify for directories) and queues the
// handlers on the queues they name. Nothing is polled: an idle source costs no wake-up.
class EventWatcher : public std::enable_shared_from_this<EventWatcher> {
public:
    // Test seams: nothing is set in the product.
    struct Hooks {
        // Runs each time a read source's watch is armed again, after the source was found not paused
        // and before the kernel is told (a pause() meanwhile waits for both).
        Task rearming;
    };

    // A watcher with one thread of its own that waits; an errno when the kernel objects cannot be made.
    static std::expected<std::shared_ptr<EventWatcher>, int> make(Hooks hooks = {});
    // A watcher without a thread: the idle workers of `queue` wait instead, and the one a readiness
    // wakes runs the handler of a source on `queue` itself (a slow one holds only that worker, the
    // others go on waiting); handlers for other queues are queued there.
    static std::expected<std::shared_ptr<EventWatcher>, int> servedBy(std::shared_ptr<ThreadQueue> queue);
    ~EventWatcher();
    EventWatcher(const EventWatcher&) = delete;
    EventWatcher& operator=(const EventWatcher&) = delete;

    // Queues `handler` on `queue` when `descriptor` is readable (or at its end or error). The next
    // readiness is looked for only after the handler has run, so one readiness is one call, unless the
    // handler calls resumeWatchingCurrent() first. The descriptor stays the caller's and must stay open
    // until the source is cancelled.
    std::expected<std::shared_ptr<EventSource>, int> watchReadable(int descriptor, std::shared_ptr<Queue> queue,
                                                                   Task handler);

    // Queues `handler` with the DirectoryEvent bits when the directory open at `directory` (an O_PATH
    // descriptor is enough) changes. `cancelled` runs on `queue` once the source is cancelled (the place
    // to close the descriptor).
    std::expected<std::shared_ptr<EventSource>, int> watchDirectory(int directory, std::shared_ptr<Queue> queue,
                                                                    std::function<void(unsigned events)> handler,
                                                                    Task cancelled = {});

    // Called from inside a read source's handler that has long work left (a call to run): the next
    // readiness is looked for now rather than when the handler returns, so another worker of the queue
    // may take it meanwhile; that handler may then run beside this one. Elsewhere it does nothing.
    static void resumeWatchingCurrent();

    struct Core;

private:
    EventWatcher() = default;
    std::shared_ptr<Core> core_;
    std::shared_ptr<ThreadQueue> servedBy_;
};

// The process's event watcher, made on first use and never destroyed (handlers may still be queued while
// the process exits); an errno when the kernel objects cannot be made. Sockets served on readiness
// wait here, so the number of threads serving them does not grow with the number of connections. The
// system dispatcher's global queue serves it: its idle workers wait here and run what wakes them.
// A forked child must make its own: threads do not survive fork.
std::expected<std::shared_ptr<EventWatcher>, int> systemEventWatcher();

} // namespace quenlith::platform::dispatch
