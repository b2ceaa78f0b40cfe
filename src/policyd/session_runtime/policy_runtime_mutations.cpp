/*
 * Carries out a controller's change in three steps under one lock: mutationBlocked decides whether
 * the record may change now, PolicyReducer works out the next record from the present one, and
 * applyAndCommit stores it and turns a stop into a receipt. Browser health reports do not go
 * through the reducer; once they match the running session they go to browserGuard_ and then into
 * an enforcement pass. stop() empties the waiting begins under the lock and answers them after
 * leaving it.
 */
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "policyd/session_runtime/policy_digests.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

// The controller's changes of a running or finished session (normal stop, the two application lists,
// the receipt acknowledgement), the engine's browser health reports, and stop().
namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyReduction;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;

namespace {

// The refusal every mutation gives while the record cannot safely change, or none.
std::optional<PolicyResultCode> mutationBlocked(const PolicyStorageHandover& storage,
                                                const PolicyRuntimeSessionState& session) {
    // Storage trouble is tested before the missing record, so a caller facing both gets busy
    // rather than notIdle. When no code comes back, a record is present, and the callers rely on
    // that when they dereference session_.record unchecked.
    if (storage.inFlight() || storage.failedCommit() || session.projectionDeliveryFailed) {
        return PolicyResultCode::busy;
    }
    if (!session.record) {
        return PolicyResultCode::notIdle;
    }
    return std::nullopt;
}

} // namespace

PolicyReduction PolicyRuntime::stopNormal(const policy::PolicyMutationRequest& request) {
    LockedSection section(*this);
    if (auto blocked = mutationBlocked(storage_, session_)) {
        return reductionForUnavailable(*blocked);
    }
    // The reducer only computes the stop here; nothing is stored yet. A refused or replayed stop
    // returns below, before the checkpoint, so repeating a request does not disturb the record.
    PolicyReduction stop = PolicyReducer::beginNormalStop(*session_.record, request);
    if (stop.result != PolicyResultCode::ok || stop.replayed) {
        return stop;
    }
    // The stop record carries the session's time as of now, so the receipt counts what was focused.
    const PolicyReduction checkpointed = checkpoint(*session_.record);
    // The checkpoint is an improvement, not a condition: if it fails, or either record has no
    // active part, the stop goes on with the active data the reducer gave it.
    if (checkpointed.result == PolicyResultCode::ok && checkpointed.record.active && stop.record.active) {
        stop.record.active = checkpointed.record.active;
    }
    return applyAndCommit(PolicyReduction{std::move(stop.record), PolicyResultCode::ok, false, false});
}

PolicyReduction PolicyRuntime::addBlocked(const policy::PolicyMutationRequest& request,
                                          const policy::PolicyProcessIdentity& identity) {
    LockedSection section(*this);
    if (auto blocked = mutationBlocked(storage_, session_)) {
        return reductionForUnavailable(*blocked);
    }
    // A refusal by the reducer also passes through applyAndCommit, which hands it back unchanged
    // without touching storage.
    return applyAndCommit(PolicyReducer::addBlockedApplication(*session_.record, request, identity));
}

PolicyReduction PolicyRuntime::addAllowedNormal(const policy::PolicyMutationRequest& request,
                                                const policy::PolicyProcessIdentity& identity) {
    LockedSection section(*this);
    if (auto blocked = mutationBlocked(storage_, session_)) {
        return reductionForUnavailable(*blocked);
    }
    return applyAndCommit(PolicyReducer::addAllowedApplicationNormal(*session_.record, request, identity));
}

// Goes through the same gate and commit as the other changes. The reducer gets the request's ID,
// hash, session ID and completion sequence and judges them against the record.
PolicyReduction PolicyRuntime::acknowledgeReceipt(const policy::PolicyCompletionAckRequestV1& request) {
    LockedSection section(*this);
    if (auto blocked = mutationBlocked(storage_, session_)) {
        return reductionForUnavailable(*blocked);
    }
    return applyAndCommit(PolicyReducer::acknowledgeCompletionReceipt(
        *session_.record, request.requestID(), request.canonicalRequestSHA256(), request.sessionID(),
        request.completionSequence()));
}

