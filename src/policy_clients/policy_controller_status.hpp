#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"

namespace quenlith::clients {

// The daemon's status as the client read it, with the uptime at which it was read so the remaining
// time can be estimated later.
struct PolicyControllerStatus {
    policy::PolicyPhase phase = policy::PolicyPhase::idle;
    std::optional<policy::PolicyMode> mode;
    std::optional<std::string> sessionID;
    std::int64_t sessionRevision = 0;
    std::int64_t storeGeneration = 0;
    std::int64_t serviceBuild = 0;
    std::uint64_t remainingMS = 0;
    std::uint64_t plannedDurationMS = 0;
    policy::PolicyServiceHealth health = policy::PolicyServiceHealth::ready;
    std::optional<std::string> goal;       // only when details are authorised
    bool detailsAuthorized = false;
    std::optional<policy::PolicyHealthSnapshotV2> snapshot; // when the health snapshot was read
    std::optional<std::string> timingMode;
    std::uint64_t finishAtUTCMS = 0;
    std::optional<std::string> timeSource;
    double observedUptime = 0; // awake uptime in seconds when the value was built

    // The time left now: the remaining time less the whole milliseconds of uptime passed since the
    // status was read (time running backwards counts as none), at least 0.
    std::uint64_t estimatedRemainingMS(double currentUptime) const;

    // An active session with time left, a ready daemon and a health snapshot that shows complete,
    // fresh (under 2 s) scans, no failed or pending termination, no maintenance, and covered browsers
    // under a healthy lease.
    bool enforcementHealthy() const;

    friend bool operator==(const PolicyControllerStatus&, const PolicyControllerStatus&) = default;
};

} // namespace quenlith::clients
