/*
 * One mutex is held while either callback runs, so noting a call and deciding to exit never
 * overlap.
 */
#include "policyd/service/policy_idle_exit_gate.hpp"

namespace quenlith::policyd {

bool PolicyIdleExitGate::admit(const std::function<void()>& note) {
    platform::locks::LockGuard lock(mutex_);
    if (closed_) {
        return false;
    }
    note();
    return true;
}

bool PolicyIdleExitGate::close(const std::function<bool()>& decide) {
    platform::locks::LockGuard lock(mutex_);
    // Once closed, `decide` is not run again and every later call answers true.
    if (!closed_ && decide()) {
        closed_ = true;
    }
    return closed_;
}

bool PolicyIdleExitGate::closed() const {
    platform::locks::LockGuard lock(mutex_);
    return closed_;
}

} // namespace quenlith::policyd
