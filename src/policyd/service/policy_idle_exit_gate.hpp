#pragma once

#include <functional>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::policyd {

// Orders the daemon's decision to exit when idle against the calls that arrive on its connections: a
// call is let in (and noted by its connection) only before the decision, and the decision is taken
// only between two calls being let in. So the lifetime loop's last look at the connections sees every
// call it would cut, and a call that comes after the decision is refused instead of being lost.
class PolicyIdleExitGate {
public:
    // Runs `note` and answers true while the daemon has not decided to exit; answers false after.
    bool admit(const std::function<void()>& note);
    // Runs `decide` with no call being let in meanwhile; a true answer closes the gate for good.
    bool close(const std::function<bool()>& decide);
    bool closed() const;

private:
    mutable platform::locks::CheckedMutex mutex_;
    bool closed_ GUARDED_BY(mutex_) = false;
};

} // namespace quenlith::policyd
