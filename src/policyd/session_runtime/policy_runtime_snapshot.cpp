/*
 * Assembles one consistent view of the runtime for reporting: remaining time, scan age, health
 * flags and the reason codes behind them. Most flags depend on whether the last scan is fresh,
 * which is worked out first. Adjustments are made to the snapshot's own copy, so the session
 * record stays as it was.
 */
#include "policyd/session_runtime/policy_clock_arithmetic.hpp"
#include "policyd/session_runtime/policy_digests.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyServiceHealth;

PolicyRuntimeSnapshot PolicyRuntime::snapshot(PolicyDigestInSnapshot digest) {
    LockedSection section(*this);
    PolicyRuntimeSnapshot snapshot;
    snapshot.remainingMS = currentRemainingMS();

    if (enforcementState_.lastScanUptime) {
        snapshot.scanAgeMS = PolicyClockArithmetic::wholeMilliseconds(uptime() - *enforcementState_.lastScanUptime);
    }
    // No scan yet counts as not fresh, and an age exactly equal to scanFreshnessMS is still fresh.
    // Being fresh therefore implies that an age is present, which the branch below relies on.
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
    // An empty remaining time is not equal to 0, so just a session that has run out is shown as
    // expiring. The change touches the copied record alone.
    if (snapshot.remainingMS == 0 && snapshot.record && snapshot.record->active) {
        snapshot.record->phase = policy::PolicyPhase::expiring;
    }

    // A failed projection delivery overrides whatever health the session has, even maintenance.
    snapshot.health = session_.projectionDeliveryFailed ? PolicyServiceHealth::persistenceDegraded : session_.health;
    // An empty remaining time passes this test; a remaining time of exactly 0 turns both
    // enforcement flags off.
    const bool enforcing = fresh && snapshot.remainingMS != 0;
    snapshot.applicationEnforcementHealthy = enforcing && enforcementState_.applicationEnforcementHealthy;
    snapshot.browserEnforcementHealthy = enforcing && browser_.browserEnforcementHealthy;
    snapshot.scanCoverageComplete = enforcementState_.scanCoverageComplete;
    snapshot.failedEnforcementCount = termination_.failedCount();
    // Computed on request and only for an active policy; otherwise the field is left unset.
    if (digest == PolicyDigestInSnapshot::included && session_.record && session_.record->active) {
        snapshot.policyDigest = PolicyDigests::policyDigest(*session_.record->active);
    }
    // Decided by the session's own health, so the phase is filled in even when the reported health
    // was overridden above. Without a known phase it reads "recovering".
    if (session_.health == PolicyServiceHealth::maintenance) {
        snapshot.maintenancePhase = leases_.phase().value_or("recovering");
    }
    // These two leave out the remaining time: at 0 ms with a fresh scan and a healthy browser,
    // browserLeaseHealthy is true while browserEnforcementHealthy is false.
    snapshot.browserCoverageComplete = fresh && enforcementState_.scanCoverageComplete;
    snapshot.browserLeaseHealthy = fresh && browser_.browserEnforcementHealthy;
    snapshot.execReports = execReports_.counts();
    return snapshot;
}

} // namespace quenlith::policyd
