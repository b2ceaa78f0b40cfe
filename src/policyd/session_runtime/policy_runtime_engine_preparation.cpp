/*
 * Lets an agent start ahead of a session under a token that is bound to one connection, owner,
 * boot and deadline. A reservation first makes the agent's later cleanup durable,
 * finishRuntimePreparation then binds the engine that came up, and preparationAllowsBegin admits a
 * begin with that same engine. The remaining methods derive from the record whether an agent is
 * wanted, must stop or is due for cleanup, and clear that entry. All of this is shared state under
 * the state lock; completions of waiting begins are called after it is released.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

#include <limits>

#include "platform/crypto/random.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;
using policy::PolicyValidation::isCanonicalUUID;

// ---- Runtime preparation ----------------------------------------------------------------------------

namespace {

// How long a preparation may wait for the begin it was made for.
constexpr std::uint64_t preparationLifetimeNS = 180'000'000'000;

// A refusal carries no token. Its last field is false, as it is when an existing preparation is
// reported again; a new reservation sets it to true.
PolicyRuntimePreparationDecision refused(PolicyResultCode result) {
    return PolicyRuntimePreparationDecision{result, std::nullopt, false};
}

} // namespace

// The first check that fails decides the result code. On success the preparation is left with its
// activation in flight, which finishRuntimePreparation has to end with the same token; until then
// further reservations get busy.
PolicyRuntimePreparationDecision PolicyRuntime::reserveRuntimePreparation(
    const policy::PolicyStatusRequestV1& request, std::uint32_t ownerUID, const std::string& connectionID,
    const std::function<bool()>& connectionIsOpen) {
    LockedSection section(*this);
    if (!connectionIsOpen()) {
        return refused(PolicyResultCode::enforcementUnhealthy);
    }
    storage_.expectLocked();
    // The reservation commits a record itself, so it must not displace a write that is in flight
    // or waiting for its retry.
    if (state_.session.stopped || storage_.inFlight() || storage_.failedCommit()) {
        return refused(PolicyResultCode::busy);
    }
    if (!isCanonicalUUID(request.requestID()) || !isCanonicalUUID(connectionID)) {
        return refused(PolicyResultCode::invalidRequest);
    }
    // A missing record gets the same answer as a record of another controller.
    if (!state_.session.record || state_.session.record->controllerUID != ownerUID) {
        return refused(PolicyResultCode::wrongControllerUID);
    }
    if (state_.session.record->phase != PolicyPhase::idle) {
        return refused(PolicyResultCode::alreadyActive);
    }
    if (const auto& existing = state_.preparation.runtimePreparation) {
        // The finished preparation of the same connection is simply reported again; anything else
        // (another connection's, one still activating, a dead one) blocks until it is cleared.
        if (existing->connectionID == connectionID && existing->ownerUID == ownerUID && !existing->activationInFlight &&
            existing->engine && preparationIsLive(*existing)) {
            return PolicyRuntimePreparationDecision{PolicyResultCode::ok, existing->token, false};
        }
        return refused(PolicyResultCode::busy);
    }
    if (state_.session.record->pendingEngineCleanup) {
        return refused(PolicyResultCode::busy); // the previous agent must be stopped first
    }
    admission_.expectLocked();
    if (admission_.beginWaits() || admission_.fetchingSample() || state_.clock.clockRecoveryInFlight) {
        return refused(PolicyResultCode::busy);
    }
    // Comes before leases and health are read, so the maintenance check below judges the
    // reconciled state.
    if (!reconcileMaintenanceState()) {
        state_.preparation.runtimePreparation.reset();
        state_.session.health = PolicyServiceHealth::persistenceDegraded;
        beginTimer();
        return refused(PolicyResultCode::storageDegraded);
    }
    leases_.expectLocked();
    if (state_.session.health != PolicyServiceHealth::ready || leases_.phase() || leases_.fencesDataRemoval()) {
        return refused(PolicyResultCode::maintenanceActive);
    }

    const PolicyClockReading reading = clock_->reading();
    // The bounds protect the two additions below: the deadline must fit in 64 bits and the store
    // generation must have room for one more. The record is tested again because reconciling may
    // have changed it.
    if (!reading.bootSessionID || !isCanonicalUUID(*reading.bootSessionID) || !reading.continuousNowNS ||
        *reading.continuousNowNS > std::numeric_limits<std::uint64_t>::max() - preparationLifetimeNS ||
        !state_.session.record || state_.session.record->storeGeneration == std::numeric_limits<std::int64_t>::max()) {
        return refused(PolicyResultCode::recoveryRequired);
    }
    // Asked again just before the state changes, since the connection may have closed after the
    // first check.
    if (!connectionIsOpen()) {
        return refused(PolicyResultCode::enforcementUnhealthy);
    }

    PolicyRuntimePreparation preparation;
    preparation.token = platform::crypto::randomUUID();
    preparation.ownerUID = ownerUID;
    preparation.connectionID = connectionID;
    preparation.bootSessionID = *reading.bootSessionID;
    // The lifetime is 180 s on the continuous clock, so a reading of 20 s gives a deadline of 200
    // s.
    preparation.deadlineNS = *reading.continuousNowNS + preparationLifetimeNS;
    preparation.activationInFlight = true;
    // Stored before the commit, which may release the lock. Other callers then find an activation
    // in flight, and engineCleanupDemand does not ask for the stop of an agent that is about to
    // start.
    state_.preparation.runtimePreparation = preparation;

    // The cleanup is durable before any agent starts, so the agent is stopped again even when this
    // daemon restarts before the preparation is used.
    policy::PolicyRecord next = *state_.session.record;
    next.storeGeneration += 1;
    next.pendingEngineCleanup = policy::PolicyEngineCleanup{ownerUID, *reading.bootSessionID};
    // Without the durable cleanup no agent may start, so a failed commit takes the preparation
    // back as well.
    if (!commit(policy::PolicyReduction{std::move(next), PolicyResultCode::ok, false, false})) {
        state_.preparation.runtimePreparation.reset();
        state_.session.health = PolicyServiceHealth::persistenceDegraded;
        beginTimer();
        return refused(PolicyResultCode::storageDegraded);
    }
    beginTimer();
    // The token comes from the local copy. If a disconnect cancelled the shared preparation in the
    // meantime, runtimePreparationIsCurrent answers false for it.
    return PolicyRuntimePreparationDecision{PolicyResultCode::ok, preparation.token, true};
}

// True while the token names a live preparation and the runtime is still ready, idle and free of
// leases. It does not ask whether the activation has finished, so it holds before and after that
// point.
bool PolicyRuntime::runtimePreparationIsCurrent(const std::string& token) {
    LockedSection section(*this);
    const auto& preparation = state_.preparation.runtimePreparation;
    leases_.expectLocked();
    return preparation && preparation->token == token && preparationIsLive(*preparation) && !state_.session.stopped &&
           state_.session.health == PolicyServiceHealth::ready && !leases_.phase() && !leases_.fencesDataRemoval() &&
           state_.session.record && state_.session.record->phase == PolicyPhase::idle;
}

// Ends the activation the token stands for. This works once: a second call finds no activation in
// flight and gets staleSession, as does an unknown token.
PolicyResultCode PolicyRuntime::finishRuntimePreparation(const std::string& token,
                                                         const std::optional<PolicyPreparationEngineIdentity>& engine) {
    LockedSection section(*this);
    auto& preparation = state_.preparation.runtimePreparation;
    if (!preparation || preparation->token != token || !preparation->activationInFlight) {
        return PolicyResultCode::staleSession;
    }
    preparation->activationInFlight = false;
    // A missing engine, one of another user or a preparation that died meanwhile cancels it. It is
    // kept as cancelled and not erased; being no longer live, it does not hold back
    // engineCleanupDemand.
    if (!engine || engine->uid != preparation->ownerUID || !preparationIsLive(*preparation) || state_.session.stopped) {
        preparation->cancelled = true;
        return PolicyResultCode::enforcementUnhealthy;
    }
    preparation->engine = engine;
    return PolicyResultCode::ok;
}

void PolicyRuntime::runtimePreparationEngineDisconnected(const PolicyPreparationEngineIdentity& engine) {
    LockedSection section(*this);
    auto& preparation = state_.preparation.runtimePreparation;
    if (!preparation) {
        return;
    }
    const bool bound = preparation->engine && *preparation->engine == engine;
    // No engine identity is bound until the activation finishes, so the loss of any engine of the
    // same owner counts against it.
    const bool activatingForOwner = preparation->activationInFlight && engine.uid == preparation->ownerUID;
    if (bound || activatingForOwner) {
        preparation->cancelled = true;
    }
}

// ---- Runtime preparation checks ---------------------------------------------------------------------

bool PolicyRuntime::preparationIsLive(const PolicyRuntimePreparation& preparation) {
    if (preparation.cancelled) {
        return false;
    }
    const PolicyClockReading reading = clock_->reading();
    // A missing boot or clock reading counts as dead. The deadline itself is already too late:
    // with a deadline of 200 s, a reading of exactly 200 s fails.
    return reading.bootSessionID && *reading.bootSessionID == preparation.bootSessionID && reading.continuousNowNS &&
           *reading.continuousNowNS < preparation.deadlineNS;
}

// The begin must come from the owner with exactly the engine identity that the activation bound;
// another engine of the same user is not enough. The caller holds the state lock, as nothing here
// takes it.
bool PolicyRuntime::preparationAllowsBegin(std::uint32_t ownerUID,
                                           const std::optional<PolicyPreparationEngineIdentity>& engine) {
    const auto& preparation = state_.preparation.runtimePreparation;
    if (!preparation || preparation->ownerUID != ownerUID || preparation->activationInFlight || !preparation->engine ||
        !engine || *engine != *preparation->engine || !preparationIsLive(*preparation)) {
        return false;
    }
    // The begin takes over the engine cleanup that the reservation wrote for this owner and boot.
    const auto& record = state_.session.record;
    return record && record->pendingEngineCleanup && record->pendingEngineCleanup->ownerUID == ownerUID &&
           record->pendingEngineCleanup->bootSessionID == preparation->bootSessionID;
}

// ---- Engine demand ----------------------------------------------------------------------------------

std::optional<PolicyEngineDemand> PolicyRuntime::engineDemand() {
    LockedSection section(*this);
    if (state_.clock.clockRecoveryInFlight || state_.session.stopped) {
        return std::nullopt;
    }
    leases_.expectLocked();
    if (leases_.phase() || state_.session.health == PolicyServiceHealth::maintenance) {
        return std::nullopt;
    }
    const auto& record = state_.session.record;
    if (!record || !record->active || currentRemainingMS() == 0) {
        return std::nullopt;
    }
    // The phase is not consulted: an arming, active or expiring session with time left keeps its agent.
    const policy::PolicyActiveSession& active = *state_.session.record->active;
    // A session without timing is not tied to a boot here, so its demand stands without a clock
    // reading.
    if (active.timing) {
        const PolicyClockReading reading = clock_->reading();
        if (reading.bootSessionID != active.bootSessionID) {
            return std::nullopt;
        }
    }
    return PolicyEngineDemand{active.ownerUID, active.sessionID};
}

// Returns the owner while the session belongs to the current boot and is expiring or has no time
// left. An unknown boot gives no answer, since the agent could then belong to an earlier one.
std::optional<std::uint32_t> PolicyRuntime::engineStopRequired() {
    LockedSection section(*this);
    if (state_.clock.clockRecoveryInFlight) {
        return std::nullopt;
    }
    const auto& record = state_.session.record;
    if (!record || !record->active) {
        return std::nullopt;
    }
    const PolicyClockReading reading = clock_->reading();
    if (!reading.bootSessionID || *reading.bootSessionID != record->active->bootSessionID) {
        return std::nullopt;
    }
    const std::uint32_t owner = record->active->ownerUID;
    if (record->phase == PolicyPhase::expiring || currentRemainingMS() == 0) {
        return owner;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> PolicyRuntime::engineCleanupDemand() {
    LockedSection section(*this);
    // A preparation in progress or in use holds the agent.
    if (const auto& preparation = state_.preparation.runtimePreparation) {
        // An activation in flight counts even when the preparation has been cancelled, so the stop
        // waits until finishRuntimePreparation has been called.
        if (preparation->activationInFlight || preparationIsLive(*preparation)) {
            return std::nullopt;
        }
    }
    admission_.expectLocked();
    storage_.expectLocked();
    // These states can still lead to a new record, and a begin may take the cleanup over, so the
    // answer waits for them.
    if (state_.session.stopped || state_.clock.clockRecoveryInFlight || storage_.inFlight() ||
        admission_.fetchingSample() || storage_.failedCommit() || admission_.beginWaits()) {
        return std::nullopt;
    }
    const auto& record = state_.session.record;
    if (!record || record->phase != PolicyPhase::idle || !record->pendingEngineCleanup) {
        return std::nullopt;
    }
    // A cleanup of an earlier boot needs no stop: that boot's agent is gone.
    const PolicyClockReading reading = clock_->reading();
    if (!reading.bootSessionID || *reading.bootSessionID != record->pendingEngineCleanup->bootSessionID) {
        return std::nullopt;
    }
    return record->pendingEngineCleanup->ownerUID;
}

bool PolicyRuntime::completeEngineCleanup(std::chrono::milliseconds storeWait) {
    // The lambda states the lock requirement itself, because static lock checking treats it as a
    // function of its own.
    return onceStoreIsFree(storeWait, [this]() REQUIRES(stateLock_) { return clearEngineCleanup(); });
}

// Removes the pending cleanup from the record, given an idle session and no activation in flight.
// True means that none is owed any more, which includes the case where none was.
bool PolicyRuntime::clearEngineCleanup() {
    stateLock_.expectHeld();
    storage_.expectLocked();
    if (state_.session.stopped || storage_.inFlight() || storage_.failedCommit()) {
        return false;
    }
    const auto& record = state_.session.record;
    const auto& preparation = state_.preparation.runtimePreparation;
    if (!record || record->phase != PolicyPhase::idle || record->active ||
        (preparation && preparation->activationInFlight)) {
        return false;
    }
    if (!record->pendingEngineCleanup) {
        return true;
    }
    const policy::PolicyEngineCleanup cleanup = *record->pendingEngineCleanup;
    // The entry is cleared for the boot it was written in; with another or unknown boot it stays
    // and the caller gets false.
    const PolicyClockReading reading = clock_->reading();
    if (!reading.bootSessionID || *reading.bootSessionID != cleanup.bootSessionID) {
        return false;
    }
    const policy::PolicyReduction reduction = PolicyReducer::finishEngineCleanup(*record, cleanup);
    if (reduction.result != PolicyResultCode::ok) {
        return false; // the record cannot take another generation; the cleanup stays
    }
    if (!commit(reduction)) {
        state_.session.health = PolicyServiceHealth::persistenceDegraded;
        return false;
    }
    // The commit has to succeed first, since engineCleanupDemand still needs the entry after a
    // failed write. From here on a new reservation is no longer turned away because of the old
    // preparation.
    state_.preparation.runtimePreparation.reset();
    // Only the storage fault is lifted, as the commit has just gone through; other health states
    // are left as they are.
    if (state_.session.health == PolicyServiceHealth::persistenceDegraded) {
        state_.session.health = PolicyServiceHealth::ready;
    }
    return true;
}

// Withdraws in turn what the connection stood for: its preparation, a begin waiting for the time
// and a begin waiting for a scan. The lock is taken separately for each, so the completions can
// run in between without it.
void PolicyRuntime::controllerDisconnected(const std::string& connectionID) {
    {
        LockedSection section(*this);
        auto& preparation = state_.preparation.runtimePreparation;
        if (preparation && preparation->connectionID == connectionID) {
            // Marked and not erased, so an activation still in flight finds its token and is told
            // in finishRuntimePreparation that it failed.
            preparation->cancelled = true;
        }
    }

    // A begin waiting for a wall-clock sample on this connection gets its one answer here.
    PolicySessionAdmission::Completion timeCompletion;
    policy::PolicyReduction refusal;
    {
        LockedSection section(*this);
        admission_.expectLocked();
        if (auto waiting = admission_.takeTimeBegin(connectionID)) {
            timeCompletion = std::move(waiting->completion);
            refusal = reductionForUnavailable(PolicyResultCode::enforcementUnhealthy);
        }
    }
    if (timeCompletion) {
        timeCompletion(refusal);
    }

    // The connection can no longer vouch for browsers; a begin waiting for a scan on it is refused.
    std::function<void(std::optional<PolicyResultCode>)> finish;
    {
        LockedSection section(*this);
        // The connection is removed before the observations are judged again, so the guard's new
        // decision is made without it.
        browserGuard_->disconnect(connectionID);
        state_.browser.browserEnforcementHealthy = false;
        applyLatestObservations();
        // Taken after the observations were applied. Should a scan have released this begin
        // meanwhile, there is nothing left to take and no refusal is sent.
        if (auto pending = admission_.takeScanBegin(connectionID)) {
            finish = std::move(pending->finish);
        }
    }
    if (finish) {
        finish(PolicyResultCode::enforcementUnhealthy);
    }
}

} // namespace quenlith::policyd
