#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.hpp"

namespace quenlith::platform::dispatch {

// The awake-uptime clock of the system dispatcher, and an instant of it as a steady_clock time point
// (for the waits of the standard library).
Instant monotonicNow();
std::chrono::steady_clock::time_point steadyTimePoint(Instant instant);

// A queue served by `workers` threads of its own (1: serial; more: concurrent), or by a thread that
// calls `serve` (0 workers: the main queue).
class ThreadQueue final : public Queue {
public:
    ThreadQueue(std::string label, QualityOfService qos, int workers);
    ~ThreadQueue() override;

    const std::string& label() const override { return core_->label; }
    QualityOfService qualityOfService() const override { return core_->qos; }
    Instant now() const override { return monotonicNow(); }
    void async(Task task) override;
    void asyncAt(Instant deadline, Task task) override;
    void sync(Task task) override;
    bool isCurrent() const override;

    // Runs the queue's work on the calling thread until `stopServing` is called; answers the status
    // given to it.
    int serve();
    void stopServing(int status);

private:
    struct Core {
        std::string label;
        QualityOfService qos;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> ready;
        std::multimap<Instant, Task> delayed; // equal deadlines keep their queueing order
        bool stopping = false;
        std::optional<int> served;            // the status that ends `serve`
    };
    static void run(const std::shared_ptr<Core>& core, bool serving);

    std::shared_ptr<Core> core_;
    std::vector<std::thread> threads_;
};

} // namespace quenlith::platform::dispatch
