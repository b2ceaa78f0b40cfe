#include "platform/dispatch/program_end.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace quenlith::platform::dispatch {

ProgramEnd::ProgramEnd(std::shared_ptr<Dispatcher> dispatcher, Duration workerLimit)
    : dispatcher_(std::move(dispatcher)), workerLimit_(workerLimit) {}

void ProgramEnd::stopFirst(Task stop) {
    locks::LockGuard lock(mutex_);
    stops_.push_back(std::move(stop));
}

void ProgramEnd::afterWorkers(Task step) {
    locks::LockGuard lock(mutex_);
    afterWorkers_.push_back(std::move(step));
}

void ProgramEnd::own(std::shared_ptr<void> object) {
    locks::LockGuard lock(mutex_);
    owned_.push_back(std::move(object));
}

bool ProgramEnd::finish() {
    // Held throughout: a second caller (another exit path) waits for the first one's outcome.
    locks::LockGuard lock(mutex_);
    if (finished_) {
        return released_;
    }
    finished_ = true;
    for (auto& stop : stops_) {
        stop();
    }
    stops_.clear();
    if (dispatcher_ && !dispatcher_->endWorkers(dispatcher_->deadlineAfter(workerLimit_))) {
        return false; // a worker still runs: everything stays as it is until the process is gone
    }
    for (auto& step : afterWorkers_) {
        step();
    }
    afterWorkers_.clear();
    while (!owned_.empty()) {
        owned_.pop_back();
    }
    released_ = true;
    return true;
}

void ProgramEnd::exit(int status) {
    (void)finish();
    exitAtOnce(status);
}

void ProgramEnd::exitAtOnce(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace quenlith::platform::dispatch
