/*
 * Runs queued work on virtual time: one mutex-guarded state holds a list of ready items, a map of
 * delayed ones keyed by deadline, and the current instant. Queues put items in under that lock; no
 * thread is started here. Whoever calls a driving method (the main loop, an advance, a sync, a
 * semaphore wait) takes items off and runs them on its own thread with the lock released. Time
 * moves in jumps, and each jump turns due items into ready ones. Queues and semaphores hold the
 * state weakly, so they may outlive the dispatcher.
 */
#include "platform/dispatch/virtual_dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/dispatch/queue_timer.hpp"

namespace quenlith::platform::dispatch {
namespace {

class VirtualQueue;

// Queues whose work the calling thread is running, innermost first: each run links itself in from its
// own stack frame, so the thread's list needs no destructor when the thread ends.
struct RunningQueue {
    const Queue* queue;
    const RunningQueue* outer;
};
// Each thread has its own list, so isCurrent reads it without a lock. When a task on queue A syncs
// onto queue B, the list reads B, then A, and both count as current.
thread_local const RunningQueue* runningHere = nullptr;

// Owns its queue, so a queue whose last outside handle is gone still gets its pending work run.
// The queue points back to the state weakly, which keeps this from becoming a cycle.
struct Item {
    std::shared_ptr<VirtualQueue> queue;
    Task task;
};

// The state keeps only a weak pointer to it, so a source that its holder lets go gets no more
// signals. Cancelling stops later deliveries but does not withdraw a handler already queued.
class VirtualSignal final : public SignalSource {
public:
    VirtualSignal(int number, std::shared_ptr<Queue> queue, Task handler)
        : number(number), queue(std::move(queue)), handler(std::move(handler)) {}
    void cancel() override { cancelled = true; }

    const int number;
    const std::shared_ptr<Queue> queue;
    const Task handler;
    std::atomic<bool> cancelled{false};
};

} // namespace

struct VirtualDispatcher::State {
    mutable locks::CheckedMutex mutex;
    std::condition_variable_any changed;
    Instant now GUARDED_BY(mutex){0};
    std::shared_ptr<clock::FakeClock> clock GUARDED_BY(mutex);
    std::deque<Item> ready GUARDED_BY(mutex);
    std::multimap<Instant, Item> delayed GUARDED_BY(mutex); // equal deadlines keep their queueing order
    std::vector<std::weak_ptr<VirtualSignal>> signals GUARDED_BY(mutex);
    std::shared_ptr<VirtualQueue> global GUARDED_BY(mutex);
    std::shared_ptr<VirtualQueue> watchdog GUARDED_BY(mutex);
    std::shared_ptr<VirtualQueue> main GUARDED_BY(mutex);
    std::optional<int> exitStatus GUARDED_BY(mutex);

    // Moves time forward to `to` (never back), the fake clock with it, and readies what is due.
    void moveTime(Instant to) REQUIRES(mutex);
    // Runs the first ready task whose queue is free; false when there is none.
    bool runOne() REQUIRES(mutex);
    // Runs `item` (already taken off the ready list) with its queue marked busy. The lock is let go
    // while the task runs and held again when it returns (or throws).
    void runItem(Item item) REQUIRES(mutex);
};

namespace {

class VirtualQueue final : public Queue, public std::enable_shared_from_this<VirtualQueue> {
public:
    VirtualQueue(std::weak_ptr<VirtualDispatcher::State> state, std::string label, QualityOfService qos,
                 bool concurrent)
        : state_(std::move(state)), label_(std::move(label)), qos_(qos), concurrent_(concurrent) {}

    const std::string& label() const override { return label_; }
    QualityOfService qualityOfService() const override { return qos_; }

    Instant now() const override {
        auto state = state_.lock();
        if (!state) {
            return Instant(0);
        }
        locks::LockGuard lock(state->mutex);
        return state->now;
    }

    void async(Task task) override { asyncAt(Instant::min(), std::move(task)); }

    void asyncAt(Instant deadline, Task task) override {
        auto state = state_.lock();
        if (!state) {
            return; // the dispatcher is gone: nothing will ever run again
        }
        {
            locks::LockGuard lock(state->mutex);
            Item item{shared_from_this(), std::move(task)};
            if (deadline <= state->now) {
                state->ready.push_back(std::move(item));
            } else {
                state->delayed.emplace(deadline, std::move(item));
            }
        }
        state->changed.notify_all();
    }

