/*
 * Keeps at most one preparation, held in memory with a token and a deadline, for an engine that is
 * started before a session begins. reserveRuntimePreparation makes it and stores a matching
 * cleanup entry in the record; finishRuntimePreparation then binds the started engine to it or
 * cancels it. In between, runtimePreparationIsCurrent tells whether a token still holds, and a
 * disconnect of the engine cancels the preparation. All four methods work under the runtime's
 * lock.
 */
#include <limits>

#include "platform/crypto/random.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;
using policy::PolicyValidation::isCanonicalUUID;

namespace {

// How long a preparation may wait for the begin it was made for.
constexpr std::uint64_t preparationLifetimeNS = 180'000'000'000;

// The last value is true only for a newly made reservation, so a refusal carries neither a token
// nor a request to activate.
PolicyRuntimePreparationDecision refused(PolicyResultCode result) {
    return PolicyRuntimePreparationDecision{result, std::nullopt, false};
}

} // namespace

PolicyRuntimePreparationDecision PolicyRuntime::reserveRuntimePreparation(
    const policy::PolicyStatusRequestV1& request, std::uint32_t ownerUID, const std::string& connectionID,
    const std::function<bool()>& connectionIsOpen) {
    LockedSection section(*this);
    if (!connectionIsOpen()) {
        return refused(PolicyResultCode::enforcementUnhealthy);
    }
    if (session_.stopped || storage_.inFlight() || storage_.failedCommit()) {
        return refused(PolicyResultCode::busy);
    }
    if (!isCanonicalUUID(request.requestID()) || !isCanonicalUUID(connectionID)) {
        return refused(PolicyResultCode::invalidRequest);
    }
    // A missing record and a foreign owner get the same answer. The checks that follow can then
    // use the record directly.
    if (!session_.record || session_.record->controllerUID != ownerUID) {
        return refused(PolicyResultCode::wrongControllerUID);
    }
    if (session_.record->phase != PolicyPhase::idle) {
        return refused(PolicyResultCode::alreadyActive);
    }
    if (const auto& existing = preparation_.runtimePreparation) {
        // The finished preparation of the same connection is simply reported again; anything else
        // (another connection's, one still activating, a dead one) blocks until it is cleared.
        if (existing->connectionID == connectionID && existing->ownerUID == ownerUID && !existing->activationInFlight &&
            existing->engine && preparationIsLive(*existing)) {
            // The token is the old one and its deadline is not extended. The false tells the
            // caller that there is no new activation to carry out.
            return PolicyRuntimePreparationDecision{PolicyResultCode::ok, existing->token, false};
        }
        return refused(PolicyResultCode::busy);
    }
    // A successful reservation writes this entry itself, so even after its slot is cleared the
    // next one waits until the entry is gone from the record.
    if (session_.record->pendingEngineCleanup) {
        return refused(PolicyResultCode::busy); // the previous agent must be stopped first
    }
    if (admission_.beginWaits() || admission_.fetchingSample() || clockState_.clockRecoveryInFlight) {
        return refused(PolicyResultCode::busy);
    }
    if (!reconcileMaintenanceState()) {
        preparation_.runtimePreparation.reset();
        session_.health = PolicyServiceHealth::persistenceDegraded;
        beginTimer();
        return refused(PolicyResultCode::storageDegraded);
    }
    if (session_.health != PolicyServiceHealth::ready || leases_.phase() ||
        leases_.fencesDataRemoval()) {
        return refused(PolicyResultCode::maintenanceActive);
    }

    const PolicyClockReading reading = clock_->reading();
    // Rules out overflow in both sums made below: the deadline cannot wrap, and the store
    // generation can still be raised by one. With a clock at 5000000000 ns the deadline becomes
    // 185000000000 ns.
    if (!reading.bootSessionID || !isCanonicalUUID(*reading.bootSessionID) || !reading.continuousNowNS ||
        *reading.continuousNowNS > std::numeric_limits<std::uint64_t>::max() - preparationLifetimeNS ||
        !session_.record || session_.record->storeGeneration == std::numeric_limits<std::int64_t>::max()) {
        return refused(PolicyResultCode::recoveryRequired);
    }
    // Asked a second time because the connection may have closed during the checks above. This is
    // the last point where nothing has been reserved or stored.
    if (!connectionIsOpen()) {
        return refused(PolicyResultCode::enforcementUnhealthy);
    }

    PolicyRuntimePreparation preparation;
    preparation.token = platform::crypto::randomUUID();
    preparation.ownerUID = ownerUID;
    preparation.connectionID = connectionID;
    preparation.bootSessionID = *reading.bootSessionID;
    preparation.deadlineNS = *reading.continuousNowNS + preparationLifetimeNS;
    // Stays set until finishRuntimePreparation is called with this token. Until then a second
    // reservation gets busy, even from the same connection.
    preparation.activationInFlight = true;
    preparation_.runtimePreparation = preparation;

    // The cleanup is durable before any agent starts, so the agent is stopped again even when this
    // daemon restarts before the preparation is used.
    policy::PolicyRecord next = *session_.record;
    // Each stored change raises the generation, here for example from 7 to 8.
    next.storeGeneration += 1;
    next.pendingEngineCleanup = policy::PolicyEngineCleanup{ownerUID, *reading.bootSessionID};
    // The slot is already filled at this point, so a failed commit has to empty it again;
    // otherwise a preparation would remain without its stored cleanup.
    if (!commit(policy::PolicyReduction{std::move(next), PolicyResultCode::ok, false, false})) {
        preparation_.runtimePreparation.reset();
        session_.health = PolicyServiceHealth::persistenceDegraded;
        beginTimer();
        return refused(PolicyResultCode::storageDegraded);
    }
    beginTimer();
    return PolicyRuntimePreparationDecision{PolicyResultCode::ok, preparation.token, true};
}

