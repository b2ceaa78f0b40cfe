#include "policyd/service/policy_idle_exit_gate.hpp"

namespace quenlith::policyd {

bool PolicyIdleExitGate::admit(const std::function<void()>& note) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    note();
    return true;
}

bool PolicyIdleExitGate::close(const std::function<bool()>& decide) {
    std::lock_guard lock(mutex_);
    if (!closed_ && decide()) {
        closed_ = true;
    }
    return closed_;
}

bool PolicyIdleExitGate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace quenlith::policyd
