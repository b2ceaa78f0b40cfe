#include "platform/dispatch/event_watcher.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/dispatch/thread_queue.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::dispatch {
namespace {

constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kInotifyKey = 1;
constexpr std::uint64_t kReleaseKey = 2;
constexpr std::uint32_t kDirectoryMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

unsigned directoryEvents(std::uint32_t mask) {
    unsigned events = 0;
    if ((mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
        events |= directoryWrite;
    }
    if ((mask & IN_MOVE_SELF) != 0) {
        events |= directoryRename;
    }
    if ((mask & IN_DELETE_SELF) != 0) {
        events |= directoryDelete;
    }
    return events;
}

// The read-source handlers running on this thread, innermost first, and whether each has already
// looked for its next readiness. Each run links itself in from its own stack frame, so the thread's
// list needs no destructor when the thread ends.
struct RunningHandler {
    const void* source;
    bool resumed;
    RunningHandler* outer;
};
thread_local RunningHandler* runningHandlers = nullptr;

} // namespace

struct ReadSource;
struct DirectorySource;

// Waits on the epoll set: on a thread of its own (`run`), or on the idle workers of the queue that
// serves it (`awaitReady`), each of which runs the handlers of that queue's sources itself. The kernel
// wakes one waiter per event: readiness sources and the directory watch are one-shot (one waiter takes
// each readiness), the wake-up for queued work is edge-triggered (one waiter per write: the waiter that
// takes it passes on the writes it did not need), and the release is level-triggered and never read
// (every waiter, now and later).
struct EventWatcher::Core final : ReadinessPort {
    int epoll = -1;
    int inotify = -1;
    int wake = -1;    // an eventfd: ends one wait
    int release_ = -1; // an eventfd: ends every wait
    std::atomic<bool> stopped{false};
    const Queue* served = nullptr; // whose worker waits here; nullptr: the thread waits
    std::thread thread;
    EventWatcher::Hooks hooks;
    locks::CheckedMutex mutex;
    std::uint64_t nextKey GUARDED_BY(mutex) = 3;
    std::map<std::uint64_t, std::weak_ptr<ReadSource>> readers GUARDED_BY(mutex);
    std::map<int, std::vector<std::weak_ptr<DirectorySource>>> directories GUARDED_BY(mutex);