// Must be called with the lock held, since it reads and replaces session state. Results other than
// ok leave at once; an ok result is stored only if its record differs from the current one.
PolicyReduction PolicyRuntime::applyAndCommit(PolicyReduction reduction) {
    if (reduction.result != PolicyResultCode::ok) {
        return reduction;
    }
    // A stop from the active phase ends with the time actually left, not the last checkpoint's.
    if (reduction.record.phase == PolicyPhase::expiring && session_.record &&
        session_.record->phase == PolicyPhase::active) {
        if (reduction.record.active) {
            // For example, if the last checkpoint held 60000 ms and 48000 ms are left now, 48000
            // is what gets stored.
            reduction.record.active->remainingMS = currentRemainingMS();
        }
        // Rebuilt to set restrictionsShouldBeActive to false, because a session that is expiring
        // no longer asks for restrictions; the replayed flag is kept.
        reduction = PolicyReduction{std::move(reduction.record), PolicyResultCode::ok, reduction.replayed, false};
    }
    if (session_.record && *session_.record == reduction.record) {
        return reduction; // nothing to store: replays of accepted requests end here
    }

    // The expiring record is committed first and finishExpiry runs only if that worked, so a
    // receipt is never made from a stop that was not stored. A failure of either step ends in the
    // same degraded answer.
    bool failed = !commit(reduction);
    if (!failed && reduction.record.phase == PolicyPhase::expiring) {
        // A normal stop becomes a receipt within the same call.
        failed = !finishExpiry(policy::PolicyCompletionReason::normalStop, std::nullopt);
    }
    if (failed) {
        session_.health = PolicyServiceHealth::persistenceDegraded;
        // After a failure the caller is shown the record the session really holds, not the one it
        // asked for. The requested record is used only when the session has none.
        const policy::PolicyRecord shown = session_.record ? *session_.record : reduction.record;
        return PolicyReduction{shown, PolicyResultCode::storageDegraded, false, reduction.restrictionsShouldBeActive};
    }
    return reduction;
}

PolicyResultCode PolicyRuntime::reportBrowserHealth(const policy::PolicyBrowserHealthRequestV1& request,
                                                    const std::string& connectionID, std::int64_t sequence,
                                                    const std::string& policyDigest) {
    LockedSection section(*this);
    const auto& record = session_.record;
    if (!record || !record->active || record->phase != PolicyPhase::active) {
        return PolicyResultCode::notIdle;
    }
    // The phase can still be active when the time has already run out, so the remaining time is
    // tested separately.
    if (currentRemainingMS() == 0) {
        return PolicyResultCode::notIdle;
    }
    const policy::PolicyActiveSession& active = *record->active;
    // The comparison is skipped only when an empty digest and the connection ID "legacy" come
    // together. Otherwise the digest is computed anew from the active session, and one that cannot
    // be computed counts as a mismatch.
    if (!(policyDigest.empty() && connectionID == "legacy")) {
        const auto expected = PolicyDigests::policyDigest(active);
        if (!expected || *expected != policyDigest) {
            return PolicyResultCode::staleSession;
        }
    }
    const policy::PolicyMutationRequest mutation = request.domainValue();
    if (!policy::PolicyValidation::validate(mutation)) {
        return PolicyResultCode::staleSession;
    }
    // Both values must match exactly: with the record at session revision 5, a report made for
    // revision 4 is stale.
    if (mutation.expectedSessionID != active.sessionID || mutation.expectedSessionRevision != record->sessionRevision) {
        return PolicyResultCode::staleSession;
    }

    PolicyBrowserHealthReport report;
    // The time of receipt comes from the daemon's own uptime, not from the request.
    report.receivedUptime = uptime();
    report.sessionID = mutation.expectedSessionID;
    report.sessionRevision = mutation.expectedSessionRevision;
    report.catalogRevision = request.catalogRevision();
    report.noRunningBrowser = request.noRunningBrowser();
    report.entries = request.entries();
    report.connectionID = connectionID;
    report.sequence = sequence;
    report.policyDigest = policyDigest;
    // The guard has the last word, and a report it turns down causes no enforcement pass.
    if (!browserGuard_->accept(report, active, record->sessionRevision)) {
        return PolicyResultCode::invalidRequest;
    }
    // The enforcement pass sees the new browser state at once.
    applyObservations(enforcementState_.latestProcesses);
    return PolicyResultCode::ok;
}

void PolicyRuntime::stop() {
    // Declared outside the locked block so that the begin taken there can be answered after the
    // lock is released. The same pattern is used for scanBegin below.
    std::optional<PolicyRuntimePendingTimeBegin> timeBegin;
    {
        LockedSection section(*this);
        timeBegin = admission_.takeTimeBegin(std::nullopt);
        clockState_.clockRecoveryInFlight = false;
    }
    if (timeBegin) {
        // Building the refusal needs the lock again, but only for the length of this lambda. The
        // completion then runs outside it, so it does not hold up other users of the runtime.
        policy::PolicyReduction refusal = [&] {
            LockedSection section(*this);
            return reductionForUnavailable(PolicyResultCode::enforcementUnhealthy);
        }();
        timeBegin->completion(std::move(refusal));
    }

    std::optional<PolicyRuntimePendingBegin> scanBegin;
    {
        LockedSection section(*this);
        // While this flag is set, reserveRuntimePreparation answers busy and
        // finishRuntimePreparation cancels the preparation.
        session_.stopped = true;
        cancelTimer();
        termination_.forgetTargets();
        scanBegin = admission_.takeScanBegin(std::nullopt);
    }
    // The finish callback may be empty, and calling an empty std::function would throw.
    if (scanBegin && scanBegin->finish) {
        scanBegin->finish(PolicyResultCode::enforcementUnhealthy);
    }
}

} // namespace quenlith::policyd
