#include "platform/dispatch/thread_queue.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace quenlith::platform::dispatch {
namespace {

// The queue whose work the calling thread is running, for `isCurrent` and the sync self-check.
thread_local const void* currentCore = nullptr;

// A new thread starts with its creator's signal mask, so the creator blocks the termination signals
// around the creation: the worker never has a moment in which such a signal could land on it.
class TerminationSignalsBlocked {
public:
    TerminationSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
            sigaddset(&set, s);
        }
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

} // namespace

Instant monotonicNow() {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::steady_clock::time_point steadyTimePoint(Instant instant) {
    using Steady = std::chrono::steady_clock;
    return Steady::time_point(std::chrono::duration_cast<Steady::duration>(instant));
}

ThreadQueue::ThreadQueue(std::string label, QualityOfService qos, int workers) : core_(std::make_shared<Core>()) {
    core_->label = std::move(label);
    core_->qos = qos;
    const TerminationSignalsBlocked blocked;
    for (int i = 0; i < workers; ++i) {
        threads_.emplace_back([core = core_] { run(core, false); });
    }
}

ThreadQueue::~ThreadQueue() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_all();
    for (auto& thread : threads_) {
        // The last reference may be dropped by the queue's own work; that thread ends by itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ThreadQueue::async(Task task) {
    {
        std::lock_guard lock(core_->mutex);
        core_->ready.push_back(std::move(task));
    }
    core_->wake.notify_one();
}

void ThreadQueue::asyncAt(Instant deadline, Task task) {
    {
        std::lock_guard lock(core_->mutex);
        core_->delayed.emplace(deadline, std::move(task));
    }
    // Every waiting worker recomputes its wake-up time.
    core_->wake.notify_all();
}

void ThreadQueue::sync(Task task) {
    if (isCurrent()) {
        std::fprintf(stderr, "dispatch: sync on queue %s from its own work would never return\n",
                     core_->label.c_str());
        std::abort();
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        std::exception_ptr error;
    };
    auto done = std::make_shared<Done>();
    async([done, &task] {
        try {
            task();
        } catch (...) {
            done->error = std::current_exception();
        }
        {
            std::lock_guard lock(done->mutex);
            done->finished = true;
        }
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->finished; });
    if (done->error) {
        std::rethrow_exception(done->error);
    }
}

bool ThreadQueue::isCurrent() const {
    return currentCore == core_.get();
}

int ThreadQueue::serve() {
    run(core_, true);
    std::lock_guard lock(core_->mutex);
    const int status = core_->served.value_or(0);
    core_->served.reset();
    return status;
}

void ThreadQueue::stopServing(int status) {
    {
        std::lock_guard lock(core_->mutex);
        core_->served = status;
    }
    core_->wake.notify_all();
}

void ThreadQueue::run(const std::shared_ptr<Core>& core, bool serving) {
    const void* previous = currentCore;
    std::unique_lock lock(core->mutex);
    for (;;) {
        if (core->stopping || (serving && core->served)) {
            break;
        }
        const Instant now = monotonicNow();
        while (!core->delayed.empty() && core->delayed.begin()->first <= now) {
            core->ready.push_back(std::move(core->delayed.begin()->second));
            core->delayed.erase(core->delayed.begin());
        }
        if (!core->ready.empty()) {
            Task task = std::move(core->ready.front());
            core->ready.pop_front();
            lock.unlock();
            currentCore = core.get();
            task();
            task = nullptr; // captures are released before the lock is taken again
            currentCore = previous;
            lock.lock();
            continue;
        }
        if (core->delayed.empty()) {
            core->wake.wait(lock);
        } else {
            core->wake.wait_until(lock, steadyTimePoint(core->delayed.begin()->first));
        }
    }
}

} // namespace quenlith::platform::dispatch