    ~Core() override {
        for (int fd : {epoll, inotify, wake, release_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    void run();
    void readInotify();
    // One readiness: queued on its queue, or answered when it is for the served queue. False when the
    // epoll set cannot be waited on at all.
    bool waitOnce(int timeoutMilliseconds, Task& inline_, bool& timedOut);
    Task awaitReady(std::optional<Duration> timeout, bool& timedOut) override;
    void interrupt() override;
    void release() override;
};

struct ReadSource final : EventSource, std::enable_shared_from_this<ReadSource> {
    std::shared_ptr<EventWatcher::Core> core;
    std::uint64_t key = 0;
    int descriptor = -1;
    std::shared_ptr<Queue> queue;
    Task handler;
    std::atomic<bool> cancelled{false};
    // Whether the watch may be armed, and the kernel's watch itself, change together under `armMutex`:
    // a pause() that came between reading `paused` and arming would otherwise be undone by the arming
    // (a synchronous call pauses the watch, then reads the reply itself).
    locks::CheckedMutex armMutex;
    bool paused GUARDED_BY(armMutex) = false;

    // Sets the kernel's watch (`op`: added, or armed again once).
    bool armKernelWatch(int op) REQUIRES(armMutex) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.u64 = key;
        return ::epoll_ctl(core->epoll, op, descriptor, &event) == 0;
    }
    bool armWatch(int op) EXCLUDES(armMutex) {
        locks::LockGuard lock(armMutex);
        if (cancelled) {
            return false;
        }
        if (op == EPOLL_CTL_MOD) {
            if (paused) {
                return true; // resume() arms it
            }
            if (core->hooks.rearming) {
                core->hooks.rearming();
            }
        }
        return armKernelWatch(op);
    }
    void pause() override EXCLUDES(armMutex) {
        locks::LockGuard lock(armMutex);
        if (cancelled || std::exchange(paused, true)) {
            return;
        }
        epoll_event event{}; // no events: disarmed
        event.data.u64 = key;
        (void)::epoll_ctl(core->epoll, EPOLL_CTL_MOD, descriptor, &event);
    }
    void resume() override EXCLUDES(armMutex) {
        locks::LockGuard lock(armMutex);
        if (cancelled || !std::exchange(paused, false)) {
            return;
        }
        (void)armKernelWatch(EPOLL_CTL_MOD);
    }
    void watchAgain() override {
        (void)armWatch(EPOLL_CTL_MOD); // a paused source stays paused
    }
    // The handler's run for one readiness, wherever it runs.
    Task runner() {
        return [self = shared_from_this()] {
            if (self->cancelled) {
                return;
            }
            RunningHandler running{self.get(), false, runningHandlers};
            runningHandlers = &running;
            struct Pop {
                RunningHandler& running;
                ~Pop() { runningHandlers = running.outer; }
            } pop{running};
            self->handler();
            if (!running.resumed) {
                (void)self->armWatch(EPOLL_CTL_MOD);
            }
        };
    }
    void cancel() override EXCLUDES(armMutex) {
        {
            locks::LockGuard lock(armMutex);
            if (cancelled.exchange(true)) {
                return;
            }
            ::epoll_ctl(core->epoll, EPOLL_CTL_DEL, descriptor, nullptr);
        }
        locks::LockGuard lock(core->mutex);
        core->readers.erase(key);
    }
    bool isCancelled() const override { return cancelled; }
    ~ReadSource() override { cancel(); }
};

struct DirectorySource final : EventSource, std::enable_shared_from_this<DirectorySource> {
    std::shared_ptr<EventWatcher::Core> core;
    int watch = -1;
    std::shared_ptr<Queue> queue;
    std::function<void(unsigned)> handler;
    Task cancelled;
    std::atomic<bool> isOff{false};

    void fire(unsigned events) {
        queue->async([self = shared_from_this(), events] {
            if (!self->isOff) {
                self->handler(events);
            }
        });
    }
    void cancel() override {
        if (isOff.exchange(true)) {
            return;
        }
        {
            locks::LockGuard lock(core->mutex);
            const auto it = core->directories.find(watch);
            if (it != core->directories.end()) {
                auto& list = it->second;
                std::erase_if(list, [this](const std::weak_ptr<DirectorySource>& w) {
                    const auto s = w.lock();
                    return !s || s.get() == this;
                });
                if (list.empty()) {
                    core->directories.erase(it);
                    ::inotify_rm_watch(core->inotify, watch);
                }
            }
        }
        if (cancelled) {
            queue->async(std::move(cancelled));
        }
    }
    // A watch the kernel dropped (its directory was deleted) counts as ended too.
    bool isCancelled() const override {
        locks::LockGuard lock(core->mutex);
        return isOff || watch < 0;
    }
    ~DirectorySource() override {
        // Dropped without cancel: the watch ends, and the cancel handler still runs (its queue holds it).
        if (!isOff.exchange(true)) {
            locks::LockGuard lock(core->mutex);
            const auto it = core->directories.find(watch);
            if (it != core->directories.end()) {
                std::erase_if(it->second, [](const std::weak_ptr<DirectorySource>& w) { return w.expired(); });
                if (it->second.empty()) {
                    core->directories.erase(it);
                    ::inotify_rm_watch(core->inotify, watch);
                }
            }
            if (cancelled) {
                queue->async(std::move(cancelled));
            }
        }
    }
};

void EventWatcher::Core::readInotify() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(inotify, buffer, sizeof buffer);
        if (n <= 0) {
            return; // EAGAIN: drained
        }
        std::map<int, std::uint32_t> masks;
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            masks[event->wd] |= event->mask;
            p += sizeof(inotify_event) + event->len;
        }
        for (const auto& [watch, mask] : masks) {
            std::vector<std::shared_ptr<DirectorySource>> targets;
            {
                locks::LockGuard lock(mutex);
                const auto it = directories.find(watch);
                if (it == directories.end()) {
                    continue;
                }
                for (const auto& w : it->second) {
                    if (auto s = w.lock()) {
                        targets.push_back(std::move(s));
                    }
                }
                if ((mask & IN_IGNORED) != 0) {
                    // The kernel dropped the watch (its directory is gone); the number may be reused.
                    directories.erase(it);
                    for (const auto& target : targets) {
                        target->watch = -1;
                    }
                }
            }
            const unsigned events = directoryEvents(mask);
            if (events != 0) {
                for (const auto& target : targets) {
                    target->fire(events);
                }
            }
        }
    }
}