    void sync(Task task) override {
        if (isCurrent()) {
            std::fprintf(stderr, "dispatch: sync on queue %s from its own work would never return\n", label_.c_str());
            std::abort();
        }
        auto state = state_.lock();
        if (!state) {
            throw std::logic_error("dispatch: sync on a queue whose dispatcher is gone");
        }
        locks::UniqueLock lock(state->mutex);
        for (;;) {
            if (!isFree()) {
                state->changed.wait(lock);
                continue;
            }
            if (!concurrent_) {
                // Work queued before this call runs first, as on a real serial queue.
                auto earlier = std::find_if(state->ready.begin(), state->ready.end(),
                                            [this](const Item& item) { return item.queue.get() == this; });
                // With A1, B1, A2 ready, a sync on A runs A1, then A2, then its own task, and
                // leaves B1. The search starts over each time because runItem lets the lock go and
                // others may change the list meanwhile.
                if (earlier != state->ready.end()) {
                    Item item = std::move(*earlier);
                    state->ready.erase(earlier);
                    state->runItem(std::move(item));
                    continue;
                }
            }
            state->runItem(Item{shared_from_this(), std::move(task)});
            return;
        }
    }

    bool isCurrent() const override {
        for (const RunningQueue* running = runningHere; running != nullptr; running = running->outer) {
            if (running->queue == this) {
                return true;
            }
        }
        return false;
    }

    // Under the dispatcher's lock.
    bool isFree() const { return concurrent_ || running_ == 0; }
    // Changed only by runItem, under the lock. At most 1 on a serial queue; a concurrent one can
    // go higher, even on one thread, when a task waits on a semaphore and that wait runs another.
    int running_ = 0;

private:
    std::weak_ptr<VirtualDispatcher::State> state_;
    std::string label_;
    QualityOfService qos_;
    bool concurrent_;
};

// Its count sits under the dispatcher's lock, not one of its own, so a signal cannot slip in
// between a waiter's check of the count and its sleep.
class VirtualSemaphore final : public Semaphore {
public:
    VirtualSemaphore(std::weak_ptr<VirtualDispatcher::State> state, long value)
        : state_(std::move(state)), value_(value) {}

    void signal() override {
        auto state = state_.lock();
        if (!state) {
            return;
        }
        {
            locks::LockGuard lock(state->mutex);
            ++value_;
        }
        state->changed.notify_all();
    }

