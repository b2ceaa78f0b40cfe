/*
 * Derives from the session record whose agent should run, must stop or still has to be cleaned up,
 * and removes the cleanup entry once it is done. The three queries take the state lock, change
 * nothing and return empty while clock recovery is in flight. completeEngineCleanup commits the
 * removal, and controllerDisconnected withdraws what depended on a connection, calling completions
 * after the lock is released.
 */
#include "policyd/session_runtime/policy_reducer.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;

std::optional<PolicyEngineDemand> PolicyRuntime::engineDemand() {
    LockedSection section(*this);
    if (clockState_.clockRecoveryInFlight || session_.stopped) {
        return std::nullopt;
    }
    if (leases_.phase() || session_.health == PolicyServiceHealth::maintenance) {
        return std::nullopt;
    }
    const auto& record = session_.record;
    if (!record || !record->active || currentRemainingMS() == 0) {
        return std::nullopt;
    }
    // The phase is not consulted: an arming, active or expiring session with time left keeps its agent.
    const policy::PolicyActiveSession& active = *session_.record->active;
    // The boot is compared only for a session that has timing; one without it keeps its demand
    // whatever the clock reads.
    if (active.timing) {
        const PolicyClockReading reading = clock_->reading();
        if (reading.bootSessionID != active.bootSessionID) {
            return std::nullopt;
        }
    }
    return PolicyEngineDemand{active.ownerUID, active.sessionID};
}

// Names the owner whose agent must stop. Unlike engineDemand it does not look at maintenance or
// the stopped flag, so the answer can be given in those states too.
std::optional<std::uint32_t> PolicyRuntime::engineStopRequired() {
    LockedSection section(*this);
    if (clockState_.clockRecoveryInFlight) {
        return std::nullopt;
    }
    const auto& record = session_.record;
    if (!record || !record->active) {
        return std::nullopt;
    }
    const PolicyClockReading reading = clock_->reading();
    if (!reading.bootSessionID || *reading.bootSessionID != record->active->bootSessionID) {
        return std::nullopt;
    }
    const std::uint32_t owner = record->active->ownerUID;
    // The remaining time decides for the other phases: an active session with 1 ms left yields
    // nothing, with 0 its owner.
    if (record->phase == PolicyPhase::expiring || currentRemainingMS() == 0) {
        return owner;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> PolicyRuntime::engineCleanupDemand() {
    LockedSection section(*this);
    // A preparation in progress or in use holds the agent.
    if (const auto& preparation = preparation_.runtimePreparation) {
        // A preparation that was cancelled or has run out falls through, so its agent can be
        // stopped.
        if (preparation->activationInFlight || preparationIsLive(*preparation)) {
            return std::nullopt;
        }
    }
    // A write, a sample or a waiting begin may be about to change the record, so no cleanup is
    // asked for until they are done.
    if (session_.stopped || clockState_.clockRecoveryInFlight || storage_.inFlight() ||
        admission_.fetchingSample() || storage_.failedCommit() || admission_.beginWaits()) {
        return std::nullopt;
    }
    const auto& record = session_.record;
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
    return onceStoreIsFree(storeWait, [this] { return completeEngineCleanupLocked(); });
}

// Runs with the state lock held. Returns true once no cleanup is owed, also when there was none,
// so a repeated call succeeds.
bool PolicyRuntime::completeEngineCleanupLocked() {
    stateLock_.expectHeld();
    if (session_.stopped || storage_.inFlight() || storage_.failedCommit()) {
        return false;
    }
    const auto& record = session_.record;
    const auto& preparation = preparation_.runtimePreparation;
    if (!record || record->phase != PolicyPhase::idle || record->active ||
        (preparation && preparation->activationInFlight)) {
        return false;
    }
    if (!record->pendingEngineCleanup) {
        return true;
    }
    const policy::PolicyEngineCleanup cleanup = *record->pendingEngineCleanup;
    const PolicyClockReading reading = clock_->reading();
    if (!reading.bootSessionID || *reading.bootSessionID != cleanup.bootSessionID) {
        return false;
    }
    const policy::PolicyReduction reduction = PolicyReducer::finishEngineCleanup(*record, cleanup);
    if (reduction.result != PolicyResultCode::ok) {
        return false; // the record cannot take another generation; the cleanup stays
    }
    if (!commit(reduction)) {
        session_.health = PolicyServiceHealth::persistenceDegraded;
        return false;
    }
    // Dropped after the commit, so a failed write leaves the preparation in place together with
    // its cleanup entry.
    preparation_.runtimePreparation.reset();
    // The commit has shown that storage works again, so this one kind of degraded health is
    // lifted; maintenance, for example, stays.
    if (session_.health == PolicyServiceHealth::persistenceDegraded) {
        session_.health = PolicyServiceHealth::ready;
    }
    return true;
}

void PolicyRuntime::controllerDisconnected(const std::string& connectionID) {
    {
        LockedSection section(*this);
        auto& preparation = preparation_.runtimePreparation;
        if (preparation && preparation->connectionID == connectionID) {
            preparation->cancelled = true;
        }
    }

    // A begin waiting for a wall-clock sample on this connection gets its one answer here.
    PolicySessionAdmission::Completion timeCompletion;
    policy::PolicyReduction refusal;
    {
        LockedSection section(*this);
        // Taken out under the lock, so the completion has one owner and is called once, after the
        // lock is free.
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
        // The guard drops the connection before the observations are judged again, so the new
        // evaluation does not count on it.
        browserGuard_->disconnect(connectionID);
        browser_.browserEnforcementHealthy = false;
        applyObservations(enforcementState_.latestProcesses);
        if (auto pending = admission_.takeScanBegin(connectionID)) {
            finish = std::move(pending->finish);
        }
    }
    if (finish) {
        finish(PolicyResultCode::enforcementUnhealthy);
    }
}

} // namespace quenlith::policyd