bool EventWatcher::Core::waitOnce(int timeoutMilliseconds, Task& inline_, bool& timedOut) {
    // One event per wait: a worker runs what it takes, and the next readiness is another waiter's
    // (the others stay pending in the kernel meanwhile).
    if (hooks.waiting) {
        hooks.waiting();
    }
    epoll_event event{};
    const int n = ::epoll_wait(epoll, &event, 1, timeoutMilliseconds);
    if (n < 0) {
        return errno == EINTR;
    }
    if (n == 0) {
        timedOut = true;
        return true;
    }
    const std::uint64_t key = event.data.u64;
    if (key == kReleaseKey) {
        return false;
    }
    if (key == kWakeKey) {
        // One interrupt ends this wait. Writes that came before it was taken reach the kernel as one
        // edge, so the rest are written back for the next waiter: each was for work queued for an idle
        // worker, and this one may be held by the first of them while the next waits for the second.
        std::uint64_t count = 0;
        if (::read(wake, &count, sizeof count) == sizeof count && count > 1) {
            const std::uint64_t rest = count - 1;
            (void)::write(wake, &rest, sizeof rest);
        }
        return true;
    }
    if (key == kInotifyKey) {
        // Watched one-shot, so only the waiter that took it reads it; watched again once drained.
        readInotify();
        epoll_event again{};
        again.events = EPOLLIN | EPOLLONESHOT;
        again.data.u64 = kInotifyKey;
        (void)::epoll_ctl(epoll, EPOLL_CTL_MOD, inotify, &again);
        return true;
    }
    std::shared_ptr<ReadSource> source;
    {
        locks::LockGuard lock(mutex);
        const auto it = readers.find(key);
        if (it != readers.end()) {
            source = it->second.lock();
        }
    }
    if (!source) {
        return true;
    }
    if (source->queue.get() == served) {
        inline_ = source->runner();
    } else {
        source->queue->async(source->runner());
    }
    return true;
}

void EventWatcher::Core::run() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        sigaddset(&blocked, s);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    Task none;
    bool timedOut = false;
    while (!stopped && waitOnce(-1, none, timedOut)) {
    }
}

Task EventWatcher::Core::awaitReady(std::optional<Duration> timeout, bool& timedOut) {
    int milliseconds = -1;
    if (timeout) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
        milliseconds = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    }
    Task inline_;
    timedOut = false;
    (void)waitOnce(milliseconds, inline_, timedOut);
    return inline_;
}

void EventWatcher::Core::interrupt() {
    const std::uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
}

void EventWatcher::Core::release() {
    const std::uint64_t one = 1;
    (void)::write(release_, &one, sizeof one);
}

namespace {

std::expected<std::shared_ptr<EventWatcher::Core>, int> makeCore() {
    auto core = std::make_shared<EventWatcher::Core>();
    core->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    core->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    core->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    core->release_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->epoll < 0 || core->inotify < 0 || core->wake < 0 || core->release_ < 0) {
        return std::unexpected(errno);
    }
    for (const auto& [fd, events, key] :
         {std::tuple{core->wake, std::uint32_t{EPOLLIN | EPOLLET}, kWakeKey},
          std::tuple{core->release_, std::uint32_t{EPOLLIN}, kReleaseKey},
          std::tuple{core->inotify, std::uint32_t{EPOLLIN | EPOLLONESHOT}, kInotifyKey}}) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        if (::epoll_ctl(core->epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            return std::unexpected(errno);
        }
    }
    return core;
}

} // namespace

std::expected<std::shared_ptr<EventWatcher>, int> EventWatcher::make(Hooks hooks) {
    auto core = makeCore();
    if (!core) {
        return std::unexpected(core.error());
    }
    (*core)->hooks = std::move(hooks);
    (*core)->thread = std::thread([raw = core->get()] { raw->run(); });
    std::shared_ptr<EventWatcher> watcher(new EventWatcher());
    watcher->core_ = std::move(*core);
    return watcher;
}

std::expected<std::shared_ptr<EventWatcher>, int> EventWatcher::servedBy(std::shared_ptr<ThreadQueue> queue,
                                                                         Hooks hooks) {
    auto core = makeCore();
    if (!core) {
        return std::unexpected(core.error());
    }
    (*core)->hooks = std::move(hooks);
    (*core)->served = queue.get();
    queue->serveReadiness(*core);
    std::shared_ptr<EventWatcher> watcher(new EventWatcher());
    watcher->core_ = std::move(*core);
    watcher->servedBy_ = std::move(queue);
    return watcher;
}

