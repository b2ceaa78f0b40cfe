#pragma once

#include <cstdint>

#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::policy {

// The timing record of a session whose end is a fixed wall-clock instant. Built as
// `PolicySessionTiming{.finishAtUTCMS = t}` it has schema 1, mode fixedFinish, anchor generation 1,
// time source signedTime and nothing counted yet; decoding keeps whatever it reads.
struct PolicySessionTiming {
    std::int64_t schema = 1;
    PolicyTimingMode mode = PolicyTimingMode::fixedFinish;
    std::uint64_t finishAtUTCMS = 0;
    // Raised by one each time a checkpoint finds a new boot session.
    std::uint64_t anchorGeneration = 1;
    PolicyTimeSource timeSource = PolicyTimeSource::signedTime;
    // Focus time already counted on the continuous clock; never above the initial duration.
    std::uint64_t countedContinuousMS = 0;
    friend bool operator==(const PolicySessionTiming&, const PolicySessionTiming&) = default;
};

} // namespace quenlith::policy
