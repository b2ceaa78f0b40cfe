/*
 * Wraps a dispatcher and hands nearly every call straight to it; just the semaphores it makes are
 * different, as they count each wait before passing it on. The count sits in one shared record
 * that the dispatcher and its semaphores own together. A test gives this dispatcher to the code it
 * runs, then calls waitsBegun to block until enough waits have started. The count only grows, so
 * `count` is a total since construction, not since the last call.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dispatch/dispatch.hpp"

namespace quenlith::native_host::testing {

// Another dispatcher's work, with every wait on one of its semaphores counted as it begins: a test
// learns that a thread is blocked waiting (for a socket to appear, say) instead of guessing how long
// it takes to get there.
class WaitsSeenDispatcher final : public platform::dispatch::Dispatcher {
public:
    explicit WaitsSeenDispatcher(std::shared_ptr<platform::dispatch::Dispatcher> inner) : inner_(std::move(inner)) {}

    // True once `count` semaphore waits have begun (at most `limit` later).
    bool waitsBegun(int count, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock guard(seen_->mutex);
        // The predicate is checked before sleeping, so waits that began before this call count and
        // return at once. False means the limit passed first.
        return seen_->changed.wait_for(guard, limit, [&] { return seen_->waits >= count; });
    }

    platform::dispatch::Instant now() const override { return inner_->now(); }
    std::shared_ptr<platform::dispatch::Queue> makeSerialQueue(std::string label,
                                                               platform::dispatch::QualityOfService qos) override {
        return inner_->makeSerialQueue(std::move(label), qos);
    }
    std::shared_ptr<platform::dispatch::Queue> globalQueue(platform::dispatch::QualityOfService qos) override {
        return inner_->globalQueue(qos);
    }
    std::shared_ptr<platform::dispatch::Queue> watchdogQueue() override { return inner_->watchdogQueue(); }
    std::shared_ptr<platform::dispatch::Queue> mainQueue() override { return inner_->mainQueue(); }
    std::shared_ptr<platform::dispatch::Timer> makeTimer(std::shared_ptr<platform::dispatch::Queue> queue) override {
        return inner_->makeTimer(std::move(queue));
    }
    std::shared_ptr<platform::dispatch::Semaphore> makeSemaphore(long initialValue) override {
        // Only semaphores made here are counted; one the inner dispatcher makes for its own use
        // goes unseen.
        return std::make_shared<SeenSemaphore>(inner_->makeSemaphore(initialValue), seen_);
    }
    std::shared_ptr<platform::dispatch::SignalSource> makeSignalSource(int signalNumber,
                                                                       std::shared_ptr<platform::dispatch::Queue> queue,
                                                                       platform::dispatch::Task handler) override {
        return inner_->makeSignalSource(signalNumber, std::move(queue), std::move(handler));
    }
    int runMain() override { return inner_->runMain(); }
    void exitMain(int status) override { inner_->exitMain(status); }

private:
    // Held by shared_ptr, so a semaphore that outlives the dispatcher still has a mutex to lock.
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        int waits = 0;
    };
    class SeenSemaphore final : public platform::dispatch::Semaphore {
    public:
        SeenSemaphore(std::shared_ptr<platform::dispatch::Semaphore> inner, std::shared_ptr<Seen> seen)
            : inner_(std::move(inner)), seen_(std::move(seen)) {}
        void signal() override { inner_->signal(); }
        bool wait(std::optional<platform::dispatch::Instant> deadline) override {
            {
                // The lock covers the increment alone. Held across the inner wait, it would keep
                // waitsBegun and every other wait stuck until this one ended.
                std::lock_guard guard(seen_->mutex);
                ++seen_->waits;
            }
            seen_->changed.notify_all();
            // The count is already up here, so a test may wake just before this thread blocks. A
            // wait that returns at once has been counted too.
            return inner_->wait(deadline);
        }

    private:
        std::shared_ptr<platform::dispatch::Semaphore> inner_;
        std::shared_ptr<Seen> seen_;
    };

    std::shared_ptr<platform::dispatch::Dispatcher> inner_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

} // namespace quenlith::native_host::testing
