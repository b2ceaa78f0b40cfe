#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <source_location>
#include <utility>

#include "platform/dispatch/dispatch_interface.hpp"
#include "platform/locks/thread_safety_annotations.hpp"

namespace quenlith::platform::dispatch {

// State that only the work of one serial queue touches, as the lock check sees it: the queue is a
// capability, "held" by whatever runs on the queue. The state is GUARDED_BY the checker and the steps
// that run there REQUIRE it; the work the queue runs says so first, with `expectCurrent`, which ends the
// process when the calling thread is not running that queue's work (in every build, as a broken lock
// contract does). Nothing is ever locked: a serial queue runs one task at a time, so its own state needs
// no lock as long as nothing else touches it, which is what the analysis then checks.
class CAPABILITY("queue") QueueChecker {
public:
    explicit QueueChecker(std::shared_ptr<const Queue> queue) : queue_(std::move(queue)) {}
    QueueChecker(const QueueChecker&) = delete;
    QueueChecker& operator=(const QueueChecker&) = delete;

    // Ends the process unless the calling thread runs work of the queue; from here on the analysis
    // takes the queue's state as the caller's to touch.
    void expectCurrent(const std::source_location& where = std::source_location::current()) const
        ASSERT_CAPABILITY(this) {
        if (!queue_->isCurrent()) [[unlikely]] {
            std::fprintf(stderr, "%s:%u: %s runs off the queue %s, whose state it touches\n", where.file_name(),
                         static_cast<unsigned>(where.line()), where.function_name(), queue_->label().c_str());
            std::fflush(stderr);
            std::abort();
        }
    }

private:
    const std::shared_ptr<const Queue> queue_;
};

} // namespace quenlith::platform::dispatch
