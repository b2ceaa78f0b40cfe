#include "platform/dispatch/system_dispatcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <algorithm>

#include "platform/dispatch/deadline_thread.hpp"
#include "platform/dispatch/queue_timer.hpp"
#include "platform/dispatch/thread_queue.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::dispatch {
namespace {

class MonotonicSemaphore final : public Semaphore {
public:
    explicit MonotonicSemaphore(long value) : value_(value) {}

    void signal() override {
        // Notified under the lock: a waiter that wakes may destroy the semaphore at once.
        locks::LockGuard lock(mutex_);
        ++value_;
        cv_.notify_one();
    }

    bool wait(std::optional<Instant> deadline) override {
        locks::UniqueLock lock(mutex_);
        const auto available = [this]() REQUIRES(mutex_) { return value_ > 0; };
        if (deadline) {
            if (!cv_.wait_until(lock, steadyTimePoint(*deadline), available)) {
                return false;
            }
        } else {
            cv_.wait(lock, available);
        }
        --value_;
        return true;
    }

private:
    locks::CheckedMutex mutex_;
    std::condition_variable_any cv_;
    long value_ GUARDED_BY(mutex_);
};

// Reads the signal through a signalfd on a thread of its own and queues the handler for each arrival.
class SignalFdSource final : public SignalSource {
public:
    SignalFdSource(int signalNumber, std::shared_ptr<Queue> queue, Task handler)
        : queue_(std::move(queue)), handler_(std::move(handler)) {
        blockSignal(signalNumber);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signalNumber);
        signalFD_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFD_ < 0) {
            throw std::system_error(errno, std::generic_category(), "signalfd");
        }
        stopFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFD_ < 0) {
            const int error = errno;
            close(signalFD_);
            throw std::system_error(error, std::generic_category(), "eventfd");
        }
        thread_ = std::thread([this] { watch(); });
    }

    ~SignalFdSource() override {
        cancel();
        close(signalFD_);
        close(stopFD_);
    }

    void cancel() override {
        cancelled_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(stopFD_, &one, sizeof one);
        locks::LockGuard lock(joinMutex_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void watch() {
        pollfd fds[2] = {{signalFD_, POLLIN, 0}, {stopFD_, POLLIN, 0}};
        while (!cancelled_) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0 || cancelled_) {
                return;
            }
            signalfd_siginfo info;
            while (read(signalFD_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (!cancelled_) {
                    queue_->async(handler_);
                }
            }
        }
    }

    std::shared_ptr<Queue> queue_;
    Task handler_;
    int signalFD_ = -1;
    int stopFD_ = -1;
    std::atomic<bool> cancelled_{false};
    locks::CheckedMutex joinMutex_;
    std::thread thread_ GUARDED_BY(joinMutex_);
};

} // namespace

void blockSignal(int signalNumber) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::size_t SystemDispatcher::defaultImmediateWorkers() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

SystemDispatcher::SystemDispatcher() : SystemDispatcher(Options{}) {}

SystemDispatcher::SystemDispatcher(Options options)
    : options_(options), deadlines_(std::make_shared<DeadlineThread>()) {}

SystemDispatcher::~SystemDispatcher() = default;

Instant SystemDispatcher::now() const {
    return monotonicNow();
}

std::shared_ptr<Queue> SystemDispatcher::makeSerialQueue(std::string label, QualityOfService qos) {
    // A thread of its own only while it has work: an idle serial queue costs no thread (each thread of
    // a process is one more that a peer checking it reads on every message).
    auto queue = std::make_shared<ThreadQueue>(std::move(label), qos,
                                               QueueWorkers{0, 1, 1, Duration(0), options_.idleRetirement}, deadlines_);
    locks::LockGuard lock(mutex_);
    std::erase_if(serial_, [](const std::weak_ptr<ThreadQueue>& made) { return made.expired(); });
    serial_.push_back(queue);
    return queue;
}

std::shared_ptr<Queue> SystemDispatcher::globalQueue(QualityOfService qos) {
    locks::LockGuard lock(mutex_);
    if (!global_) {
        const QueueWorkers workers{0, options_.immediateWorkers, std::max<std::size_t>(1, options_.maximumWorkers),
                                   options_.growthGrace, options_.idleRetirement};
        global_ = std::make_shared<ThreadQueue>("global", qos, workers, deadlines_);
    }
    return global_;
}