EventWatcher::~EventWatcher() {
    if (servedBy_) {
        servedBy_->stopServingReadiness(core_.get());
        return;
    }
    core_->stopped = true;
    core_->release();
    if (core_->thread.joinable()) {
        core_->thread.join();
    }
}

std::expected<std::shared_ptr<EventSource>, int> EventWatcher::watchReadable(int descriptor, std::shared_ptr<Queue> queue,
                                                                             Task handler) {
    auto source = std::make_shared<ReadSource>();
    source->core = core_;
    source->descriptor = descriptor;
    source->queue = std::move(queue);
    source->handler = std::move(handler);
    {
        locks::LockGuard lock(core_->mutex);
        source->key = core_->nextKey++;
        core_->readers[source->key] = source;
    }
    bool added = false;
    {
        // Nobody else arms it before its first readiness; taken for the contract all the same.
        locks::LockGuard lock(source->armMutex);
        added = source->armKernelWatch(EPOLL_CTL_ADD);
    }
    if (!added) {
        const int error = errno;
        source->cancelled = true;
        locks::LockGuard lock(core_->mutex);
        core_->readers.erase(source->key);
        return std::unexpected(error);
    }
    return source;
}

std::expected<std::shared_ptr<EventSource>, int> EventWatcher::watchDirectory(int directory, std::shared_ptr<Queue> queue,
                                                                              std::function<void(unsigned)> handler,
                                                                              Task cancelled) {
    auto source = std::make_shared<DirectorySource>();
    source->core = core_;
    source->queue = std::move(queue);
    source->handler = std::move(handler);
    source->cancelled = std::move(cancelled);
    // inotify names what it watches by path; the descriptor's own /proc link resolves to the very
    // directory it holds, even when the path it was opened by has changed since.
    const std::string self = "/proc/self/fd/" + std::to_string(directory);
    locks::LockGuard lock(core_->mutex);
    const int watch = ::inotify_add_watch(core_->inotify, self.c_str(), kDirectoryMask);
    if (watch < 0) {
        const int error = errno;
        source->isOff = true;
        return std::unexpected(error);
    }
    source->watch = watch;
    core_->directories[watch].push_back(source);
    return source;
}

void EventWatcher::resumeWatchingCurrent() {
    if (runningHandlers == nullptr || runningHandlers->resumed) {
        return;
    }
    auto& running = *runningHandlers;
    running.resumed = true;
    auto* source = static_cast<ReadSource*>(const_cast<void*>(running.source));
    (void)source->armWatch(EPOLL_CTL_MOD);
}

namespace {

locks::CheckedMutex systemEventWatcherMutex;
std::shared_ptr<EventWatcher>* systemEventWatcherInstance GUARDED_BY(systemEventWatcherMutex) = nullptr; // never destroyed

// A child of fork() has no thread waiting on the inherited watcher, whose epoll set it shares with its
// parent: it leaves that one alone and makes its own on first use. The child runs this on its only
// thread, before anything else, so it makes the lock anew rather than taking the one it inherited,
// which the analysis cannot follow.
void forgetInheritedEventWatcher() NO_THREAD_SAFETY_ANALYSIS {
    new (&systemEventWatcherMutex) locks::CheckedMutex();
    systemEventWatcherInstance = nullptr;
}

} // namespace

std::expected<std::shared_ptr<EventWatcher>, int> systemEventWatcher() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, forgetInheritedEventWatcher);
    (void)registered;
    locks::LockGuard lock(systemEventWatcherMutex);
    if (systemEventWatcherInstance == nullptr) {
        // The global queue's idle workers wait on it themselves: the worker that a socket's readiness
        // wakes reads, runs and answers the call, with no hand-off from a waiting thread to a worker.
        auto global = std::dynamic_pointer_cast<ThreadQueue>(
            systemDispatcher()->globalQueue(QualityOfService::userInitiated));
        auto made = global ? EventWatcher::servedBy(std::move(global)) : EventWatcher::make();
        if (!made) {
            return std::unexpected(made.error());
        }
        systemEventWatcherInstance = new std::shared_ptr<EventWatcher>(std::move(*made));
    }
    return *systemEventWatcherInstance;
}

} // namespace quenlith::platform::dispatch
