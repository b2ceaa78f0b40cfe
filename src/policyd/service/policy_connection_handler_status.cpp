/*
 * Builds the answers that describe the daemon's state: the greeting, the status and the health
 * snapshot. Each is filled from a single runtime snapshot, so its fields agree with one another.
 * Negotiation also records on the connection whether the greeting was accepted. The goal, the site
 * policy and the policy digest are given only when details are allowed; the rest goes out either
 * way.
 */
#include <algorithm>

#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/service/policy_connection_handler.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;

const std::vector<std::string>& PolicyConnectionHandler::capabilities() {
    // Allocated once and never freed, so the returned reference stays valid even while other
    // statics are destroyed at exit.
    static const std::vector<std::string>& names = *new std::vector<std::string>{
        "applications",         "browser",           "completion_receipts",
        "settings_maintenance", "data_removal_v1",   "block_disabling_apps_v1",
        "background_runtime_v1", "runtime_preparation_v1", "timer_modes_v1",
        "begin_v2",             "health_snapshot_v2", "browser_health_v2",
        "product_maintenance_v2", "legacy_product_continuation_v2", "user_peer_check_v1", "installed_code_check_v1",
        "removal_helper_stage_v1",
    };
    return names;
}

policy::PolicyServiceHelloV1 PolicyConnectionHandler::hello(const PolicyRuntimeSnapshot& snapshot,
                                                            PolicyResultCode code, std::int64_t selectedMinor) const {
    const auto& record = snapshot.record;
    std::optional<std::string> mode;
    if (record && record->active) {
        mode = std::string(policy::toString(record->active->mode));
    }
    // Without a record the greeting reports the idle phase, with revision and generation 0.
    return policy::PolicyServiceHelloV1(
        selectedMinor, std::string(policy::PolicyXPCService::serviceVersion), policy::PolicyXPCService::serviceBuild,
        {policy::PolicyContract::stateSchema}, {policy::PolicyContract::stateSchema}, capabilities(),
        std::string(policy::toString(record ? record->phase : policy::PolicyPhase::idle)), mode,
        record ? record->sessionRevision : 0, record ? record->storeGeneration : 0,
        std::string(policy::toString(snapshot.health)), code);
}

void PolicyConnectionHandler::negotiate(const policy::PolicyClientHelloV1& request,
                                        std::function<void(policy::PolicyServiceHelloV1)> reply) {
    const auto snapshot = runtime().snapshot();
    // Schema and major must match exactly, while the client's minor range need only contain the
    // daemon's minor. Were that minor 4, a client offering 2 to 5 would pass and one offering 5 to
    // 6 would not.
    const bool accepted = peer_.has_value() && request.wireSchema() == policy::PolicyContract::wireSchema &&
                          request.protocolMajor() == policy::PolicyContract::protocolMajor &&
                          request.minimumMinor() <= policy::PolicyContract::protocolMinor &&
                          request.maximumMinor() >= policy::PolicyContract::protocolMinor &&
                          request.clientBuild() > 0 && policy::PolicyValidation::isCanonicalUUID(request.requestID());
    {
        // The three fields change under one lock, so they are never seen half updated. A refused
        // greeting counts as arrived too, and it undoes an earlier accepted one, putting the
        // client build back to 0.
        platform::locks::LockGuard lock(lock_);
        helloArrived_ = true;
        negotiated_ = accepted;
        negotiatedClientBuild_ = accepted ? request.clientBuild() : 0;
    }
    if (accepted) {
        reply(hello(snapshot, PolicyResultCode::ok, policy::PolicyContract::protocolMinor));
    } else {
        // A refusal still carries the state from the snapshot. The -1 stands where the selected
        // minor would be, since none was agreed.
        reply(hello(snapshot, peer_ ? PolicyResultCode::incompatibleProtocol : PolicyResultCode::unauthorizedPeer, -1));
    }
}

