#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"
#include "policyd/session_runtime/policy_preparation_engine_identity.hpp"

namespace quenlith::policyd {

// A session begin as the engine peer asked for it, with what the daemon knows of that peer: the one
// value that admission hands to arming, whether the begin runs at once, after a wall-clock sample or
// after a fresh scan.
struct PolicyRuntimeBegin {
    policy::PolicyArmRequestV1 armRequest;
    std::uint32_t ownerUID = 0;
    // The daemon's own binary digest, recorded as the authority that armed the session.
    std::string authorityBinarySHA256;
    // The arming connection; the browser guard is handed to it once the session is armed.
    std::string connectionID;
    // The browser preflight the peer sent with its begin.
    std::vector<policy::PolicyBrowserHealthEntryV1> preflightEntries;
    bool noRunningBrowser = false;
    // The engine of the peer, when it holds a runtime preparation.
    std::optional<PolicyPreparationEngineIdentity> preparationEngine;

    friend bool operator==(const PolicyRuntimeBegin&, const PolicyRuntimeBegin&) = default;
};

} // namespace quenlith::policyd
