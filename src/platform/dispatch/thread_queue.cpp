#include "platform/dispatch/thread_queue.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/locks/checked_mutex.hpp"
#include "platform/dispatch/deadline_thread.hpp"
#include "platform/locks/thread_safety_annotations.hpp"

namespace quenlith::platform::dispatch {

struct ThreadQueue::Core : std::enable_shared_from_this<ThreadQueue::Core> {
    struct Item {
        Task task;
        Instant queuedAt;
    };

    std::string label;
    QualityOfService qos;
    QueueWorkers policy;
    std::shared_ptr<DeadlineThread> deadlines;

    locks::CheckedMutex mutex;
    std::condition_variable_any wake;        // work queued, or the queue stops
    std::condition_variable_any workersGone; // a worker ended
    std::deque<Item> ready GUARDED_BY(mutex);
    std::size_t workers GUARDED_BY(mutex) = 0; // threads of the queue, running or idle
    std::size_t idle GUARDED_BY(mutex) = 0;    // threads not running a task (a serving thread included)
    std::size_t waiting GUARDED_BY(mutex) = 0; // idle threads waiting on `wake`
    std::shared_ptr<ReadinessPort> port GUARDED_BY(mutex); // what idle workers wait on instead, if anything
    std::size_t onPort GUARDED_BY(mutex) = 0;              // idle threads waiting on the port
    bool growthCheckPending GUARDED_BY(mutex) = false;
    bool stopping GUARDED_BY(mutex) = false;
    std::optional<int> served GUARDED_BY(mutex); // the status that ends `serve`

    void enqueue(Task task) EXCLUDES(mutex);
    // Starts workers for queued work that no idle one will take, or looks again after the grace.
    void provideWorkers() REQUIRES(mutex);
    void checkGrowth() EXCLUDES(mutex);
    // When no thread waits on the port and none is idle to do so, one more worker is started for it
    // (at once while fewer than the immediate workers run, else after the grace).
    void providePortWaiter() REQUIRES(mutex);
    // False when no thread could be made.
    bool startWorker(bool permanent) REQUIRES(mutex);
    void work(bool permanent, bool serving) EXCLUDES(mutex);
};

namespace {

// The queue whose work the calling thread is running, for `isCurrent` and the sync self-check.
thread_local const void* currentCore = nullptr;

// A thread that cannot be made now is tried again after this long (only while none serves the queue).
constexpr Duration kThreadRetry = std::chrono::milliseconds(100);

// Idle workers kept waiting on a readiness port; more than these end as soon as they are idle.
constexpr std::size_t kPortSpares = 2;

} // namespace

Instant monotonicNow() {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::steady_clock::time_point steadyTimePoint(Instant instant) {
    using Steady = std::chrono::steady_clock;
    return Steady::time_point(std::chrono::duration_cast<Steady::duration>(instant));
}

TerminationSignalsBlocked::TerminationSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        sigaddset(&set, s);
    }
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void ThreadQueue::Core::enqueue(Task task) {
    std::shared_ptr<ReadinessPort> waiter;
    {
        locks::LockGuard lock(mutex);
        if (stopping) {
            return; // dropped below, outside the lock
        }
        ready.push_back(Item{std::move(task), monotonicNow()});
        provideWorkers();
        // Idle workers wait on the port: one of them leaves its wait for it.
        if (waiting == 0 && onPort > 0) {
            waiter = port;
        }
    }
    if (waiter) {
        waiter->interrupt();
    } else {
        wake.notify_one();
    }
}

void ThreadQueue::Core::providePortWaiter() {
    if (!port || onPort > 0 || stopping) {
        return;
    }
    if (waiting > 0) {
        wake.notify_one(); // it goes to the port, or takes queued work and then looks again
        return;
    }
    if (idle > 0) {
        return; // a thread between tasks comes round to the port
    }
    if (workers < std::min(policy.immediate, policy.maximum)) {
        (void)startWorker(false);
    } else if (workers < policy.maximum && !growthCheckPending) {
        growthCheckPending = true;
        deadlines->at(monotonicNow() + policy.grace, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->checkGrowth();
            }
        });
    }
}

void ThreadQueue::Core::provideWorkers() {
    // Each idle thread takes one item when it wakes; the rest wait for a new worker: one at once while
    // the queue has fewer than its immediate workers, else one after the grace if still nobody is free.
    while (ready.size() > idle && workers < std::min(policy.immediate, policy.maximum)) {
        if (!startWorker(false)) {
            break;
        }
    }
    if (ready.size() > idle && workers < policy.maximum && !growthCheckPending) {
        growthCheckPending = true;
        const Duration wait = workers == 0 ? std::max(policy.grace, kThreadRetry) : policy.grace;
        deadlines->at(monotonicNow() + wait, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->checkGrowth();
            }
        });
    }
}

