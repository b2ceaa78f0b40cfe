/*
 * Runs a handler on a queue at absolute deadlines, once or repeatedly. Nothing is armed until both
 * schedule and resume have been called, in either order. Each event carries the generation it was
 * armed under, and fire drops it if schedule or cancel has moved the counter since.
 */
#include "platform/dispatch/queue_timer.hpp"

namespace quenlith::platform::dispatch {

QueueTimer::QueueTimer(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

QueueTimer::~QueueTimer() = default;

void QueueTimer::setEventHandler(Task handler) {
    locks::LockGuard lock(mutex_);
    if (!cancelled_) {
        handler_ = std::move(handler);
    }
}

void QueueTimer::schedule(Duration delay, std::optional<Duration> interval, Duration /*leeway*/) {
    locks::LockGuard lock(mutex_);
    if (cancelled_) {
        return;
    }
    delay_ = delay < Duration(0) ? Duration(0) : delay;
    // A zero or negative interval means a single shot, which also keeps fire from dividing by
    // zero.
    interval_ = interval && *interval > Duration(0) ? interval : std::nullopt;
    scheduled_ = true;
    ++generation_; // events queued under an earlier schedule are ignored when they come
    if (resumed_) {
        armTimerAt(queue_->now() + delay_);
    }
}

void QueueTimer::resume() {
    locks::LockGuard lock(mutex_);
    // A second resume would arm a duplicate event of the same generation, and both would fire.
    if (resumed_ || cancelled_) {
        return;
    }
    resumed_ = true;
    if (scheduled_) {
        armTimerAt(queue_->now() + delay_);
    }
}

// Does not wait for a handler that fire has already copied out; that run still completes.
void QueueTimer::cancel() {
    Task released;
    {
        locks::LockGuard lock(mutex_);
        cancelled_ = true;
        ++generation_;
        released = std::move(handler_); // dropped outside the lock: its captures may own anything
        handler_ = nullptr;
    }
}

bool QueueTimer::isCancelled() const {
    locks::LockGuard lock(mutex_);
    return cancelled_;
}

void QueueTimer::armTimerAt(Instant deadline) {
    // The weak reference lets a pending event outlive the timer without keeping it alive.
    queue_->asyncAt(deadline, [weak = weak_from_this(), generation = generation_, deadline] {
        if (auto self = weak.lock()) {
            self->fire(generation, deadline);
        }
    });
}

void QueueTimer::fire(std::uint64_t generation, Instant deadline) {
    Task handler;
    {
        locks::LockGuard lock(mutex_);
        if (cancelled_ || generation != generation_) {
            return;
        }
        if (interval_) {
            Instant next = deadline + *interval_;
            const Instant now = queue_->now();
            // With deadline 100, interval 10 and now 135, next goes from 110 to 140, strictly
            // after now.
            if (next <= now) {
                // Events missed while the queue was busy are coalesced into one.
                next += *interval_ * ((now - next) / *interval_ + 1);
            }
            armTimerAt(next);
        }
        handler = handler_;
    }
    // Called without the lock, so the handler may itself cancel or reschedule the timer.
    if (handler) {
        handler();
    }
}

} // namespace quenlith::platform::dispatch