std::shared_ptr<Queue> SystemDispatcher::watchdogQueue() {
    locks::LockGuard lock(mutex_);
    if (!watchdog_) {
        const std::size_t maximum = std::max<std::size_t>(1, options_.maximumWatchdogWorkers);
        const QueueWorkers workers{0, maximum, maximum, Duration(0), options_.idleRetirement};
        watchdog_ = std::make_shared<ThreadQueue>("watchdog", QualityOfService::userInteractive, workers, deadlines_);
    }
    return watchdog_;
}

std::size_t SystemDispatcher::globalWorkerCount() {
    std::shared_ptr<ThreadQueue> global;
    {
        locks::LockGuard lock(mutex_);
        global = global_;
    }
    return global ? global->workerCount() : 0;
}

std::shared_ptr<Queue> SystemDispatcher::mainQueue() {
    locks::LockGuard lock(mutex_);
    if (!main_) {
        main_ = std::make_shared<ThreadQueue>("main", QualityOfService::userInteractive, QueueWorkers{}, deadlines_);
    }
    return main_;
}

std::shared_ptr<Timer> SystemDispatcher::makeTimer(std::shared_ptr<Queue> queue) {
    return std::make_shared<QueueTimer>(std::move(queue));
}

std::shared_ptr<Semaphore> SystemDispatcher::makeSemaphore(long initialValue) {
    return std::make_shared<MonotonicSemaphore>(initialValue);
}

std::shared_ptr<SignalSource> SystemDispatcher::makeSignalSource(int signalNumber, std::shared_ptr<Queue> queue,
                                                                 Task handler) {
    return std::make_shared<SignalFdSource>(signalNumber, std::move(queue), std::move(handler));
}

int SystemDispatcher::runMain() {
    auto queue = mainQueue();
    return static_cast<ThreadQueue&>(*queue).serve();
}

void SystemDispatcher::exitMain(int status) {
    auto queue = mainQueue();
    static_cast<ThreadQueue&>(*queue).stopServing(status);
}

bool SystemDispatcher::endWorkers(Instant deadline) {
    std::vector<std::shared_ptr<ThreadQueue>> queues;
    {
        locks::LockGuard lock(mutex_);
        for (const auto& queue : {global_, watchdog_, main_}) {
            if (queue) {
                queues.push_back(queue);
            }
        }
        for (const auto& made : serial_) {
            if (auto queue = made.lock()) {
                queues.push_back(std::move(queue));
            }
        }
    }
    // Every queue stops taking work first, so that work still running cannot hand more to a queue
    // already waited for.
    for (const auto& queue : queues) {
        queue->stopTakingWork();
    }
    bool ended = true;
    for (const auto& queue : queues) {
        ended = queue->awaitWorkersGone(deadline) && ended;
    }
    return ended;
}

namespace {

locks::CheckedMutex systemDispatcherMutex;
// Never destroyed: work may still run on its threads while the process exits.
std::shared_ptr<Dispatcher>* systemDispatcherInstance GUARDED_BY(systemDispatcherMutex) = nullptr;

// A child of fork() has none of its parent's worker threads, and a lock of the parent's dispatcher may
// be held by a thread that does not exist there: the child leaves the inherited dispatcher alone and
// makes its own on first use. The child runs this on its only thread, before anything else, so it
// makes the lock anew rather than taking the one it inherited, which the analysis cannot follow.
void forgetInheritedSystemDispatcher() NO_THREAD_SAFETY_ANALYSIS {
    new (&systemDispatcherMutex) locks::CheckedMutex();
    systemDispatcherInstance = nullptr;
}

} // namespace

std::shared_ptr<Dispatcher> systemDispatcher() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, forgetInheritedSystemDispatcher);
    (void)registered;
    locks::LockGuard lock(systemDispatcherMutex);
    if (systemDispatcherInstance == nullptr) {
        systemDispatcherInstance = new std::shared_ptr<Dispatcher>(std::make_shared<SystemDispatcher>());
    }
    return *systemDispatcherInstance;
}

} // namespace quenlith::platform::dispatch
