/*
 * Runs one thread that sleeps until the earliest deadline and then calls the hand-overs that are
 * due. Owner and thread share the Core, whose mutex guards the schedule and the stop flag.
 */
#include "platform/dispatch/deadline_thread.hpp"

#include <vector>

#include "platform/dispatch/thread_queue.hpp"

namespace quenlith::platform::dispatch {

DeadlineThread::DeadlineThread() : core_(std::make_shared<Core>()) {
    // A new thread inherits its creator's signal mask, so this guard must exist before the thread
    // starts.
    const TerminationSignalsBlocked blocked;
    thread_ = std::thread([core = core_] { run(core); });
}

DeadlineThread::~DeadlineThread() {
    std::multimap<Instant, HandOver> dropped;
    {
        locks::LockGuard lock(core_->mutex);
        core_->stopping = true;
        dropped.swap(core_->due);
    }
    core_->changed.notify_all();
    // A thread cannot join itself. The detached thread keeps the Core alive through its own
    // reference, finishes its current batch and then sees the stop flag.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
    // `dropped` goes here, outside the lock: its captures may own anything.
}

void DeadlineThread::at(Instant deadline, HandOver handOver) {
    {
        locks::LockGuard lock(core_->mutex);
        if (core_->stopping) {
            return;
        }
        core_->due.emplace(deadline, std::move(handOver));
    }
    // The new deadline may be earlier than the one being waited for, so the thread must look
    // again.
    core_->changed.notify_all();
}

void DeadlineThread::run(const std::shared_ptr<Core>& core) {
    locks::UniqueLock lock(core->mutex);
    while (!core->stopping) {
        if (core->due.empty()) {
            core->changed.wait(lock);
            continue;
        }
        const Instant first = core->due.begin()->first;
        if (first > monotonicNow()) {
            // The wait can end early, so the loop reads the first deadline afresh.
            core->changed.wait_until(lock, steadyTimePoint(first));
            continue;
        }
        std::vector<HandOver> handOvers;
        const Instant now = monotonicNow();
        while (!core->due.empty() && core->due.begin()->first <= now) {
            handOvers.push_back(std::move(core->due.begin()->second));
            core->due.erase(core->due.begin());
        }
        // A hand-over may call at(), which takes this same mutex.
        lock.unlock();
        for (auto& handOver : handOvers) {
            handOver();
            handOver = nullptr; // captures go before the lock is taken again
        }
        handOvers.clear();
        lock.lock();
    }
}

} // namespace quenlith::platform::dispatch
