/*
 * Runs the main queue and a set of common signals on GLib's default main context, and leaves the
 * other queues, semaphores and the clock to a base dispatcher. Main-queue work becomes GLib
 * sources, which wait until that context is iterated, as runMain does. exitMain stores a status
 * and quits the loop, and runMain returns that status; the two share their state under one mutex.
 */
#include "platform/shell/glib_dispatcher.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/dispatch/queue_timer.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::shell {

// loop is non-null only from its creation in runMain until its release there; status and
// exitRequested outlast it.
struct GLibDispatcher::State {
    platform::locks::CheckedMutex mutex;
    GMainLoop* loop = nullptr;
    int status = 0;
    bool exitRequested = false;
};

namespace {

using dispatch::Instant;
using dispatch::Task;

struct Work {
    Task task;
};

// G_SOURCE_REMOVE makes the source one-shot: GLib destroys it after the task and frees the Work
// through dropWork.
gboolean runWork(gpointer data) {
    auto* work = static_cast<Work*>(data);
    work->task();
    return G_SOURCE_REMOVE;
}

void dropWork(gpointer data) { delete static_cast<Work*>(data); }

// The main queue: each task becomes a one-shot source of the default main context, attached from any
// thread (GLib wakes the context). Sources of one priority run in the order they were attached.
class GLibMainQueue final : public dispatch::Queue {
public:
    explicit GLibMainQueue(std::shared_ptr<dispatch::Dispatcher> base) : base_(std::move(base)) {}

    const std::string& label() const override { return label_; }
    dispatch::QualityOfService qualityOfService() const override {
        return dispatch::QualityOfService::userInteractive;
    }
    Instant now() const override { return base_->now(); }

    void async(Task task) override { attach(g_idle_source_new(), std::move(task)); }

    void asyncAt(Instant deadline, Task task) override {
        const auto delay = deadline - now();
        if (delay.count() <= 0) {
            async(std::move(task));
            return;
        }
        // Rounded up, so the work never runs before its deadline.
        const auto ms = (delay.count() + 999999) / 1000000;
        // A delay of 1,500,000 ns becomes 2 ms, and 1 ns becomes 1 ms.
        attach(g_timeout_source_new(static_cast<guint>(ms)), std::move(task));
    }

