#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <thread>

#include "platform/locks/checked_mutex.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::xpc {

// The accept loop of every listening socket of the product. It has no thread of its own: the process's
// event watcher waits for the socket, and each readiness accepts every client waiting in the backlog on
// a worker of `queue` and hands each to `accepted` there, one after the other. A handler that has more
// to do per client than take it in queues that work itself. When the process is out of descriptors or
// memory, accepting pauses briefly instead of spinning on a readiness it cannot take.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
    using Accepted = std::function<void(fs::UniqueFd client)>;

    // Takes `listening` (a listening stream socket; made non-blocking here) and starts watching it.
    // Fails with an errno when it cannot be watched.
    static std::expected<std::shared_ptr<AcceptLoop>, int> start(fs::UniqueFd listening,
                                                                 std::shared_ptr<dispatch::Queue> queue,
                                                                 Accepted accepted);
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Stops accepting and closes the listening socket. Once it returns no `accepted` call runs (one that
    // runs on the calling thread, which cancels from inside it, finishes first) and the handler is
    // released. Clients still in the backlog see their connection end.
    void cancel();

    // Stops accepting for now, keeping the socket: clients that connect meanwhile wait in its backlog.
    // Once it returns, every client taken from the backlog has been handed to `accepted` and no call of
    // it runs (one that runs on the calling thread, which pauses from inside it, finishes first).
    void pause();
    // Accepts again after pause(), beginning with what waits in the backlog.
    void resume();

private:
    AcceptLoop() = default;
    bool watch() REQUIRES(mutex_);
    void ready() EXCLUDES(mutex_);

    std::shared_ptr<dispatch::EventWatcher> watcher_;
    std::shared_ptr<dispatch::Queue> queue_;
    locks::CheckedMutex mutex_;
    std::condition_variable_any idle_;
    // Used by the one thread that accepts (running_) without the lock; released only once none does.
    fs::UniqueFd listening_;
    Accepted accepted_;
    std::shared_ptr<dispatch::EventSource> source_ GUARDED_BY(mutex_);
    bool cancelled_ GUARDED_BY(mutex_) = false;
    bool paused_ GUARDED_BY(mutex_) = false;
    bool running_ GUARDED_BY(mutex_) = false;
    std::thread::id runner_ GUARDED_BY(mutex_);
};

} // namespace quenlith::platform::xpc