void ThreadQueue::Core::checkGrowth() {
    locks::LockGuard lock(mutex);
    growthCheckPending = false;
    if (stopping) {
        return;
    }
    // The idle threads take the oldest items; every other item that has waited past the grace gets a
    // worker of its own.
    const Instant waitedSince = monotonicNow() - policy.grace;
    std::size_t old = 0;
    for (const auto& item : ready) {
        if (item.queuedAt > waitedSince) {
            break; // queued in order: the rest are younger
        }
        ++old;
    }
    for (std::size_t n = old > idle ? old - idle : 0; n > 0 && workers < policy.maximum; --n) {
        if (!startWorker(false)) {
            break;
        }
    }
    // Readiness nobody waits for, every worker busy past the grace: one more worker waits for it.
    if (port && onPort == 0 && idle == 0 && workers < policy.maximum) {
        (void)startWorker(false);
    }
    provideWorkers();
}

bool ThreadQueue::Core::startWorker(bool permanent) {
    const TerminationSignalsBlocked blocked;
    try {
        std::thread([core = shared_from_this(), permanent] { core->work(permanent, false); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ++workers;
    ++idle; // it takes work as soon as it runs
    return true;
}

void ThreadQueue::Core::work(bool permanent, bool serving) {
    const void* previous = currentCore;
    bool retired = false;
    bool lastOnPort = false; // timed out as the only waiter on the port: waits on without a timeout
    locks::UniqueLock lock(mutex);
    // This thread is counted idle (by whoever started it, or by `serve`) whenever it runs no task.
    for (;;) {
        if (stopping || (serving && served)) {
            break;
        }
        Task task;
        if (!ready.empty()) {
            task = std::move(ready.front().task);
            ready.pop_front();
        } else if (port && !serving && !permanent && onPort >= kPortSpares) {
            // Enough idle workers wait on the port already (one for the next readiness, one for the
            // readiness after it while the first runs a slow handler): this one, left over from a
            // burst, ends now rather than after the idle retirement. Every thread of a process is one
            // more that a peer checking it reads on each message.
            break;
        } else if (port && !serving) {
            // Waits for readiness itself, and runs what it brings on this thread.
            const bool mayRetire = !permanent && policy.idleRetirement > Duration(0) && !lastOnPort;
            const auto waitOn = port;
            ++onPort;
            lock.unlock();
            bool timedOut = false;
            task = waitOn->awaitReady(mayRetire ? std::optional(policy.idleRetirement) : std::nullopt, timedOut);
            lock.lock();
            --onPort;
            if (!task) {
                // Nothing for long enough: the pool shrinks, but one worker always stays on the port.
                if (timedOut && onPort > 0 && ready.empty() && !stopping) {
                    retired = true;
                    break;
                }
                // The one that stays wakes no more until something comes: an idle port costs nothing.
                lastOnPort = lastOnPort || timedOut;
                continue; // woken (queued work, or the queue stops), or nothing for this queue
            }
        }
        if (task) {
            lastOnPort = false;
            --idle;
            // While this runs, readiness needs another idle worker on the port: this task may take long.
            providePortWaiter();
            lock.unlock();
            currentCore = this;
            task();
            task = nullptr; // captures are released before the lock is taken again
            currentCore = previous;
            lock.lock();
            ++idle;
            continue;
        }
        const auto due = [this, serving]() REQUIRES(mutex) { return !ready.empty() || stopping || (port && !serving); };
        ++waiting;
        if (permanent || serving || policy.idleRetirement <= Duration(0)) {
            wake.wait(lock);
        } else if (!wake.wait_for(lock, policy.idleRetirement, due)) {
            --waiting;
            retired = true;
            break; // nothing to do for long enough: the queue shrinks
        }
        --waiting;
    }
    --idle;
    if (!serving) {
        --workers;
        workersGone.notify_all();
    }
    lock.unlock();
    if (retired) {
        // The pool shrinks after a burst: what the burst's threads left free in the allocator's
        // per-thread arenas goes back to the system instead of staying with the process for good.
        ::malloc_trim(0);
    }
}

ThreadQueue::ThreadQueue(std::string label, QualityOfService qos, QueueWorkers workers,
                         std::shared_ptr<DeadlineThread> deadlines)
    : core_(std::make_shared<Core>()) {
    core_->label = std::move(label);
    core_->qos = qos;
    core_->policy = workers;
    core_->deadlines = std::move(deadlines);
    locks::LockGuard lock(core_->mutex);
    for (std::size_t i = 0; i < workers.permanent; ++i) {
        if (!core_->startWorker(true)) {
            std::fprintf(stderr, "dispatch: no thread for queue %s\n", core_->label.c_str());
            std::abort();
        }
    }
}

ThreadQueue::~ThreadQueue() {
    stopTakingWork();
    // The last reference may be dropped by the queue's own work; that thread ends by itself.
    locks::UniqueLock lock(core_->mutex);
    const std::size_t self = currentCore == core_.get() ? 1 : 0;
    core_->workersGone.wait(lock, [&]() REQUIRES(core_->mutex) { return core_->workers <= self; });
}

void ThreadQueue::stopTakingWork() {
    std::deque<Core::Item> dropped;
    {
        locks::LockGuard lock(core_->mutex);
        core_->stopping = true;
        core_->wake.notify_all();
        if (core_->port) {
            core_->port->release();
        }
        dropped.swap(core_->ready);
    }
    // `dropped` goes here, outside the lock: its captures may own anything.
}

bool ThreadQueue::awaitWorkersGone(Instant deadline) {
    locks::UniqueLock lock(core_->mutex);
    const std::size_t self = currentCore == core_.get() ? 1 : 0;
    return core_->workersGone.wait_until(lock, steadyTimePoint(deadline),
                                         [&]() REQUIRES(core_->mutex) { return core_->workers <= self; });
}

const std::string& ThreadQueue::label() const { return core_->label; }

QualityOfService ThreadQueue::qualityOfService() const { return core_->qos; }

void ThreadQueue::async(Task task) { core_->enqueue(std::move(task)); }

void ThreadQueue::asyncAt(Instant deadline, Task task) {
    if (deadline <= monotonicNow()) {
        async(std::move(task));
        return;
    }
    core_->deadlines->at(deadline, [weak = std::weak_ptr<Core>(core_), task = std::move(task)]() mutable {
        if (const auto core = weak.lock()) {
            core->enqueue(std::move(task));
        }
    });
}

void ThreadQueue::sync(Task task) {
    if (isCurrent()) {
        std::fprintf(stderr, "dispatch: sync on queue %s from its own work would never return\n",
                     core_->label.c_str());
        std::abort();
    }
    struct Done {
        locks::CheckedMutex mutex;
        std::condition_variable_any cv;
        bool finished GUARDED_BY(mutex) = false;
        std::exception_ptr error GUARDED_BY(mutex);
    };
    auto done = std::make_shared<Done>();
    async([done, &task] {
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        {
            locks::LockGuard lock(done->mutex);
            done->error = std::move(error);
            done->finished = true;
        }
        done->cv.notify_all();
    });
    locks::UniqueLock lock(done->mutex);
    done->cv.wait(lock, [&]() REQUIRES(done->mutex) { return done->finished; });
    if (done->error) {
        std::rethrow_exception(done->error);
    }
}

bool ThreadQueue::isCurrent() const { return currentCore == core_.get(); }

int ThreadQueue::serve() {
    {
        locks::LockGuard lock(core_->mutex);
        ++core_->idle; // the serving thread takes work like a worker
    }
    core_->work(false, true);
    locks::LockGuard lock(core_->mutex);
    const int status = core_->served.value_or(0);
    core_->served.reset();
    return status;
}

void ThreadQueue::stopServing(int status) {
    {
        locks::LockGuard lock(core_->mutex);
        core_->served = status;
    }
    core_->wake.notify_all();
}

void ThreadQueue::serveReadiness(std::shared_ptr<ReadinessPort> port) {
    std::shared_ptr<ReadinessPort> previous;
    {
        locks::LockGuard lock(core_->mutex);
        previous = std::exchange(core_->port, std::move(port));
        core_->wake.notify_all(); // idle workers go to the port
        core_->providePortWaiter();
    }
    if (previous) {
        previous->release();
    }
}

void ThreadQueue::stopServingReadiness(const ReadinessPort* port) {
    std::shared_ptr<ReadinessPort> previous;
    {
        locks::LockGuard lock(core_->mutex);
        if (core_->port.get() != port) {
            return;
        }
        previous = std::move(core_->port);
        core_->port = nullptr;
    }
    previous->release(); // the workers waiting there leave it and let go of it
}

std::size_t ThreadQueue::workerCount() const {
    locks::LockGuard lock(core_->mutex);
    return core_->workers;
}

} // namespace quenlith::platform::dispatch
