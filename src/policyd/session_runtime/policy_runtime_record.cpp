/*
 * Keeps the policy record in memory in step with the stored one and measures how much of a session
 * is left. A change goes through commit, which stores it if it differs, then installs it, drops
 * what belonged to the old revision and fixes the deadline. Session mutations share one path:
 * refuse while storage is unsettled, let the reducer compute the next record, then commit it, with
 * a stop going on to its completion in the same call. The code relies on the state lock, and
 * stop() closes its section before it runs the callbacks of pending begins.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

#include <algorithm>
#include <limits>

#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "policyd/session_runtime/policy_clock_arithmetic.hpp"
#include "policyd/session_runtime/policy_digests.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyReduction;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;

// ---- Storage handover and commit --------------------------------------------------------------------

std::expected<void, PolicyStorageError> PolicyRuntime::withStorageOperation(
    const std::function<std::expected<void, std::string>()>& operation) {
    stateLock_.expectHeld();
    storage_.expectLocked();
    // One operation at a time: a second caller gets busy instead of waiting, and its operation is
    // not run.
    if (storage_.inFlight()) {
        return std::unexpected(PolicyStorageError::busy());
    }
    std::expected<void, std::string> result = storage_.handOver(uptime(), operation);

    // allowanceRecheck sets this flag when it finds storage in flight. It is cleared on either
    // outcome, but only a successful operation posts the recheck.
    if (state_.browser.browserAllowanceRecheckNeeded) {
        state_.browser.browserAllowanceRecheckNeeded = false;
        if (result) {
            postAllowanceRecheck();
        }
    }
    if (!result) {
        // Recorded here, so callers such as commit only pass the error on.
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::storage, 1);
        return std::unexpected(PolicyStorageError::failed(std::move(result.error())));
    }
    return {};
}

void PolicyRuntime::postAllowanceRecheck() {
    // The queue holds a weak reference, so a posted recheck does not keep the runtime alive, and
    // one that runs after its end does nothing.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->allowanceRecheck();
        }
    });
}

void PolicyRuntime::allowanceRecheck() {
    LockedSection section(*this);
    storage_.expectLocked();
    // A stopped runtime or a held failed commit drops the recheck for good; only storage in flight
    // postpones it.
    if (state_.session.stopped || storage_.failedCommit()) {
        return;
    }
    if (storage_.inFlight()) {
        state_.browser.browserAllowanceRecheckNeeded = true; // the next handover posts it again
        return;
    }
    applyLatestObservations();
}

// A reduction that is not ok changes nothing and still returns success, so callers must look at
// its result themselves. On a storage error the record in memory stays as it was and the reduction
// is held for a retry.
std::expected<void, PolicyStorageError> PolicyRuntime::commit(const policy::PolicyReduction& reduction) {
    if (reduction.result != policy::PolicyResultCode::ok) {
        return {};
    }
    const policy::PolicyRecord& next = reduction.record;

    storage_.expectLocked();
    // An equal record skips the write, except while a failed commit is held: then even an
    // unchanged record is written, because that success is what clears the failure.
    if (!state_.session.record || *state_.session.record != next || storage_.failedCommit()) {
        auto written = withStorageOperation([this, &next]() -> std::expected<void, std::string> {
            auto done = persistence_->commit(next);
            if (!done) {
                return std::unexpected(describe(done.error()));
            }
            return {};
        });
        if (!written) {
            // The in-memory record never runs ahead of the stored one; the tick retries this.
            storage_.holdFailedCommit(reduction);
            return std::unexpected(std::move(written.error()));
        }
        storage_.clearFailedCommit();
    }

    // Copied before the assignment below replaces the record, since the following steps compare
    // old with new.
    const std::optional<policy::PolicyRecord> previous = state_.session.record;
    termination_.expectLocked();
    if (!previous || previous->sessionRevision != next.sessionRevision) {
        termination_.forgetTargets();
    }
    // Set only on the change from an active session to none, so installing an already finished
    // record as the first one does not count as a completion.
    if (previous && previous->active && !next.active) {
        state_.session.completedDuringLifetime = true;
    }
    if (next.active) {
        state_.session.completedDuringLifetime = false;
    }
    state_.session.record = next;
    if (!next.pendingEngineCleanup) {
        // A preparation outlives a commit only while its engine cleanup is pending.
        state_.preparation.runtimePreparation.reset();
    }
    // Must follow the assignment of the record: the check below reads both the installed record
    // and this deadline.
    establishDeadline(state_.session.record->active);

    if (state_.session.record->active && currentRemainingMS() == 0) {
        // Time ran out: show the session as expiring until the tick completes it (not written).
        state_.session.record->phase = PolicyPhase::expiring;
        state_.session.record->active->remainingMS = 0;
        termination_.forgetTargets();
        browserGuard_->resetTransientState();
    }

    recordDiagnosticChanges();
    return {};
}

// ---- Session deadline -------------------------------------------------------------------------------

void PolicyRuntime::establishDeadline(const std::optional<policy::PolicyActiveSession>& active) {
    // Turns the remaining milliseconds into fixed points on two clocks, continuous time and awake
    // uptime, from which later reads only subtract. Without a session everything is cleared, so no
    // later session can match an old deadline.
    auto& c = state_.clock;
    if (!active) {
        c.deadlineSessionID.reset();
        c.deadlineBootID.reset();
        c.deadlineContinuousNS.reset();
        c.deadlineFallbackUptime.reset();
        c.deadlineAnchorGeneration.reset();
        return;
    }
    const std::optional<std::uint64_t> anchor =
        active->timing ? std::optional<std::uint64_t>(active->timing->anchorGeneration) : std::nullopt;
    // A commit that changes only remainingMS leaves the deadline where it is. Working it out again
    // from a figure checkpointed earlier would give back the time that has passed since.
    if (c.deadlineSessionID == active->sessionID && c.deadlineAnchorGeneration == anchor) {
        return; // fixed once per session and anchor generation
    }
    const PolicyClockReading reading = clock_->reading();
    const PolicyClockCalculation calculation = PolicyClockArithmetic::restore(*active, reading);
    c.deadlineSessionID = active->sessionID;
    c.deadlineAnchorGeneration = anchor;
    c.deadlineBootID = reading.bootSessionID;
    if (reading.continuousNowNS) {
        // Both steps stop at the largest 64-bit value, since a wrapped sum would lie before now
        // and end the session at once. With 1,500 ms left and the clock at 2,000,000,000 ns, the
        // span is 1,500,000,000 ns and the deadline 3,500,000,000 ns.
        const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t span = calculation.remainingMS > maximum / 1'000'000 ? maximum
                                                                                 : calculation.remainingMS * 1'000'000;
        c.deadlineContinuousNS = *reading.continuousNowNS > maximum - span ? maximum : *reading.continuousNowNS + span;
    } else {
        c.deadlineContinuousNS.reset();
    }
    // Set even when the continuous deadline exists, so it is ready if a later reading lacks that
    // clock or comes from another boot. Here 1,500 ms adds 1.5 seconds.
    c.deadlineFallbackUptime = uptime() + static_cast<double>(calculation.remainingMS) / 1000.0;
}

std::uint64_t PolicyRuntime::currentRemainingMS() {
    if (!state_.session.record || !state_.session.record->active) {
        return 0;
    }
    // During clock recovery the record's own figure stands; the deadline is neither read nor set,
    // so nothing counts down.
    if (state_.clock.clockRecoveryInFlight) {
        return state_.session.record->active->remainingMS;
    }
    // Does nothing after a commit has fixed the deadline; for a record installed in another way,
    // the first read fixes it here.
    establishDeadline(state_.session.record->active);
    const PolicyClockReading reading = clock_->reading();
    const auto& c = state_.clock;
    if (c.deadlineContinuousNS && reading.bootSessionID == c.deadlineBootID && reading.continuousNowNS) {
        const std::uint64_t deadline = *c.deadlineContinuousNS;
        const std::uint64_t now = *reading.continuousNowNS;
        // Must return before the subtraction below, which would wrap for a deadline at or before
        // now. Past this point the difference is at least 1: 1,000,000 ns gives 1 ms and 1,000,001
        // ns gives 2 ms.
        if (deadline <= now) {
            return 0;
        }
        return (deadline - now - 1) / 1'000'000 + 1; // rounded up: 1 ns left is 1 ms
    }
    // Awake uptime only: the continuous clock is missing or belongs to another boot.
    const double current = uptime();
    // Without a fallback deadline the current uptime stands in for it, which makes the difference
    // 0.
    const double deadlineUptime = c.deadlineFallbackUptime.value_or(current);
    return PolicyClockArithmetic::wholeMilliseconds(deadlineUptime - current);
}

policy::PolicyReduction PolicyRuntime::checkpoint(const policy::PolicyRecord& record) {
    // Brings a copy of the record up to now without storing it. The remaining time is taken from
    // the installed record, not from the argument, so both must describe the same session.
    policy::PolicyReduction reduction = PolicyReducer::checkpoint(record, clock_->reading());
    if (reduction.result != policy::PolicyResultCode::ok) {
        return reduction;
    }
    policy::PolicyRecord next = std::move(reduction.record);
    const std::uint64_t remaining = currentRemainingMS();
    if (next.active) {
        next.active->remainingMS = remaining;
    }
    // An active phase whose time has run out no longer asks for restrictions, even before the
    // phase itself changes.
    const bool restrictions = next.phase == PolicyPhase::active && remaining != 0;
    return policy::PolicyReduction{std::move(next), policy::PolicyResultCode::ok, false, restrictions};
}

policy::PolicyReduction PolicyRuntime::expiringReduction(const policy::PolicyRecord& record) {
    // Starts from a checkpoint so that its other values are current, then takes away the remaining
    // time. The result is ok because commit ignores any other.
    policy::PolicyRecord next = checkpoint(record).record;
    next.phase = PolicyPhase::expiring;
    if (next.active) {
        next.active->remainingMS = 0;
    }
    return policy::PolicyReduction{std::move(next), policy::PolicyResultCode::ok, false, false};
}

// ---- Completion -------------------------------------------------------------------------------------

std::expected<void, PolicyStorageError> PolicyRuntime::finishExpiry(
    policy::PolicyCompletionReason reason, const std::optional<std::string>& cleanupBootSessionID) {
    // Finishing without a session is a success that changes nothing, so a repeated call does no
    // harm.
    if (!state_.session.record || !state_.session.record->active) {
        return {};
    }
    const policy::PolicyActiveSession& session = *state_.session.record->active;
    // An expiring record had its remaining time fixed when it began to expire, so the clock is not
    // asked again and the time spent reaching this point does not count as focus.
    const std::uint64_t remainingNow =
        state_.session.record->phase == PolicyPhase::expiring ? session.remainingMS : currentRemainingMS();
    // For a session of 1,500,000 ms with 600,000 in the record and 540,000 left now, consumed is
    // 60,000. With timing and 900,000 already counted, focus is 960,000; without timing it is
    // 1,500,000 minus 540,000, the same. In the expiring phase consumed is 0, so the counted total
    // stands alone.
    const std::uint64_t consumed = PolicyClockArithmetic::saturatingSubtract(session.remainingMS, remainingNow);
    std::uint64_t focusMS = session.timing
                                ? session.timing->countedContinuousMS + std::min(consumed, session.initialDurationMS)
                                : PolicyClockArithmetic::saturatingSubtract(session.initialDurationMS, remainingNow);
    focusMS = std::min(focusMS, session.initialDurationMS);

    const policy::PolicyReduction reduction =
        PolicyReducer::finishExpiry(*state_.session.record, reason, focusMS, state_.enforcement.blockedApplicationCount,
                                    wallTimeMS(), cleanupBootSessionID);
    // `session` refers into the record that commit replaces, so it must not be used after this
    // call. On failure the guard and the health flags below stay untouched.
    if (auto committed = commit(reduction); !committed) {
        return committed;
    }
    browserGuard_->resetTransientState();
    // Both flags fall back with the session, so the next one does not start out with the health of
    // the last.
    state_.enforcement.applicationEnforcementHealthy = false;
    state_.browser.browserEnforcementHealthy = false;
    return {};
}

// ---- Refusal ----------------------------------------------------------------------------------------

policy::PolicyReduction PolicyRuntime::reductionForUnavailable(policy::PolicyResultCode result) {
    // Before enrolment there is no record to show; the reply still needs one.
    policy::PolicyRecord record = state_.session.record ? *state_.session.record : policy::PolicyRecord::initial(501);
    // A refusal changes nothing, so the flag describes the record as it stands: restrictions hold
    // while arming or active.
    const bool restrictions = record.phase == policy::PolicyPhase::arming || record.phase == policy::PolicyPhase::active;
    return policy::PolicyReduction{std::move(record), result, false, restrictions};
}

// ---- Session mutations ------------------------------------------------------------------------------

// The controller's changes of a running or finished session (normal stop, the two application lists,
// the receipt acknowledgement), the engine's browser health reports, and stop().

namespace {

// The refusal every mutation gives while the record cannot safely change, or none.
std::optional<PolicyResultCode> mutationBlocked(const PolicyStorageHandover& storage,
                                                const PolicyRuntimeSessionState& session)
    REQUIRES(storage.stateLock()) {
    // Busy is tested first, so a missing record is reported only once storage and the projection
    // have settled. Callers dereference the record after this check without testing it again.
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
    storage_.expectLocked();
    if (auto blocked = mutationBlocked(storage_, state_.session)) {
        return reductionForUnavailable(*blocked);
    }
    PolicyReduction stop = PolicyReducer::beginNormalStop(*state_.session.record, request);
    // A refusal or a replay returns the reducer's answer as it is; only a new stop goes on to be
    // stored.
    if (stop.result != PolicyResultCode::ok || stop.replayed) {
        return stop;
    }
    // The stop record carries the session's time as of now, so the receipt counts what was focused.
    const PolicyReduction checkpointed = checkpoint(*state_.session.record);
    // When no checkpoint can be made, the reducer's own session values stay in the stop record.
    if (checkpointed.result == PolicyResultCode::ok && checkpointed.record.active && stop.record.active) {
        stop.record.active = checkpointed.record.active;
    }
    return applyAndCommit(PolicyReduction{std::move(stop.record), PolicyResultCode::ok, false, false});
}

PolicyReduction PolicyRuntime::addBlocked(const policy::PolicyMutationRequest& request,
                                          const policy::PolicyProcessIdentity& identity) {
    LockedSection section(*this);
    storage_.expectLocked();
    if (auto blocked = mutationBlocked(storage_, state_.session)) {
        return reductionForUnavailable(*blocked);
    }
    // The reducer alone decides on the request. A reduction that is not ok passes through
    // applyAndCommit unchanged, and nothing is written.
    return applyAndCommit(PolicyReducer::addBlockedApplication(*state_.session.record, request, identity));
}

PolicyReduction PolicyRuntime::addAllowedNormal(const policy::PolicyMutationRequest& request,
                                                const policy::PolicyProcessIdentity& identity) {
    LockedSection section(*this);
    storage_.expectLocked();
    if (auto blocked = mutationBlocked(storage_, state_.session)) {
        return reductionForUnavailable(*blocked);
    }
    return applyAndCommit(PolicyReducer::addAllowedApplicationNormal(*state_.session.record, request, identity));
}

PolicyReduction PolicyRuntime::acknowledgeReceipt(const policy::PolicyCompletionAckRequestV1& request) {
    LockedSection section(*this);
    storage_.expectLocked();
    if (auto blocked = mutationBlocked(storage_, state_.session)) {
        return reductionForUnavailable(*blocked);
    }
    return applyAndCommit(PolicyReducer::acknowledgeCompletionReceipt(
        *state_.session.record, request.requestID(), request.canonicalRequestSHA256(), request.sessionID(),
        request.completionSequence()));
}

// The common end of the mutations: stores an accepted reduction and returns what the controller is
// shown. Storage errors become a result code here, not an error for the caller.
PolicyReduction PolicyRuntime::applyAndCommit(PolicyReduction reduction) {
    if (reduction.result != PolicyResultCode::ok) {
        return reduction;
    }
    // A stop from the active phase ends with the time actually left, not the last checkpoint's.
    if (reduction.record.phase == PolicyPhase::expiring && state_.session.record &&
        state_.session.record->phase == PolicyPhase::active) {
        // Done only while the installed record is still active. In a record that is already
        // expiring, the remaining time was settled earlier and must not be measured again.
        if (reduction.record.active) {
            reduction.record.active->remainingMS = currentRemainingMS();
        }
        reduction = PolicyReduction{std::move(reduction.record), PolicyResultCode::ok, reduction.replayed, false};
    }
    if (state_.session.record && *state_.session.record == reduction.record) {
        return reduction; // nothing to store: replays of accepted requests end here
    }

    // Two writes for a stop: first the expiring record, then the finished one. finishExpiry works
    // on the installed record, so the first commit must succeed before it; if only the second
    // fails, the expiring record stays installed.
    bool failed = !commit(reduction);
    if (!failed && reduction.record.phase == PolicyPhase::expiring) {
        // A normal stop becomes a receipt within the same call.
        failed = !finishExpiry(policy::PolicyCompletionReason::normalStop, std::nullopt);
    }
    if (failed) {
        state_.session.health = PolicyServiceHealth::persistenceDegraded;
        // Shows the installed record, not the one that could not be stored, so the controller does
        // not see a change that storage has not taken.
        const policy::PolicyRecord shown = state_.session.record ? *state_.session.record : reduction.record;
        return PolicyReduction{shown, PolicyResultCode::storageDegraded, false, reduction.restrictionsShouldBeActive};
    }
    // After a stop this is still the expiring reduction, while the installed record has since gone
    // through finishExpiry.
    return reduction;
}

PolicyResultCode PolicyRuntime::reportBrowserHealth(const policy::PolicyBrowserHealthRequestV1& request,
                                                    const std::string& connectionID, std::int64_t sequence,
                                                    const std::string& policyDigest) {
    LockedSection section(*this);
    const auto& record = state_.session.record;
    if (!record || !record->active || record->phase != PolicyPhase::active) {
        return PolicyResultCode::notIdle;
    }
    // The phase can still say active when the time has run out but the tick has not yet completed
    // the session.
    if (currentRemainingMS() == 0) {
        return PolicyResultCode::notIdle;
    }
    const policy::PolicyActiveSession& active = *record->active;
    // A digest made for an earlier policy is stale, and a digest that cannot be computed is
    // treated alike. Only an empty digest on the "legacy" connection goes without this comparison;
    // the session ID and revision are compared below in both cases.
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
    if (mutation.expectedSessionID != active.sessionID || mutation.expectedSessionRevision != record->sessionRevision) {
        return PolicyResultCode::staleSession;
    }

    PolicyBrowserHealthReport report;
    // Arrival is stamped with the runtime's own uptime, not with a time from the request.
    report.receivedUptime = uptime();
    report.sessionID = mutation.expectedSessionID;
    report.sessionRevision = mutation.expectedSessionRevision;
    report.catalogRevision = request.catalogRevision();
    report.noRunningBrowser = request.noRunningBrowser();
    report.entries = request.entries();
    report.connectionID = connectionID;
    report.sequence = sequence;
    report.policyDigest = policyDigest;
    if (!browserGuard_->accept(report, active, record->sessionRevision)) {
        return PolicyResultCode::invalidRequest;
    }
    // The enforcement pass sees the new browser state at once.
    applyLatestObservations();
    return PolicyResultCode::ok;
}

// Refuses the pending begins and marks the runtime as stopped. Each begin is taken out of the
// admission state inside a section, but its callback runs after that section has closed, so this
// method does not hold the lock while foreign code runs.
void PolicyRuntime::stop() {
    std::optional<PolicyRuntimePendingTimeBegin> timeBegin;
    {
        LockedSection section(*this);
        admission_.expectLocked();
        timeBegin = admission_.takeTimeBegin(std::nullopt);
        state_.clock.clockRecoveryInFlight = false;
    }
    if (timeBegin) {
        // The refusal reads the record and so needs a section of its own, which closes before the
        // completion is called.
        policy::PolicyReduction refusal = [&] {
            LockedSection section(*this);
            return reductionForUnavailable(PolicyResultCode::enforcementUnhealthy);
        }();
        timeBegin->completion(std::move(refusal));
    }

    std::optional<PolicyRuntimePendingBegin> scanBegin;
    {
        LockedSection section(*this);
        // Set after the pending time begin has been answered. From here on, a recheck still
        // waiting in the queue returns without work.
        state_.session.stopped = true;
        cancelTimer();
        termination_.expectLocked();
        termination_.forgetTargets();
        admission_.expectLocked();
        scanBegin = admission_.takeScanBegin(std::nullopt);
    }
    if (scanBegin && scanBegin->finish) {
        scanBegin->finish(PolicyResultCode::enforcementUnhealthy);
    }
}

} // namespace quenlith::policyd