policy::PolicyStatusResponseV1 PolicyConnectionHandler::statusResponse(const PolicyRuntimeSnapshot& snapshot,
                                                                       PolicyResultCode code, bool details) const {
    const auto& record = snapshot.record;
    // Points into the caller's snapshot, so it must not be kept beyond this call.
    const policy::PolicyActiveSession* active = record && record->active ? &*record->active : nullptr;
    std::optional<std::string> goal;
    std::optional<std::string> timingMode;
    std::uint64_t finishAtUTCMS = 0;
    std::optional<std::string> timeSource;
    if (active) {
        // Of the session's fields, the goal alone depends on `details` here.
        if (details) {
            goal = active->goal;
        }
        timingMode = std::string(policy::toString(active->timingMode()));
        // A session without timing keeps a finish time of 0 and no time source, though its timing
        // mode is still reported.
        if (active->timing) {
            finishAtUTCMS = active->timing->finishAtUTCMS;
            timeSource = std::string(policy::toString(active->timing->timeSource));
        }
    }
    return policy::PolicyStatusResponseV1(
        code, record ? record->phase : policy::PolicyPhase::idle,
        active ? std::optional<policy::PolicyMode>(active->mode) : std::nullopt,
        active ? std::optional<std::string>(active->sessionID) : std::nullopt, record ? record->sessionRevision : 0,
        record ? record->storeGeneration : 0, policy::PolicyXPCService::serviceBuild, snapshot.health,
        snapshot.remainingMS, active ? active->initialDurationMS : 0, details, goal, timingMode, finishAtUTCMS,
        timeSource, snapshot.maintenanceHolder);
}

policy::PolicyStatusResponseV1 PolicyConnectionHandler::statusResponse(PolicyResultCode code) const {
    // Details are withheld whatever the code, so this form needs no authorization check.
    return statusResponse(runtime().snapshot(), code, false);
}

void PolicyConnectionHandler::status(const policy::PolicyStatusRequestV1&, const Admitted&,
                                     std::function<void(policy::PolicyStatusResponseV1)> reply) {
    // The snapshot that decides whether details are allowed is the one they are read from, so the
    // two cannot refer to different sessions.
    const auto snapshot = runtime().snapshot();
    reply(statusResponse(snapshot, PolicyResultCode::ok, detailsAuthorized(snapshot)));
}

void PolicyConnectionHandler::healthSnapshot(const policy::PolicyStatusRequestV1&, const Admitted&,
                                             std::function<void(policy::PolicyHealthSnapshotV2)> reply) {
    reply(healthSnapshotReply(PolicyResultCode::ok));
}

policy::PolicyHealthSnapshotV2 PolicyConnectionHandler::healthSnapshotReply(PolicyResultCode code) const {
    // The digest has to be asked for; the other answers here take a plain snapshot.
    const auto snapshot = runtime().snapshot(PolicyDigestInSnapshot::included);
    // Any code but ok withholds the details, even from a caller who may otherwise see them.
    const bool details = code == PolicyResultCode::ok && detailsAuthorized(snapshot);
    const auto& record = snapshot.record;
    const policy::PolicyActiveSession* active = record && record->active ? &*record->active : nullptr;

    const std::uint64_t allowance = policy::PolicyContract::maximumBrowserAllowanceMS;
    // The values are unsigned, so the used time is capped before subtracting, or an overrun would
    // wrap to a huge remainder. With an allowance of 1000, 400 used leaves 600 and 1300 used
    // leaves 0. Without a session the whole allowance remains.
    const std::uint64_t graceRemaining =
        active ? allowance - std::min(allowance, active->browserUnhealthyUsedMS) : allowance;
    std::vector<policy::PolicySiteRuleV1> siteRules;
    std::optional<std::string> siteMode;
    // Otherwise the rules stay empty and the mode unset.
    if (details && active) {
        for (const auto& rule : active->sitePolicy.rules) {
            siteRules.emplace_back(rule);
        }
        siteMode = std::string(policy::toString(active->sitePolicy.mode));
    }
    return policy::PolicyHealthSnapshotV2(statusResponse(snapshot, code, details),
                                         details ? snapshot.policyDigest : std::nullopt, snapshot.scanAgeMS,
                                         snapshot.scanCoverageComplete, snapshot.failedEnforcementCount,
                                         snapshot.browserCoverageComplete, snapshot.browserLeaseHealthy,
                                         graceRemaining, snapshot.maintenancePhase, snapshot.reasonCodes,
                                         std::move(siteRules), std::move(siteMode));
}

} // namespace quenlith::policyd
