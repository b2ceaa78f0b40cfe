#pragma once

#include "policyd/session_runtime/policy_clock_reading.hpp"

namespace quenlith::policyd {

// Where the runtime reads the time. Never fails: the boot session id and the continuous time are
// optional in the reading. May be called with the runtime's state lock held, and never calls back.
class PolicyClockSource {
public:
    virtual ~PolicyClockSource() = default;
    virtual PolicyClockReading reading() = 0;
};

} // namespace quenlith::policyd