    // From time 10 with deadline 50, count 0 and one item due at 30: time moves to 30 and the item
    // runs. If it signals, the answer is true at 30; otherwise time moves to 50 and the answer is
    // false.
    bool wait(std::optional<Instant> deadline) override {
        auto state = state_.lock();
        if (!state) {
            return false;
        }
        locks::UniqueLock lock(state->mutex);
        for (;;) {
            if (value_ > 0) {
                --value_;
                return true;
            }
            if (deadline && state->now >= *deadline) {
                return false;
            }
            if (state->runOne()) {
                continue;
            }
            if (!state->ready.empty()) {
                // Ready work waits for a queue that another thread is running.
                state->changed.wait(lock);
                continue;
            }
            if (!state->delayed.empty() && (!deadline || state->delayed.begin()->first <= *deadline)) {
                state->moveTime(state->delayed.begin()->first);
                continue;
            }
            if (deadline) {
                state->moveTime(*deadline);
                continue;
            }
            state->changed.wait(lock); // only another thread can signal now
        }
    }

private:
    std::weak_ptr<VirtualDispatcher::State> state_;
    long value_; // under the dispatcher's lock
};

} // namespace

void VirtualDispatcher::State::moveTime(Instant to) {
    mutex.expectHeld();
    if (to > now) {
        // The fake clock is moved by the difference, not set to `to`, so it keeps whatever
        // distance it had from virtual time.
        const Duration delta = to - now;
        now = to;
        if (clock) {
            clock->advance(delta);
        }
    }
    while (!delayed.empty() && delayed.begin()->first <= now) {
        ready.push_back(std::move(delayed.begin()->second));
        delayed.erase(delayed.begin());
    }
}

// Skips items of busy serial queues without reordering them: with A2, A3, B1 ready while A runs,
// B1 goes first, and A2 still precedes A3 later.
bool VirtualDispatcher::State::runOne() {
    auto it = std::find_if(ready.begin(), ready.end(), [](const Item& item) { return item.queue->isFree(); });
    if (it == ready.end()) {
        return false;
    }
    // Taken off before it runs: runItem releases the lock, and another thread could otherwise
    // start the same item or invalidate the iterator.
    Item item = std::move(*it);
    ready.erase(it);
    runItem(std::move(item));
    return true;
}

// The item comes by value so that its queue pointer lives until the end, as `queue` is still used
// after the task returns.
void VirtualDispatcher::State::runItem(Item item) {
    VirtualQueue& queue = *item.queue;
    ++queue.running_;
    // A destructor does this so that a throwing task also frees the queue and gets the lock back.
    // Unlinking needs no lock, being the thread's own list; the count does.
    struct Restore {
        locks::CheckedMutex& mutex;
        VirtualQueue& queue;
        std::condition_variable_any& changed;
        ~Restore() {
            runningHere = runningHere->outer;
            mutex.lock();
            --queue.running_;
            changed.notify_all();
        }
    };
    {
        const RunningQueue running{&queue, runningHere};
        runningHere = &running;
        mutex.unlock();
        Restore restore{mutex, queue, changed};
        // Declared after `restore`, so destroyed before it: even when the task throws, its
        // captures go without the lock, and their destructors may use the dispatcher.
        Task task = std::move(item.task);
        task();
        task = nullptr; // captures go before the lock is taken again
    }
    mutex.expectHeld(); // taken again by `restore`, which the analysis does not follow
}

VirtualDispatcher::VirtualDispatcher(std::shared_ptr<clock::FakeClock> clock, Instant start)
    : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
    state_->now = start;
}

VirtualDispatcher::~VirtualDispatcher() {
    // These locals take over the contents and are destroyed before `state_`: a capture whose
    // destructor queues more work still finds the state, and its lock free.
    std::deque<Item> ready;
    std::multimap<Instant, Item> delayed;
    std::shared_ptr<VirtualQueue> global;
    std::shared_ptr<VirtualQueue> watchdog;
    std::shared_ptr<VirtualQueue> main;
    {
        locks::LockGuard lock(state_->mutex);
        ready.swap(state_->ready);
        delayed.swap(state_->delayed);
        global.swap(state_->global);
        watchdog.swap(state_->watchdog);
        main.swap(state_->main);
        state_->signals.clear();
    }
    // The dropped tasks' captures are released here, outside the lock.
}

Instant VirtualDispatcher::now() const {
    locks::LockGuard lock(state_->mutex);
    return state_->now;
}

std::shared_ptr<Queue> VirtualDispatcher::makeSerialQueue(std::string label, QualityOfService qos) {
    return std::make_shared<VirtualQueue>(state_, std::move(label), qos, false);
}

// One queue serves every quality of service; it reports the one given in the first call.
std::shared_ptr<Queue> VirtualDispatcher::globalQueue(QualityOfService qos) {
    locks::LockGuard lock(state_->mutex);
    if (!state_->global) {
        state_->global = std::make_shared<VirtualQueue>(state_, "global", qos, true);
    }
    return state_->global;
}

std::shared_ptr<Queue> VirtualDispatcher::watchdogQueue() {
    locks::LockGuard lock(state_->mutex);
    if (!state_->watchdog) {
        state_->watchdog =
            std::make_shared<VirtualQueue>(state_, "watchdog", QualityOfService::userInteractive, true);
    }
    return state_->watchdog;
}

std::shared_ptr<Queue> VirtualDispatcher::mainQueue() {
    locks::LockGuard lock(state_->mutex);
    if (!state_->main) {
        state_->main = std::make_shared<VirtualQueue>(state_, "main", QualityOfService::userInteractive, false);
    }
    return state_->main;
}

std::shared_ptr<Timer> VirtualDispatcher::makeTimer(std::shared_ptr<Queue> queue) {
    return std::make_shared<QueueTimer>(std::move(queue));
}

