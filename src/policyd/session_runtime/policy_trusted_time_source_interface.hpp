#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "policyd/session_runtime/policy_clock_reading.hpp"
#include "policyd/session_runtime/policy_clock_source_interface.hpp"

namespace quenlith::policyd {

// A source of wall-clock samples tied to the continuous clock.
class PolicyTrustedTimeSource {
public:
    using Completion = std::function<void(std::optional<PolicyTrustedTimeSample>)>;
    virtual ~PolicyTrustedTimeSource() = default;
    // Calls `completion` exactly once, with a sample or with none.
    virtual void fetch(const std::shared_ptr<PolicyClockSource>& clock, Completion completion) = 0;
};

} // namespace quenlith::policyd
