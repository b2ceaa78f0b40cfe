#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::policyd {

// One reading of the clocks. Continuous instants are nanoseconds of the continuous clock (which counts
// sleep and restarts at boot), so each is meaningful only together with the boot session id.
struct PolicyClockReading {
    // Lowercase canonical UUID of the current boot; none when it cannot be read.
    std::optional<std::string> bootSessionID;
    // Continuous clock now; none when it cannot be read.
    std::optional<std::uint64_t> continuousNowNS;
    // Awake uptime elapsed since the previous reading of the same clock source (for the first
    // reading: since the source was created).
    std::uint64_t awakeFallbackElapsedMS = 0;
    // Wall clock, milliseconds since 1970 UTC, clamped to 1970 ... 2100.
    std::uint64_t wallUTCMS = 0;
    // Trusted UTC now, when the runtime projected one from a trusted time sample.
    std::optional<std::uint64_t> trustedUTCMS;
    policy::PolicyTimeSource trustedTimeSource = policy::PolicyTimeSource::signedTime;

    friend bool operator==(const PolicyClockReading&, const PolicyClockReading&) = default;
};

// The result of restoring a stored session against a reading.
struct PolicyClockCalculation {
    std::uint64_t remainingMS = 0;
    std::string bootSessionID;
    std::uint64_t continuousCheckpointNS = 0;
    // Awake uptime, not the continuous clock, measured the elapsed time.
    bool usedFallback = false;
    // The stored boot session was not confirmed as the current one.
    bool bootChanged = false;

    friend bool operator==(const PolicyClockCalculation&, const PolicyClockCalculation&) = default;
};

// A wall-clock sample tied to the continuous clock of one boot.
struct PolicyTrustedTimeSample {
    std::uint64_t utcMS = 0;
    std::string bootSessionID;
    std::uint64_t continuousNS = 0;
    std::uint64_t uncertaintyMS = 0;
    policy::PolicyTimeSource source = policy::PolicyTimeSource::signedTime;

    static constexpr std::uint64_t defaultMaximumAgeMS = 30'000;

    // UTC now, carried forward from the sample on the continuous clock: none unless the reading is of
    // the sample's boot, has continuous time not before the sample's, and the sample is at most
    // `maximumAgeMS` old; none when the sum overflows.
    std::optional<std::uint64_t> projectedUTC(const PolicyClockReading& reading,
                                              std::uint64_t maximumAgeMS = defaultMaximumAgeMS) const;

    friend bool operator==(const PolicyTrustedTimeSample&, const PolicyTrustedTimeSample&) = default;
};

} // namespace quenlith::policyd
