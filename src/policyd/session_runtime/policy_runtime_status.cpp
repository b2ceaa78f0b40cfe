/*
 * Answers questions about the runtime from its locked state: a snapshot copied out with its reason
 * codes, and a projection of the held record that a publisher writes out. The entry points take
 * the state lock themselves, while currentProjection relies on its caller holding it. Publishing
 * compares the store generation and health published last with the present ones, and hands a write
 * to the storage path only when they differ. The published pair is not kept here: it comes in as
 * an argument and goes back as the result. The outcome of a delivery returns through
 * setProjectionHealthy and colours the health of later snapshots.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

#include "policyd/session_runtime/policy_clock_arithmetic.hpp"
#include "policyd/session_runtime/policy_digests.hpp"

namespace quenlith::policyd {

using policy::PolicyServiceHealth;

// ---- Status -----------------------------------------------------------------------------------------

PolicyRuntimeSnapshot PolicyRuntime::snapshot(PolicyDigestInSnapshot digest) {
    LockedSection section(*this);
    PolicyRuntimeSnapshot snapshot;
    snapshot.remainingMS = currentRemainingMS();

    // Before the first applied scan the age stays empty, which counts as not fresh and, during a
    // session, as behind.
    if (state_.enforcement.lastScanUptime) {
        snapshot.scanAgeMS = PolicyClockArithmetic::wholeMilliseconds(uptime() - *state_.enforcement.lastScanUptime);
    }
    const bool fresh = snapshot.scanAgeMS && *snapshot.scanAgeMS <= scanFreshnessMS;
    const bool inSession = state_.session.record && state_.session.record->active;
    // During a session the scans run every tick: one that began more than two ticks ago no longer
    // vouches for what runs now, complete or not.
    const bool behind = inSession && (!snapshot.scanAgeMS || *snapshot.scanAgeMS > scanBehindMS);

    auto& reasons = snapshot.reasonCodes;
    // A stale scan hides "scan_behind" even when both hold, so at most one of the two is reported.
    if (!fresh) {
        reasons.emplace_back("scan_stale");
    } else if (behind) {
        // Still fresh, but the session's scans no longer keep up with its ticks.
        reasons.emplace_back("scan_behind");
    }
    // Tests the stored flag, not the reported one: a complete scan that fell behind gives
    // "scan_behind" without "scan_incomplete", although the snapshot's scanCoverageComplete is
    // then false.
    if (!state_.enforcement.scanCoverageComplete) {
        reasons.emplace_back("scan_incomplete");
        if (state_.enforcement.scanMissingExecutable) {
            reasons.emplace_back("scan_executable_missing");
        }
        // What the scan could not judge, by name.
        reasons.insert(reasons.end(), state_.enforcement.scanIncompleteReasons.begin(),
                       state_.enforcement.scanIncompleteReasons.end());
    }
    if (state_.enforcement.scanStoppedAtBound) {
        reasons.emplace_back("scan_bounded");
    }
    termination_.expectLocked();
    if (termination_.failedCount() >= 1) {
        reasons.emplace_back("termination_failed");
    }
    if (termination_.hasPending()) {
        reasons.emplace_back("termination_pending");
    }
    // The runtime's own health, not the reported one: a failed delivery alone is no storage fault.
    if (state_.session.health == PolicyServiceHealth::persistenceDegraded ||
        state_.session.health == PolicyServiceHealth::recoveryRequired) {
        reasons.emplace_back("storage_unhealthy");
    }
    // A copy, so the expiring phase set on it further down leaves the held record as it is.
    snapshot.record = state_.session.record;
    if (snapshot.record && snapshot.record->active && !state_.browser.browserEnforcementHealthy) {
        reasons.emplace_back("browser_unprotected");
    }
    storage_.expectLocked();
    if (storage_.inFlight()) {
        reasons.emplace_back("storage_pending");
    }
    execReports_.expectLocked();
    if (execReports_.unavailable()) {
        reasons.emplace_back("exec_reports_unavailable");
    }
    mappingReports_.expectLocked();
    if (mappingReports_.unavailable()) {
        reasons.emplace_back("mapping_reports_unavailable");
    }
    if (snapshot.remainingMS == 0 && snapshot.record && snapshot.record->active) {
        snapshot.record->phase = policy::PolicyPhase::expiring;
    }

    snapshot.health =
        state_.session.projectionDeliveryFailed ? PolicyServiceHealth::persistenceDegraded : state_.session.health;
    // With no time left both enforcement flags read false, whatever the last pass found.
    const bool enforcing = fresh && snapshot.remainingMS != 0;
    // Only the application flag also falls when the session's scans are behind; the browser flag
    // needs just a fresh scan and time left.
    snapshot.applicationEnforcementHealthy = enforcing && !behind && state_.enforcement.applicationEnforcementHealthy;
    snapshot.browserEnforcementHealthy = enforcing && state_.browser.browserEnforcementHealthy;
    snapshot.scanCoverageComplete = state_.enforcement.scanCoverageComplete && !behind;
    snapshot.failedEnforcementCount = termination_.failedCount();
    if (digest == PolicyDigestInSnapshot::included && state_.session.record && state_.session.record->active) {
        snapshot.policyDigest = PolicyDigests::policyDigest(*state_.session.record->active);
    }
    // Looks at the runtime's own health, so the lease details are filled in even when a failed
    // delivery makes the reported health "persistence_degraded".
    if (state_.session.health == PolicyServiceHealth::maintenance) {
        leases_.expectLocked();
        snapshot.maintenancePhase = leases_.phase().value_or("recovering");
        snapshot.maintenanceHolder = leases_.holder();
    }
    // These two rest on freshness alone, not on remaining time or on scans keeping up, so they can
    // stay true while the stricter flags above are false.
    snapshot.browserCoverageComplete = fresh && state_.enforcement.scanCoverageComplete;
    snapshot.browserLeaseHealthy = fresh && state_.browser.browserEnforcementHealthy;
    snapshot.execReports = execReports_.counts();
    snapshot.mappingReports = mappingReports_.counts();
    return snapshot;
}

// ---- Status projection ------------------------------------------------------------------------------

namespace {

std::string describeProjectionFailure(PolicyProjectionPublisherFailure failure) {
    switch (failure) {
    case PolicyProjectionPublisherFailure::unsafePath:
        return "status projection path is unsafe";
    case PolicyProjectionPublisherFailure::write:
        return "status projection write failed";
    case PolicyProjectionPublisherFailure::acl:
        return "status projection access list failed";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "status projection failed";
}

} // namespace

std::optional<policy::PolicySessionProjection> PolicyRuntime::projection() {
    LockedSection section(*this);
    return currentProjection();
}

// The state lock must be held. Gives nothing without a record, while start-up still waits for its
// wall-clock sample, or when a clock reading lacks the boot id or the continuous time.
std::optional<policy::PolicySessionProjection> PolicyRuntime::currentProjection() {
    if (!state_.session.record || state_.clock.clockRecoveryInFlight) {
        return std::nullopt;
    }
    const PolicyClockReading first = clock_->reading();
    if (!first.bootSessionID) {
        return std::nullopt;
    }
    const PolicyClockReading second = clock_->reading();
    if (!second.continuousNowNS) {
        return std::nullopt;
    }
    // Carries the runtime's own health, so a failed delivery does not change what is projected.
    return policy::PolicySessionProjection(*state_.session.record, currentRemainingMS(), *second.continuousNowNS,
                                           *first.bootSessionID, state_.session.health);
}

// Returns the pair it was given when nothing was written, and the new pair after a write. An error
// yields no new pair, so a caller that passes its old one again gets another attempt.
std::expected<std::optional<PolicyPublishedProjection>, PolicyStorageError> PolicyRuntime::publishProjectionIfNeeded(
    std::optional<PolicyPublishedProjection> published, PolicyProjectionPublisher& publisher) {
    LockedSection section(*this);
    storage_.expectLocked();
    leases_.expectLocked();
    // Checked before the write is tried: an operation in flight would otherwise come back as a
    // busy error, and a failed commit has to land first.
    if (leases_.fencesDataRemoval() || storage_.inFlight() || storage_.failedCommit()) {
        return published;
    }
    const std::optional<policy::PolicySessionProjection> current = currentProjection();
    if (!current) {
        return published;
    }
    // Remaining time is not part of the pair. If generation 7 with health ready was published, a
    // call with 5000 ms less left writes nothing, while generation 8 or another health does. An
    // empty `published` equals no pair, so the first projection is written.
    const PolicyPublishedProjection now{current->record().storeGeneration, current->health()};
    if (published == now) {
        return published;
    }
    // Written on the store queue, never beside a record write; the projection is the one decided on.
    auto written = withStorageOperation([&publisher, &current]() -> std::expected<void, std::string> {
        auto done = publisher.publish(*current);
        if (!done) {
            return std::unexpected(describeProjectionFailure(done.error()));
        }
        return {};
    });
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    // The pair fixed before the write, not a new look at the state: the lock was free meanwhile,
    // and a change made then differs from this pair at the next call.
    return now;
}

void PolicyRuntime::setProjectionHealthy(bool healthy) {
    LockedSection section(*this);
    state_.session.projectionDeliveryFailed = !healthy;
}

bool PolicyRuntime::dataRemovalSuppressesProjection() {
    LockedSection section(*this);
    leases_.expectLocked();
    return leases_.fencesDataRemoval();
}

} // namespace quenlith::policyd
