#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quenlith::platform::dispatch {

using Duration = std::chrono::nanoseconds;
// An instant on the dispatcher's own clock: awake uptime for the system dispatcher, virtual time for
// the test dispatcher. Deadlines of timers and semaphores are instants of this clock.
using Instant = std::chrono::nanoseconds;
using Task = std::function<void()>;

// How urgent a queue's work is. Kept with the queue for diagnostics; all levels run alike here.
enum class QualityOfService { userInteractive, userInitiated, defaultLevel, utility, background };

// A queue of work. A serial queue runs one task at a time in the order they were queued; the global
// queue runs its tasks concurrently.
class Queue {
public:
    virtual ~Queue() = default;

    virtual const std::string& label() const = 0;
    virtual QualityOfService qualityOfService() const = 0;
    // The dispatcher's clock.
    virtual Instant now() const = 0;

    // Queues `task` and returns at once.
    virtual void async(Task task) = 0;
    // Queues `task` to run at `deadline` (at once when it has passed).
    virtual void asyncAt(Instant deadline, Task task) = 0;
    void asyncAfter(Duration delay, Task task) { asyncAt(now() + delay, std::move(task)); }

    // Runs `task` on this queue after the work queued before it and returns when it has finished; an
    // exception it throws reaches the caller. Calling it from this queue's own work would wait
    // forever, so that aborts the process instead.
    virtual void sync(Task task) = 0;

    // True while the calling thread runs work of this queue.
    virtual bool isCurrent() const = 0;
};

// `sync` returning the body's value (or passing on its exception) on the caller's thread.
template <class F>
auto syncValue(Queue& queue, F&& body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        queue.sync([&body] { body(); });
    } else {
        std::optional<R> result;
        queue.sync([&body, &result] { result.emplace(body()); });
        return std::move(*result);
    }
}

// A timer on a queue. It is created suspended; `resume` starts it and `cancel` ends it for good (no
// handler starts after `cancel` returns, except one already running). Dropping the last reference
// also ends it.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void setEventHandler(Task handler) = 0;
    // First event `delay` from now, then every `interval` when one is given. `leeway` is how late an
    // event may come; this implementation fires at the deadline or as soon after as the queue allows.
    // Scheduling again replaces the previous schedule.
    virtual void schedule(Duration delay, std::optional<Duration> interval, Duration leeway = Duration(0)) = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

// A counting semaphore whose waits can end at a deadline.
class Semaphore {
public:
    virtual ~Semaphore() = default;
    virtual void signal() = 0;
    // Takes one signal, waiting until `deadline` (without one: as long as it takes). True when a
    // signal was taken, false when the deadline came first.
    virtual bool wait(std::optional<Instant> deadline = std::nullopt) = 0;
};

// Delivers a process signal to a handler on a queue instead of interrupting a thread.
class SignalSource {
public:
    virtual ~SignalSource() = default;
    // No handler is queued after this returns. Dropping the last reference also cancels.
    virtual void cancel() = 0;
};

class Dispatcher {
public:
    virtual ~Dispatcher() = default;

    virtual Instant now() const = 0;
    Instant deadlineAfter(Duration delay) const { return now() + delay; }

    // A new serial queue, served by one thread of its own at a time (an implementation may end that
    // thread while the queue is idle and start another when work comes).
    virtual std::shared_ptr<Queue> makeSerialQueue(std::string label,
                                                   QualityOfService qos = QualityOfService::defaultLevel) = 0;
    // The shared concurrent queue of a quality of service. Work that blocks does not hold back work
    // that does not: while every worker is busy past a short grace, the queue adds workers (up to a
    // generous cap), and idle ones go again.
    virtual std::shared_ptr<Queue> globalQueue(QualityOfService qos = QualityOfService::defaultLevel) = 0;
    // The concurrent queue kept for watchdogs, signal handlers and exit paths: what must run on time
    // whatever the rest of the process is waiting for. Request work never goes here, so nothing can
    // occupy it; a task here starts as soon as it is due, also while another one here still runs.
    virtual std::shared_ptr<Queue> watchdogQueue() = 0;
    // The queue that `runMain` serves on the thread that calls it.
    virtual std::shared_ptr<Queue> mainQueue() = 0;

    virtual std::shared_ptr<Timer> makeTimer(std::shared_ptr<Queue> queue) = 0;
    virtual std::shared_ptr<Semaphore> makeSemaphore(long initialValue = 0) = 0;
    // Watches `signalNumber` and queues `handler` on `queue` each time it arrives (the source waits on a
    // thread of its own, so no worker of `queue` has to be free to notice the signal). The signal stops
    // interrupting the calling thread; create the source (or call `blockSignal`) on the main thread
    // before other threads start, so that no thread takes the signal's default action.
    virtual std::shared_ptr<SignalSource> makeSignalSource(int signalNumber, std::shared_ptr<Queue> queue,
                                                           Task handler) = 0;

    // Serves the main queue on the calling thread until `exitMain` is called; returns its status.
    virtual int runMain() = 0;
    virtual void exitMain(int status) = 0;

    // For the end of the program (see ProgramEnd): from now on no queue of this dispatcher starts new
    // work (what is queued is dropped), and the call waits until the work running on its threads has
    // finished (the calling thread's own task aside), at most until `deadline`. True when no worker is
    // left. A dispatcher without threads of its own has none to wait for.
    virtual bool endWorkers(Instant deadline) {
        (void)deadline;
        return true;
    }
};

// Blocks `signalNumber` in the calling thread (and so in every thread it starts afterwards).
void blockSignal(int signalNumber);

} // namespace quenlith::platform::dispatch
