#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "platform/dispatch/dispatch.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::dispatch {

// The one thread of a system dispatcher that waits for deadlines: delayed work, timers and the growth
// checks of the elastic queues all come due here and are handed over to the queue they belong to. So
// a deadline is noticed on time whether or not a worker of its queue is free; the queue then runs the
// work as soon as it can.
class DeadlineThread {
public:
    // Runs on this thread when its deadline comes; it must only hand work over (take a lock, queue,
    // start a thread), never wait for anything.
    using HandOver = std::function<void()>;

    DeadlineThread();
    // Drops what has not come due. Ending it from its own hand-over (the last reference went there)
    // leaves the thread to end by itself.
    ~DeadlineThread();
    DeadlineThread(const DeadlineThread&) = delete;
    DeadlineThread& operator=(const DeadlineThread&) = delete;

    // Equal deadlines are handed over in the order they were given.
    void at(Instant deadline, HandOver handOver);

private:
    struct Core {
        locks::CheckedMutex mutex;
        std::condition_variable_any changed;
        std::multimap<Instant, HandOver> due GUARDED_BY(mutex);
        bool stopping GUARDED_BY(mutex) = false;
    };
    static void run(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

} // namespace quenlith::platform::dispatch