// Checks again what may have changed since the reservation: the slot, the deadline, health, leases
// and phase. It does not require a bound engine, so it can be true during activation. The answer
// holds only for the moment it is given, as the lock is released on return.
bool PolicyRuntime::runtimePreparationIsCurrent(const std::string& token) {
    LockedSection section(*this);
    const auto& preparation = preparation_.runtimePreparation;
    return preparation && preparation->token == token && preparationIsLive(*preparation) && !session_.stopped &&
           session_.health == PolicyServiceHealth::ready && !leases_.phase() &&
           !leases_.fencesDataRemoval() && session_.record && session_.record->phase == PolicyPhase::idle;
}

PolicyResultCode PolicyRuntime::finishRuntimePreparation(const std::string& token,
                                                         const std::optional<PolicyPreparationEngineIdentity>& engine) {
    LockedSection section(*this);
    auto& preparation = preparation_.runtimePreparation;
    if (!preparation || preparation->token != token || !preparation->activationInFlight) {
        return PolicyResultCode::staleSession;
    }
    // Cleared before the outcome is judged, so a failed activation is finished as well and a
    // second call with the same token gets staleSession.
    preparation->activationInFlight = false;
    if (!engine || engine->uid != preparation->ownerUID || !preparationIsLive(*preparation) || session_.stopped) {
        // The cancelled preparation stays in the slot without an engine, so new reservations get
        // busy until it is cleared.
        preparation->cancelled = true;
        return PolicyResultCode::enforcementUnhealthy;
    }
    preparation->engine = engine;
    return PolicyResultCode::ok;
}

void PolicyRuntime::runtimePreparationEngineDisconnected(const PolicyPreparationEngineIdentity& engine) {
    LockedSection section(*this);
    auto& preparation = preparation_.runtimePreparation;
    if (!preparation) {
        return;
    }
    const bool bound = preparation->engine && *preparation->engine == engine;
    // During activation the engine's identity is not yet known, so only the user ID can be
    // compared: the loss of any engine of that owner cancels. Once an engine is bound, only the
    // loss of exactly that engine counts, and another one with the same user ID is ignored.
    const bool activatingForOwner = preparation->activationInFlight && engine.uid == preparation->ownerUID;
    if (bound || activatingForOwner) {
        preparation->cancelled = true;
    }
}

} // namespace quenlith::policyd
