#pragma once

#include <memory>
#include <mutex>

#include "platform/dispatch/dispatch.hpp"

namespace quenlith::platform::dispatch {

class ThreadQueue;

// Dispatch on real threads and the awake-uptime clock (CLOCK_MONOTONIC): each serial queue is one
// thread, the global queue a small pool, the main queue is served by whoever calls `runMain`, and
// signal sources read a signalfd. Worker threads block the termination signals (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT), so only signal sources and the threads that never blocked them see those.
class SystemDispatcher final : public Dispatcher {
public:
    SystemDispatcher();
    ~SystemDispatcher() override;

    Instant now() const override;
    std::shared_ptr<Queue> makeSerialQueue(std::string label, QualityOfService qos) override;
    std::shared_ptr<Queue> globalQueue(QualityOfService qos) override;
    std::shared_ptr<Queue> mainQueue() override;
    std::shared_ptr<Timer> makeTimer(std::shared_ptr<Queue> queue) override;
    std::shared_ptr<Semaphore> makeSemaphore(long initialValue) override;
    std::shared_ptr<SignalSource> makeSignalSource(int signalNumber, std::shared_ptr<Queue> queue,
                                                   Task handler) override;
    int runMain() override;
    void exitMain(int status) override;

private:
    std::mutex mutex_;
    std::shared_ptr<ThreadQueue> global_;
    std::shared_ptr<ThreadQueue> main_;
};

// The process's dispatcher, made on first use. A forked child must make its own SystemDispatcher:
// threads do not survive fork.
std::shared_ptr<Dispatcher> systemDispatcher();

} // namespace quenlith::platform::dispatch
