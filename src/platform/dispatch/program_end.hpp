#pragma once

#include <memory>
#include <vector>

#include "platform/dispatch/dispatch.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::dispatch {

// The one way a program of the product ends, in this order: what it stops first (listeners, watches,
// signal sources), in the order given; then the dispatcher's queues take no more work and the work
// still running on their workers is waited for, up to a limit; then what has to go after the workers
// (the web view); then what the program owns is released, newest first; then the standard streams are
// flushed and the process exits with its status. No destructor of static storage runs: process-wide
// objects are made once and never destroyed.
//
// When the workers have not finished within the limit, nothing is released: the process exits at once
// rather than destroy an object that a worker may still be using.
class ProgramEnd {
public:
    // How long the end waits for work still running on the workers (a call to a peer, a download step)
    // before it leaves at once.
    static constexpr Duration defaultWorkerLimit = std::chrono::seconds(2);

    explicit ProgramEnd(std::shared_ptr<Dispatcher> dispatcher, Duration workerLimit = defaultWorkerLimit);
    ProgramEnd(const ProgramEnd&) = delete;
    ProgramEnd& operator=(const ProgramEnd&) = delete;

    void stopFirst(Task stop);
    void afterWorkers(Task step);
    void own(std::shared_ptr<void> object);

    // Runs the steps (once: a later call answers the first one's outcome) without ending the process;
    // true when the workers finished in time and what is owned was released.
    bool finish();
    // `finish`, then the exit with `status`. Any thread may call it; the first call ends the process.
    [[noreturn]] void exit(int status);
    // The exit with `status` without any step, destroying nothing: for a program that has nothing
    // running yet, or that must not wait for anything more (a daemon whose successor waits for it to
    // be gone, a tool whose own parts went with its work).
    [[noreturn]] static void exitAtOnce(int status);

private:
    std::shared_ptr<Dispatcher> dispatcher_;
    Duration workerLimit_;
    locks::CheckedMutex mutex_;
    std::vector<Task> stops_ GUARDED_BY(mutex_);
    std::vector<Task> afterWorkers_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<void>> owned_ GUARDED_BY(mutex_);
    bool finished_ GUARDED_BY(mutex_) = false;
    bool released_ GUARDED_BY(mutex_) = false;
};

} // namespace quenlith::platform::dispatch
