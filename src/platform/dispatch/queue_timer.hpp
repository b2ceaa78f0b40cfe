#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/checked_mutex.hpp"
#include "platform/dispatch/dispatch.hpp"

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
    void armLocked(Instant deadline);
    void fire(std::uint64_t generation, Instant deadline);

    std::shared_ptr<Queue> queue_;
    mutable CheckedMutex mutex_;
    Task handler_;
    Duration delay_{0};
    std::optional<Duration> interval_;
    bool scheduled_ = false;
    bool resumed_ = false;
    bool cancelled_ = false;
    std::uint64_t generation_ = 0;
};

} // namespace quenlith::platform::dispatch
