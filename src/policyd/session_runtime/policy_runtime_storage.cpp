/*
 * Runs storage operations one at a time and lets a changed record into memory only once its write
 * has succeeded. commit goes through withStorageOperation, which gives up the state lock while the
 * operation runs; a failed reduction is held for the tick. An allowance check that meets an
 * operation in flight leaves a flag, and the end of that handover posts the check again.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;

// The state lock must be held on entry, but others may change the state during the operation, so
// callers must not rely on what they read before. A busy refusal returns without running the
// operation.
std::expected<void, PolicyStorageError> PolicyRuntime::withStorageOperation(
    const std::function<std::expected<void, std::string>()>& operation) {
    stateLock_.expectHeld();
    if (storage_.inFlight()) {
        return std::unexpected(PolicyStorageError::busy());
    }
    std::expected<void, std::string> result = storage_.handOver(stateLock_, uptime(), operation);

    // Cleared before posting, so one deferred check is posted once; after a failed operation it is
    // dropped.
    if (browser_.browserAllowanceRecheckNeeded) {
        browser_.browserAllowanceRecheckNeeded = false;
        if (result) {
            postAllowanceRecheck();
        }
    }
    if (!result) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::storage, 1);
        return std::unexpected(PolicyStorageError::failed(std::move(result.error())));
    }
    return {};
}

void PolicyRuntime::postAllowanceRecheck() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->allowanceRecheck();
        }
    });
}

void PolicyRuntime::allowanceRecheck() {
    LockedSection section(*this);
    if (session_.stopped || storage_.failedCommit()) {
        return;
    }
    if (storage_.inFlight()) {
        browser_.browserAllowanceRecheckNeeded = true; // the next handover posts it again
        return;
    }
    // Judges the last scan's processes again without a new scan.
    applyObservations(enforcementState_.latestProcesses);
}

// A reduction whose result is not ok changes nothing and still returns success, so success alone
// does not mean a record was stored.
std::expected<void, PolicyStorageError> PolicyRuntime::commit(const policy::PolicyReduction& reduction) {
    if (reduction.result != policy::PolicyResultCode::ok) {
        return {};
    }
    const policy::PolicyRecord& next = reduction.record;

    // An unchanged record is not written again unless a failed commit is held; the in-memory steps
    // below run either way.
    if (!session_.record || *session_.record != next || storage_.failedCommit()) {
        auto written = withStorageOperation([this, &next]() -> std::expected<void, std::string> {
            auto done = persistence_->commit(next);
            if (!done) {
                return std::unexpected(describe(done.error()));
            }
            return {};
        });
        // A busy refusal ends here too, not only a failed write.
        if (!written) {
            // The in-memory record never runs ahead of the stored one; the tick retries this.
            storage_.holdFailedCommit(reduction);
            return std::unexpected(std::move(written.error()));
        }
        storage_.clearFailedCommit();
    }

    // Copied after the write, because the lock was free during it and the record is replaced
    // below.
    const std::optional<policy::PolicyRecord> previous = session_.record;
    if (!previous || previous->sessionRevision != next.sessionRevision) {
        termination_.forgetTargets();
    }
    if (previous && previous->active && !next.active) {
        session_.completedDuringLifetime = true;
    }
    if (next.active) {
        session_.completedDuringLifetime = false;
    }
    session_.record = next;
    if (!next.pendingEngineCleanup) {
        // A preparation outlives a commit only while its engine cleanup is pending.
        preparation_.runtimePreparation.reset();
    }
    establishDeadline(session_.record->active);

    if (session_.record->active && currentRemainingMS() == 0) {
        // Time ran out: show the session as expiring until the tick completes it (not written).
        session_.record->phase = PolicyPhase::expiring;
        session_.record->active->remainingMS = 0;
        termination_.forgetTargets();
        browserGuard_->resetTransientState();
    }

    recordDiagnosticChanges();
    return {};
}

} // namespace quenlith::policyd
