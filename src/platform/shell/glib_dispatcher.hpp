#pragma once

#include <memory>

#include "platform/dispatch/dispatch.hpp"

namespace quenlith::platform::shell {

// Dispatch whose main queue is served by GLib's default main context, so main-queue work, its timers
// and the toolkit share the one main thread. Everything else (serial and global queues, semaphores,
// other signal sources, the watchdog queue) comes from `base`, and so does the clock. Termination signals (SIGHUP, SIGINT,
// SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH) come through GLib's handler instead of a blocked mask: do not
// block them in a process that runs this dispatcher.
class GLibDispatcher final : public dispatch::Dispatcher {
public:
    explicit GLibDispatcher(std::shared_ptr<dispatch::Dispatcher> base);
    ~GLibDispatcher() override;

    dispatch::Instant now() const override;
    std::shared_ptr<dispatch::Queue> makeSerialQueue(std::string label, dispatch::QualityOfService qos) override;
    std::shared_ptr<dispatch::Queue> globalQueue(dispatch::QualityOfService qos) override;
    std::shared_ptr<dispatch::Queue> watchdogQueue() override;
    std::shared_ptr<dispatch::Queue> mainQueue() override;
    std::shared_ptr<dispatch::Timer> makeTimer(std::shared_ptr<dispatch::Queue> queue) override;
    std::shared_ptr<dispatch::Semaphore> makeSemaphore(long initialValue) override;
    std::shared_ptr<dispatch::SignalSource> makeSignalSource(int signalNumber, std::shared_ptr<dispatch::Queue> queue,
                                                             dispatch::Task handler) override;
    // Runs the default main context until `exitMain`; call it on the thread that owns the toolkit.
    int runMain() override;
    void exitMain(int status) override;
    bool endWorkers(dispatch::Instant deadline) override; // the base's workers

    struct State;

private:
    std::shared_ptr<dispatch::Dispatcher> base_;
    std::shared_ptr<State> state_;
    std::shared_ptr<dispatch::Queue> main_;
};

} // namespace quenlith::platform::shell
