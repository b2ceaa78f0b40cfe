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

    if (enforcementState_.lastScanUptime) {
        snapshot.scanAgeMS = PolicyClockArithmetic::wholeMilliseconds(uptime() - *enforcementState_.lastScanUptime);
    }
    const bool fresh = snapshot.scanAgeMS && *snapshot.scanAgeMS <= scanFreshnessMS;

    auto& reasons = snapshot.reasonCodes;
    if (!fresh) {
        reasons.emplace_back("scan_stale");
    } else if (session_.record && session_.record->active && *snapshot.scanAgeMS > scanBehindMS) {
        // Still fresh, but the session's scans no longer keep up with its ticks.
        reasons.emplace_back("scan_behind");
    }
    if (!enforcementState_.scanCoverageComplete) {
        reasons.emplace_back("scan_incomplete");
        if (enforcementState_.scanMissingExecutable) {
            reasons.emplace_back("scan_executable_missing");
        }
        // What the scan could not judge, by name.
        reasons.insert(reasons.end(), enforcementState_.scanIncompleteReasons.begin(),
                       enforcementState_.scanIncompleteReasons.end());
    }
    if (enforcementState_.scanStoppedAtBound) {
        reasons.emplace_back("scan_bounded");
    }
    if (termination_.failedCount() >= 1) {
        reasons.emplace_back("termination_failed");
    }
    if (termination_.hasPending()) {
        reasons.emplace_back("termination_pending");
    }
    // The runtime's own health, not the reported one: a failed delivery alone is no storage fault.
    if (session_.health == PolicyServiceHealth::persistenceDegraded ||
        session_.health == PolicyServiceHealth::recoveryRequired) {
        reasons.emplace_back("storage_unhealthy");
    }
    snapshot.record = session_.record;
    if (snapshot.record && snapshot.record->active && !browser_.browserEnforcementHealthy) {
        reasons.emplace_back("browser_unprotected");
    }
    if (storage_.inFlight()) {
        reasons.emplace_back("storage_pending");
    }
    if (execReports_.unavailable()) {
        reasons.emplace_back("exec_reports_unavailable");
    }
    if (snapshot.remainingMS == 0 && snapshot.record && snapshot.record->active) {
        snapshot.record->phase = policy::PolicyPhase::expiring;
    }

    snapshot.health = session_.projectionDeliveryFailed ? PolicyServiceHealth::persistenceDegraded : session_.health;
    const bool enforcing = fresh && snapshot.remainingMS != 0;
    snapshot.applicationEnforcementHealthy = enforcing && enforcementState_.applicationEnforcementHealthy;
    snapshot.browserEnforcementHealthy = enforcing && browser_.browserEnforcementHealthy;
    snapshot.scanCoverageComplete = enforcementState_.scanCoverageComplete;
    snapshot.failedEnforcementCount = termination_.failedCount();
    if (digest == PolicyDigestInSnapshot::included && session_.record && session_.record->active) {
        snapshot.policyDigest = PolicyDigests::policyDigest(*session_.record->active);
    }
    if (session_.health == PolicyServiceHealth::maintenance) {
        snapshot.maintenancePhase = leases_.phase().value_or("recovering");
    }
    snapshot.browserCoverageComplete = fresh && enforcementState_.scanCoverageComplete;
    snapshot.browserLeaseHealthy = fresh && browser_.browserEnforcementHealthy;
    snapshot.execReports = execReports_.counts();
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
    return "status projection failed";
}

} // namespace

std::optional<policy::PolicySessionProjection> PolicyRuntime::projection() {
    LockedSection section(*this);
    return currentProjection();
}

std::optional<policy::PolicySessionProjection> PolicyRuntime::currentProjection() {
    if (!session_.record || clockState_.clockRecoveryInFlight) {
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
    return policy::PolicySessionProjection(*session_.record, currentRemainingMS(), *second.continuousNowNS,
                                           *first.bootSessionID, session_.health);
}

std::expected<std::optional<PolicyPublishedProjection>, PolicyStorageError> PolicyRuntime::publishProjectionIfNeeded(
    std::optional<PolicyPublishedProjection> published, PolicyProjectionPublisher& publisher) {
    LockedSection section(*this);
    if (leases_.fencesDataRemoval() || storage_.inFlight() || storage_.failedCommit()) {
        return published;
    }
    const std::optional<policy::PolicySessionProjection> current = currentProjection();
    if (!current) {
        return published;
    }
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
    return now;
}

void PolicyRuntime::setProjectionHealthy(bool healthy) {
    LockedSection section(*this);
    session_.projectionDeliveryFailed = !healthy;
}

bool PolicyRuntime::dataRemovalSuppressesProjection() {
    LockedSection section(*this);
    return leases_.fencesDataRemoval();
}

} // namespace quenlith::policyd