std::shared_ptr<Semaphore> VirtualDispatcher::makeSemaphore(long initialValue) {
    return std::make_shared<VirtualSemaphore>(state_, initialValue);
}

std::shared_ptr<SignalSource> VirtualDispatcher::makeSignalSource(int signalNumber, std::shared_ptr<Queue> queue,
                                                                  Task handler) {
    auto source = std::make_shared<VirtualSignal>(signalNumber, std::move(queue), std::move(handler));
    locks::LockGuard lock(state_->mutex);
    state_->signals.push_back(source);
    return source;
}

int VirtualDispatcher::runMain() {
    locks::UniqueLock lock(state_->mutex);
    for (;;) {
        // Looked at before each task: if the first of two ready tasks calls exitMain(3), this
        // returns 3 and the second stays queued. Clearing the status lets the loop be run again.
        if (state_->exitStatus) {
            const int status = *state_->exitStatus;
            state_->exitStatus.reset();
            return status;
        }
        if (state_->runOne()) {
            continue;
        }
        // Only items of busy queues are left. Work still remains, so neither a jump in time nor
        // giving up fits: the loop sleeps until a queue is freed.
        if (!state_->ready.empty()) {
            state_->changed.wait(lock);
            continue;
        }
        if (!state_->delayed.empty()) {
            state_->moveTime(state_->delayed.begin()->first);
            continue;
        }
        throw std::logic_error("dispatch: the virtual main loop has no work left and was never told to exit");
    }
}

void VirtualDispatcher::exitMain(int status) {
    {
        locks::LockGuard lock(state_->mutex);
        state_->exitStatus = status;
    }
    state_->changed.notify_all();
}

// Does not wait for busy queues: their items stay ready. Tasks run inside another task's sync or
// semaphore wait are not counted, and a task that keeps queueing itself for now keeps this from
// returning.
std::size_t VirtualDispatcher::runUntilIdle() {
    locks::UniqueLock lock(state_->mutex);
    std::size_t count = 0;
    while (state_->runOne()) {
        ++count;
    }
    return count;
}

void VirtualDispatcher::advance(Duration duration) {
    Instant target;
    {
        locks::LockGuard lock(state_->mutex);
        // Fixed once: from 0 by 10 with work due at 3 and 7, time stops at 3, 7 and 10. Work that
        // the task at 3 schedules for 5 gets its own stop.
        target = state_->now + duration;
    }
    for (;;) {
        runUntilIdle();
        locks::UniqueLock lock(state_->mutex);
        if (!state_->delayed.empty() && state_->delayed.begin()->first <= target) {
            state_->moveTime(state_->delayed.begin()->first);
            continue;
        }
        state_->moveTime(target);
        lock.unlock();
        runUntilIdle();
        return;
    }
}

// False tells only that nothing was delayed; tasks that were ready have run all the same. Items
// sharing the earliest deadline are readied together.
bool VirtualDispatcher::advanceToNextEvent() {
    runUntilIdle();
    {
        locks::UniqueLock lock(state_->mutex);
        if (state_->delayed.empty()) {
            return false;
        }
        state_->moveTime(state_->delayed.begin()->first);
    }
    runUntilIdle();
    return true;
}

std::optional<Instant> VirtualDispatcher::nextDeadline() const {
    locks::LockGuard lock(state_->mutex);
    if (state_->delayed.empty()) {
        return std::nullopt;
    }
    return state_->delayed.begin()->first;
}

std::size_t VirtualDispatcher::pendingCount() const {
    locks::LockGuard lock(state_->mutex);
    return state_->ready.size() + state_->delayed.size();
}

void VirtualDispatcher::raiseSignal(int signalNumber) {
    // Strong pointers gathered under the lock keep the sources alive while their handlers are
    // queued after its release, as async takes the same lock.
    std::vector<std::shared_ptr<VirtualSignal>> targets;
    {
        locks::LockGuard lock(state_->mutex);
        std::erase_if(state_->signals, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : state_->signals) {
            if (auto source = weak.lock(); source && !source->cancelled && source->number == signalNumber) {
                targets.push_back(std::move(source));
            }
        }
    }
    for (const auto& source : targets) {
        source->queue->async(source->handler);
    }
}

} // namespace quenlith::platform::dispatch
