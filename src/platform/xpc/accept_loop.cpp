/*
 * Accepts clients from a listening socket on workers of a queue, woken by the readiness watch held
 * in source_. ready() empties the backlog without holding the mutex during accept4 or the handler;
 * running_ and runner_ tell the other methods that a run is in progress and on which thread.
 * pause() and cancel() set their flag and cancel the watch, then wait for that run to end unless
 * they were called from inside it. resume() makes a new watch.
 */
#include "platform/xpc/accept_loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace quenlith::platform::xpc {
namespace {

// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kExhaustedPause{100};

bool isExhaustion(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

} // namespace

std::expected<std::shared_ptr<AcceptLoop>, int> AcceptLoop::start(fs::UniqueFd listening,
                                                                   std::shared_ptr<dispatch::Queue> queue,
                                                                   Accepted accepted) {
    auto watcher = dispatch::systemEventWatcher();
    if (!watcher) {
        return std::unexpected(watcher.error());
    }
    const int flags = ::fcntl(listening.get(), F_GETFL);
    // Without O_NONBLOCK, the accept4 that finds the backlog empty would block a worker instead of
    // ending the loop.
    if (flags < 0 || ::fcntl(listening.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(errno);
    }
    std::shared_ptr<AcceptLoop> loop(new AcceptLoop());
    loop->watcher_ = std::move(*watcher);
    loop->queue_ = std::move(queue);
    loop->listening_ = std::move(listening);
    loop->accepted_ = std::move(accepted);
    locks::LockGuard lock(loop->mutex_);
    if (!loop->watch()) {
        return std::unexpected(errno);
    }
    return loop;
}

// ready() runs while its caller holds a shared_ptr, so no run on another thread can be in progress
// here.
AcceptLoop::~AcceptLoop() { cancel(); }

bool AcceptLoop::watch() {
    // The retry after exhaustion may come when pause() and resume() have already made a new watch;
    // keeping that one avoids a second.
    if (source_) {
        return true;
    }
    auto source = watcher_->watchReadable(listening_.get(), queue_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->ready();
        }
    });
    if (!source) {
        errno = source.error();
        return false;
    }
    source_ = std::move(*source);
    return true;
}

void AcceptLoop::ready() {
    {
        locks::LockGuard lock(mutex_);
        // At most one run uses listening_ and accepted_ unlocked; a readiness that arrives during
        // it, or after pause() or cancel(), is dropped.
        if (cancelled_ || paused_ || running_) {
            return;
        }
        running_ = true;
        runner_ = std::this_thread::get_id();
    }
    bool exhausted = false;
    for (;;) {
        fs::UniqueFd client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            exhausted = isExhaustion(errno);
            break; // EAGAIN: the backlog is empty
        }
        accepted_(std::move(client));
        // The flags are checked only after the hand-over, so a client already taken still reaches
        // the handler when pause() or cancel() comes meanwhile.
        locks::LockGuard lock(mutex_);
        if (cancelled_ || paused_) {
            break;
        }
    }
    std::shared_ptr<dispatch::EventSource> paused;
    {
        locks::LockGuard lock(mutex_);
        running_ = false;
        runner_ = {};
        if (cancelled_) {
            // Cancelled from inside `accepted`: what cancel() left for this thread.
            listening_.reset();
            accepted_ = nullptr;
        } else if (exhausted) {
            // Clients still wait in the backlog, so a watch left in place would keep reporting
            // readiness; it goes away until the delayed retry.
            paused = std::move(source_);
        }
    }
    idle_.notify_all();
    if (paused) {
        paused->cancel();
        queue_->asyncAfter(kExhaustedPause, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                locks::LockGuard lock(self->mutex_);
                if (!self->cancelled_ && !self->paused_) {
                    (void)self->watch();
                }
            }
        });
    }
}

void AcceptLoop::cancel() {
    std::shared_ptr<dispatch::EventSource> source;
    {
        locks::LockGuard lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        source = std::move(source_);
    }
    if (source) {
        source->cancel();
    }
    locks::UniqueLock lock(mutex_);
    if (running_ && runner_ == std::this_thread::get_id()) {
        return; // ready() closes the socket once the handler on this thread has returned
    }
    idle_.wait(lock, [this]() REQUIRES(mutex_) { return !running_; });
    listening_.reset();
    // Destroying the handler may run destructors of what it captured; moving it out lets that
    // happen after the unlock.
    Accepted released = std::move(accepted_);
    accepted_ = nullptr;
    lock.unlock();
}

void AcceptLoop::pause() {
    std::shared_ptr<dispatch::EventSource> source;
    {
        locks::LockGuard lock(mutex_);
        if (cancelled_ || paused_) {
            return;
        }
        paused_ = true;
        source = std::move(source_);
    }
    if (source) {
        source->cancel();
    }
    locks::UniqueLock lock(mutex_);
    // Waiting here would deadlock, since only this thread can clear running_.
    if (running_ && runner_ == std::this_thread::get_id()) {
        return;
    }
    idle_.wait(lock, [this]() REQUIRES(mutex_) { return !running_; });
}

void AcceptLoop::resume() {
    locks::LockGuard lock(mutex_);
    if (cancelled_ || !paused_) {
        return;
    }
    paused_ = false;
    // The watch reports a backlog that filled meanwhile at once.
    (void)watch();
}

} // namespace quenlith::platform::xpc
