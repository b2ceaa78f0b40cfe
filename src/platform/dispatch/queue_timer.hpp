#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/locks/checked_mutex.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/locks/thread_safety_annotations.hpp"

namespace quenlith::platform::dispatch {

// A timer built on a queue's delayed work, so it runs on real and virtual time alike: each event is
// queued at its absolute deadline and a repeating timer queues the next one from the previous
// deadline (not from when the handler ran), so it does not drift.
class QueueTimer final : public Timer, public std::enable_shared_from_this<QueueTimer> {
public:
    explicit QueueTimer(std::shared_ptr<Queue> queue);
    ~QueueTimer() override;

    void setEventHandler(Task handler) override;
    void schedule(Duration delay, std::optional<Duration> interval, Duration leeway) override;
    void resume() override;
    void cancel() override;
    bool isCancelled() const override;

private:
    // Queues the timer's next event at `deadline`.
    void armTimerAt(Instant deadline) REQUIRES(mutex_);
    void fire(std::uint64_t generation, Instant deadline);

    std::shared_ptr<Queue> queue_;
    mutable locks::CheckedMutex mutex_;
    Task handler_ GUARDED_BY(mutex_);
    Duration delay_ GUARDED_BY(mutex_){0};
    std::optional<Duration> interval_ GUARDED_BY(mutex_);
    bool scheduled_ GUARDED_BY(mutex_) = false;
    bool resumed_ GUARDED_BY(mutex_) = false;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

} // namespace quenlith::platform::dispatch