    // Posts the task and blocks until the loop has run it, which keeps the local variables the
    // lambda refers to alive. On the thread running the context it would wait for itself forever,
    // hence the abort.
    void sync(Task task) override {
        if (isCurrent()) {
            std::abort();
        }
        platform::locks::CheckedMutex mutex;
        std::condition_variable_any done;
        bool finished = false;
        std::exception_ptr failure;
        async([&] {
            try {
                task();
            } catch (...) {
                // Carried back to the caller's thread, so the exception does not unwind through
                // GLib's C frames and the waiter is still woken.
                failure = std::current_exception();
            }
            platform::locks::LockGuard lock(mutex);
            finished = true;
            // Notified under the lock, so the waiter cannot return and destroy done while this
            // call still uses it.
            done.notify_one();
        });
        platform::locks::UniqueLock lock(mutex);
        done.wait(lock, [&] { return finished; });
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // True for the thread that owns the context, as the one inside runMain does, not for a thread
    // merely called main.
    bool isCurrent() const override { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

private:
    void attach(GSource* source, Task task) {
        // Idle sources start at a lower priority; without this they would wait behind timeouts and
        // lose their order among them.
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, runWork, new Work{std::move(task)}, dropWork);
        g_source_attach(source, g_main_context_default());
        // The context took its own reference at the attach, so only the creation reference is
        // dropped here.
        g_source_unref(source);
    }

    std::shared_ptr<dispatch::Dispatcher> base_;
    std::string label_ = "main";
};

// A termination signal through GLib's own handler, which wakes the default main context from
// whichever thread the kernel picks: the toolkit's script engine starts threads that unblock every
// signal, so a mask-and-signalfd source could lose the signal to the default action there.
class GLibSignalSource final : public dispatch::SignalSource {
public:
    GLibSignalSource(int signalNumber, std::shared_ptr<dispatch::Queue> queue, Task handler,
                     std::shared_ptr<dispatch::Queue> main)
        : work_(new Work{[queue = std::move(queue), handler = std::move(handler), main = std::move(main)] {
              // The source already fires on the main context, so a main-queue handler runs
              // directly; for another queue it is posted, and not moved, since the signal may come
              // again.
              if (queue == main) {
                  handler();
              } else {
                  queue->async(handler);
              }
          }}) {
        source_ = g_unix_signal_source_new(signalNumber);
        // No destroy callback is given: the work serves every firing and belongs to this object,
        // which deletes it.
        g_source_set_callback(source_, &GLibSignalSource::fire, work_, nullptr);
        g_source_attach(source_, g_main_context_default());
    }
    // The source leaves the context before work_ is freed, because fire reaches the work through a
    // raw pointer.
    ~GLibSignalSource() override {
        cancel();
        g_source_unref(source_);
        delete work_;
    }
    void cancel() override {
        if (!cancelled_.exchange(true)) {
            g_source_destroy(source_);
        }
    }

private:
    static gboolean fire(gpointer data) {
        static_cast<Work*>(data)->task();
        return G_SOURCE_CONTINUE;
    }
    GSource* source_ = nullptr;
    Work* work_;
    std::atomic<bool> cancelled_{false};
};

// The signals g_unix_signal_source_new accepts; others go to the base dispatcher.
bool handledByGLib(int signalNumber) {
    return signalNumber == SIGHUP || signalNumber == SIGINT || signalNumber == SIGTERM || signalNumber == SIGUSR1 ||
           signalNumber == SIGUSR2 || signalNumber == SIGWINCH;
}

} // namespace

GLibDispatcher::GLibDispatcher(std::shared_ptr<dispatch::Dispatcher> base)
    : base_(std::move(base)), state_(std::make_shared<State>()), main_(std::make_shared<GLibMainQueue>(base_)) {}

GLibDispatcher::~GLibDispatcher() = default;

dispatch::Instant GLibDispatcher::now() const { return base_->now(); }

std::shared_ptr<dispatch::Queue> GLibDispatcher::makeSerialQueue(std::string label, dispatch::QualityOfService qos) {
    return base_->makeSerialQueue(std::move(label), qos);
}

std::shared_ptr<dispatch::Queue> GLibDispatcher::globalQueue(dispatch::QualityOfService qos) {
    return base_->globalQueue(qos);
}

std::shared_ptr<dispatch::Queue> GLibDispatcher::watchdogQueue() { return base_->watchdogQueue(); }

std::shared_ptr<dispatch::Queue> GLibDispatcher::mainQueue() { return main_; }

std::shared_ptr<dispatch::Timer> GLibDispatcher::makeTimer(std::shared_ptr<dispatch::Queue> queue) {
    return std::make_shared<dispatch::QueueTimer>(std::move(queue));
}

std::shared_ptr<dispatch::Semaphore> GLibDispatcher::makeSemaphore(long initialValue) {
    return base_->makeSemaphore(initialValue);
}

std::shared_ptr<dispatch::SignalSource> GLibDispatcher::makeSignalSource(int signalNumber,
                                                                         std::shared_ptr<dispatch::Queue> queue,
                                                                         dispatch::Task handler) {
    if (handledByGLib(signalNumber)) {
        return std::make_shared<GLibSignalSource>(signalNumber, std::move(queue), std::move(handler), main_);
    }
    return base_->makeSignalSource(signalNumber, std::move(queue), std::move(handler));
}

int GLibDispatcher::runMain() {
    GMainLoop* loop = nullptr;
    {
        platform::locks::LockGuard lock(state_->mutex);
        // An exitMain that came before the loop existed had nothing to quit, so its status is
        // returned without running one. The flag is not reset: a later runMain returns at once
        // too.
        if (state_->exitRequested) {
            return state_->status;
        }
        state_->loop = g_main_loop_new(g_main_context_default(), FALSE);
        loop = state_->loop;
    }
    // Run without the lock, since a task in the loop may call exitMain, which takes it.
    g_main_loop_run(loop);
    platform::locks::LockGuard lock(state_->mutex);
    g_main_loop_unref(state_->loop);
    state_->loop = nullptr;
    return state_->status;
}

bool GLibDispatcher::endWorkers(dispatch::Instant deadline) { return base_->endWorkers(deadline); }

// The lock keeps runMain from releasing the loop between the null check and the quit. Of several
// calls, the last status stored before runMain reads it is the one returned.
void GLibDispatcher::exitMain(int status) {
    platform::locks::LockGuard lock(state_->mutex);
    state_->status = status;
    state_->exitRequested = true;
    if (state_->loop != nullptr) {
        g_main_loop_quit(state_->loop);
    }
}

} // namespace quenlith::platform::shell
