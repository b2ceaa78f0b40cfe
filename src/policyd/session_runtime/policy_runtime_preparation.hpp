#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policyd/session_runtime/policy_preparation_engine_identity.hpp"

namespace quenlith::policyd {

// The one engine preparation the runtime grants for the next begin of a controller user.
struct PolicyRuntimePreparation {
    // Lowercase UUID made for this preparation; names it to the service layer.
    std::string token;
    std::uint32_t ownerUID = 0;
    // Lowercase UUID of the controller connection that asked.
    std::string connectionID;
    // Boot session of the clock reading at reservation.
    std::string bootSessionID;
    // Continuous-clock nanoseconds at reservation plus 180 s.
    std::uint64_t deadlineNS = 0;
    // The service layer is still activating the agent.
    bool activationInFlight = false;
    // Dead: never reused.
    bool cancelled = false;
    // The verified agent process bound to the preparation.
    std::optional<PolicyPreparationEngineIdentity> engine;

    friend bool operator==(const PolicyRuntimePreparation&, const PolicyRuntimePreparation&) = default;
};

// The answer to a reservation.
struct PolicyRuntimePreparationDecision {
    policy::PolicyResultCode result = policy::PolicyResultCode::ok;
    // The preparation's token when `result` is ok.
    std::optional<std::string> token;
    // A new preparation was made and the agent must be activated.
    bool activationRequired = false;

    friend bool operator==(const PolicyRuntimePreparationDecision&, const PolicyRuntimePreparationDecision&) = default;
};

// The user whose runtime agent must run, with the session it serves.
struct PolicyEngineDemand {
    std::uint32_t uid = 0;
    std::string sessionID;

    friend bool operator==(const PolicyEngineDemand&, const PolicyEngineDemand&) = default;
};

} // namespace quenlith::policyd
