/*
 * Finds the processes a session forbids and has them terminated. enforceNow captures what to look
 * for under the state lock and hands the scan to the process queue; from there finishScan takes
 * the lock again, takeScan stores the result and applyHeldObservations acts on it. A waiting begin
 * is answered after that, and a rescan asked for meanwhile comes last. The lock is released
 * between these steps and can be released by a commit within them, so the code works on its own
 * copies and compares the session again before it goes on.
 */
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/layout/layout.hpp"
#include "policy_browser_catalog/browser_enforcement_catalog.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policyd/session_runtime/policy_display_client_closing.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"
#include "policyd/session_runtime/policy_running_browser.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

// The enforcement pass: one process scan at a time on the process queue, and for the active session
// the reconciliation of pending termination targets, the blocking decision, the browser allowance and
// the two enforcement health flags.
namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyProcessObservation;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;

namespace {

constexpr double kScanFreshnessSeconds = PolicyRuntime::scanFreshnessMS / 1000.0;
// Smallest distance between the start of a scan and the start of the rescan that follows it
// directly; a request that comes too early is left to the next tick.
constexpr double kRescanFloorSeconds = 0.6;
constexpr double kAllowanceLoopSeconds = 0.25;

// `self`: the daemon's own pid, asked once a pass rather than once an observation.
bool shouldBlock(const policy::PolicyProcessEligibility& rules, const PolicyProcessObservation& observation,
                 const policy::PolicyActiveSession& active, std::int32_t self) {
    return rules.shouldBlock(observation, active.appPolicy, active.mode, self);
}

// Compares the start identity along with the pid, so a new process that was given the pid of a
// closed browser is not taken for that browser.
bool listed(const std::vector<PolicyBrowserTarget>& targets, const PolicyProcessObservation& observation) {
    return std::any_of(targets.begin(), targets.end(), [&](const PolicyBrowserTarget& target) {
        return target.pid == observation.pid && target.startIdentity == observation.startIdentity;
    });
}

// What a scan must identify: the product's own programs and, for `active`, every listed program and
// required browser; without a session, every browser a begin may require.
struct ScanScope {
    // A set, so a browser that is both listed and required is looked for once.
    std::set<std::string> requirements;
    // Unsigned programs have no designated requirement and are recognised by the hash of their
    // executable.
    std::set<std::string> executableHashes;
    // Set for allowlist sessions, the same mode in which closeBlockedDisplayClients acts.
    bool displayClientsAreApplications = false;
};

// Null means that no session is in force. The product's two requirements go in before the branch,
// so they are part of the scope in both cases.
ScanScope scanScope(const policy::PolicyActiveSession* active) {
    ScanScope scope;
    scope.requirements = {std::string(policy::PolicyProcessEligibility::controllerRequirement),
                          std::string(policy::PolicyProcessEligibility::engineRequirement)};
    if (active) {
        const auto& appPolicy = active->appPolicy;
        scope.displayClientsAreApplications = appPolicy.mode == policy::PolicyApplicationMode::allowlist;
        // Both lists are scanned for in either mode, because forced blocks are kept apart from the
        // listed programs.
        for (const auto* list : {&appPolicy.listedIdentities, &appPolicy.forcedBlockedIdentities}) {
            for (const auto& identity : *list) {
                if (const auto* signedIdentity = identity.asSigned()) {
                    scope.requirements.insert(signedIdentity->designatedRequirement);
                } else if (const auto* unsignedIdentity = identity.asUnsigned()) {
                    scope.executableHashes.insert(unsignedIdentity->executableSHA256);
                }
            }
        }
        for (const auto& browser : active->requiredBrowsers) {
            scope.requirements.insert(browser.designatedRequirement);
        }
    } else {
        for (const auto& browser : browser::BrowserEnforcementCatalog::browsers()) {
            scope.requirements.insert(browser.designatedRequirement);
        }
    }
    return scope;
}

// The processes to terminate, each with whether it is a browser the guard closes: the blocked ones
// first, then the browsers the guard names. The guard names browsers by process; a process judged by
// several programs (an interpreter that maps more than one) is closed as the browser it runs.
std::vector<PolicyTermination::Candidate> terminationCandidates(
    const std::vector<PolicyProcessObservation>& observations,
    const std::vector<const PolicyProcessObservation*>& blocked, const PolicyBrowserGuardDecision& decision,
    const policy::PolicyActiveSession& active) {
    std::vector<const PolicyProcessObservation*> browserTargets;
    for (const auto& observation : observations) {
        if ((listed(decision.closeImmediately, observation) || listed(decision.closeAfterAllowance, observation)) &&
            isRunningBrowser(observation, active.requiredBrowsers)) {
            browserTargets.push_back(&observation);
        }
    }
    // The candidates point into `observations`, which must outlive them. A process that is both
    // blocked and named by the guard is entered twice, the blocked entry first; the caller tests
    // isPending before it terminates one.
    std::vector<PolicyTermination::Candidate> candidates; // (process, is a browser target)
    for (const auto* observation : blocked) {
        candidates.emplace_back(observation, false);
    }
    for (const auto* observation : browserTargets) {
        candidates.emplace_back(observation, true);
    }
    return candidates;
}

// The session `sessionID` is still the one in force.
bool sameSession(const std::optional<policy::PolicyRecord>& record, const std::string& sessionID) {
    // Compares the session id alone, so a later revision of the same session still counts as the
    // same.
    return record && record->active && record->active->sessionID == sessionID;
}

// The clock of start identities, in seconds; without it no browser has start-up grace left.
double bootSecondsOf(const platform::clock::Clock& clock) {
    return static_cast<double>(clock.continuousNanoseconds().value_or(0)) / 1e9;
}

} // namespace

bool PolicyRuntime::freshCompleteScan() const {
    const auto& scan = state_.enforcement;
    return scan.scanCoverageComplete && scan.lastScanUptime &&
           uptime() - *scan.lastScanUptime <= scanFreshnessMS / 1000.0;
}

// The result points into the session state, so it must not be kept across a commit or a release of
// the lock. It is null when the runtime has stopped, no session is active, the phase is neither
// arming nor active, or no time remains.
const policy::PolicyRecord* PolicyRuntime::enforcedRecord() {
    const auto& record = state_.session.record;
    const bool enforced = !state_.session.stopped && record && record->active &&
                          (record->phase == PolicyPhase::arming || record->phase == PolicyPhase::active) &&
                          currentRemainingMS() > 0;
    return enforced ? &*record : nullptr;
}

// Builds on the same scope as the enforcement scan, so both look for the same programs; the
// display-client choice is not part of this request.
PolicyScanRequest PolicyRuntime::scanRequest() const {
    const auto& record = state_.session.record;
    auto scope = scanScope(record && record->active ? &*record->active : nullptr);
    PolicyScanRequest request;
    request.requirements = std::move(scope.requirements);
    request.executableHashes = std::move(scope.executableHashes);
    return request;
}

// What one scan of the enforcement pass judges, and what it was taken for: the session and the revision
// in force when it started, and when it started.
struct PolicyRuntime::EnforcementScan {
    std::set<std::string> requirements;
    std::set<std::string> executableHashes;
    bool displayClientsAreApplications = false;
    // Empty when the scan was started for a waiting begin. A session that starts in the meantime
    // then no longer matches the scan.
    std::optional<std::string> sessionID;
    std::optional<std::int64_t> revision;
    // In seconds of uptime(), taken before the scan is queued, so time spent waiting in the queue
    // counts towards its age.
    double startUptime = 0;
};

// Starts a scan when a session is active or a begin waits for one. The caller holds the state
// lock. Calls made during a scan set one flag, so ten of them still ask for a single follow-up.
void PolicyRuntime::enforceNow() {
    if (state_.session.stopped) {
        return;
    }
    admission_.expectLocked();
    // Comes before the record is examined, so the scan is taken for the state this leaves behind.
    admission_.landHeldArm();
    const auto& record = state_.session.record;
    const bool hasSession = record && record->active;
    if (!hasSession && !admission_.beginWaits()) {
        return;
    }
    if (state_.enforcement.scanInFlight) {
        state_.enforcement.scanRequestedDuringFlight = true;
        return;
    }
    state_.enforcement.scanRequestedDuringFlight = false;
    EnforcementScan scan = nextEnforcementScan();
    state_.enforcement.scanInFlight = true;
    // The block holds a weak pointer, so a queued scan does not keep the runtime alive and does
    // nothing once the runtime is gone. The inventory is read without the state lock, which would
    // otherwise be held for the length of a scan.
    processQueue_->async([weak = weak_from_this(), scan = std::move(scan)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto coverage = self->processes_->coverageSnapshot(scan.requirements, scan.executableHashes,
                                                           scan.displayClientsAreApplications);
        self->finishScan(scan, std::move(coverage));
    });
}

// Copies everything the scan needs while the caller holds the lock, so the process queue need not
// read the session state.
PolicyRuntime::EnforcementScan PolicyRuntime::nextEnforcementScan() {
    const auto& record = state_.session.record;
    const bool hasSession = record && record->active;
    auto [requirements, executableHashes, displayClientsAreApplications] =
        scanScope(hasSession ? &*record->active : nullptr);
    EnforcementScan scan;
    scan.requirements = std::move(requirements);
    scan.executableHashes = std::move(executableHashes);
    scan.displayClientsAreApplications = displayClientsAreApplications;
    scan.sessionID = hasSession ? std::optional<std::string>(record->active->sessionID) : std::nullopt;
    scan.revision = record ? std::optional<std::int64_t>(record->sessionRevision) : std::nullopt;
    scan.startUptime = uptime();
    return scan;
}

// Session and revision must both match, and absent matches absent, which is how a scan for a
// waiting begin still applies. A scan started at revision 4 is dropped once the record stands at
// revision 5.
bool PolicyRuntime::scanStillApplies(const EnforcementScan& scan) const {
    const auto& current = state_.session.record;
    const std::optional<std::string> currentSession =
        current && current->active ? std::optional<std::string>(current->active->sessionID) : std::nullopt;
    const std::optional<std::int64_t> currentRevision =
        current ? std::optional<std::int64_t>(current->sessionRevision) : std::nullopt;
    return currentSession == scan.sessionID && currentRevision == scan.revision;
}

// Runs on the process queue and takes the lock in separate sections, so that the completion of a
// waiting begin is called while the lock is free.
void PolicyRuntime::finishScan(const EnforcementScan& scan,
                               std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverage) {
    bool rescanRequested = false;
    bool releaseBegin = false;
    {
        LockedSection section(*this);
        // The request is read and both flags are cleared before takeScan, because applying the
        // observations can reach enforceNow. That call can then start a scan of its own instead of
        // leaving a request behind that this pass has already read.
        rescanRequested = state_.enforcement.scanRequestedDuringFlight;
        state_.enforcement.scanRequestedDuringFlight = false;
        state_.enforcement.scanInFlight = false;
        releaseBegin = takeScan(scan, std::move(coverage));
    }

    if (releaseBegin) {
        std::function<void(std::optional<PolicyResultCode>)> finish;
        {
            LockedSection section(*this);
            admission_.expectLocked();
            finish = admission_.finishPendingBegin(std::nullopt, std::nullopt);
        }
        if (finish) {
            // An empty result lets the begin go on to its own decision; controllerDisconnected
            // passes a code here to refuse it.
            finish(std::nullopt);
        }
    }

    // The completion may have changed the session while the lock was free, so rescan tests the
    // state afresh.
    LockedSection section(*this);
    if (rescanRequested) {
        rescan(scan);
    }
}

// Stores and applies one scan result. The return value says whether a waiting begin may go on:
// true for a dropped scan or one that is complete and still fresh, false for one that failed, was
// incomplete or came too late, which leaves the begin waiting.
bool PolicyRuntime::takeScan(const EnforcementScan& scan,
                             std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverage) {
    auto& state = state_.enforcement;
    if (state_.session.stopped || !scanStillApplies(scan)) {
        return true; // dropped; a waiting begin re-decides on the current state
    }
    // A failed scan vouches for nothing, so both health flags fall and the details of the previous
    // scan are cleared. lastScanUptime and latestProcesses keep their earlier values.
    if (!coverage) {
        state.scanCoverageComplete = false;
        state.applicationEnforcementHealthy = false;
        state.scanMissingExecutable = false;
        state.scanIncompleteReasons.clear();
        state.scanStoppedAtBound = false;
        state_.browser.browserEnforcementHealthy = false;
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::coverage, 1);
        return false;
    }
    // The scan is dated by its start, since a process that appeared while it ran may have been
    // missed. A slow scan thus uses up part of its own freshness.
    state.lastScanUptime = scan.startUptime;
    state.scanCoverageComplete = coverage->complete;
    state.scanMissingExecutable = coverage->missingExecutable;
    state.scanIncompleteReasons = coverage->incompleteReasons;
    state.scanStoppedAtBound = coverage->stoppedAtBound;
    state.latestProcesses = coverage->observations.shared();
    // Held here: applying them may release the lock, and another scan replace the latest.
    const auto observations = state.latestProcesses;
    applyHeldObservations(*observations);
    // The observations the clients were found with.
    if (scanStillApplies(scan)) {
        // The session is compared a second time because applying the observations may have
        // released the lock and let it change.
        closeBlockedDisplayClients(coverage->displayClients, *observations);
    }
    if (!coverage->complete) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::coverage, 1);
    }
    // Measured after the observations were applied, so that time counts too. A late scan has still
    // been acted on, but it does not release a begin.
    if (uptime() - scan.startUptime > kScanFreshnessSeconds) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::staleCoverage, 1);
        return false;
    }
    return coverage->complete;
}

void PolicyRuntime::rescan(const EnforcementScan& scan) {
    // A scan may already be running again, since the lock was free in between. With the 0.6 s
    // floor, a scan started at 10.0 s and done at 10.7 s may be followed at once, while one done
    // at 10.3 s may not.
    if (state_.enforcement.scanInFlight || state_.session.stopped ||
        uptime() - scan.startUptime < kRescanFloorSeconds || !scanStillApplies(scan)) {
        return; // the next tick scans
    }
    const auto& current = state_.session.record;
    const bool hasActive = current && current->active;
    admission_.expectLocked();
    if ((hasActive && currentRemainingMS() > 0) || (!hasActive && admission_.beginWaits())) {
        enforceNow();
    }
}

// Judges the last stored observations again without a new scan. The shared list is held here so
// that it survives when a scan replaces latestProcesses during a commit.
void PolicyRuntime::applyLatestObservations() {
    const auto held = state_.enforcement.latestProcesses;
    applyHeldObservations(*held);
}

void PolicyRuntime::applyObservations(const std::vector<PolicyProcessObservation>& input) {
    // Our own copy: the allowance commit releases the lock, and a scan may replace `latestProcesses`.
    const std::vector<PolicyProcessObservation> observations = input;
    applyHeldObservations(observations);
}

// Settles earlier terminations, selects blocked processes and browsers, charges the allowance,
// terminates what is left and then sets the health flags. The caller holds the state lock and
// keeps `observations` unchanged throughout, as the selections point into it.
void PolicyRuntime::applyHeldObservations(const std::vector<PolicyProcessObservation>& observations) {
    admission_.expectLocked();

    if (state_.session.record && state_.session.record->active &&
        admission_.holdsArmOf(state_.session.record->active->sessionID)) {
        enforceNow(); // lands the held arm first (and asks for a scan, which coalesces)
    }

    const auto& record = state_.session.record;
    if (!record || !record->active || (record->phase != PolicyPhase::arming && record->phase != PolicyPhase::active) ||
        currentRemainingMS() == 0) {
        return;
    }
    // Copied because `record` refers to state that the allowance commit can replace. The
    // terminations below carry this revision, the one the observations were judged under.
    const std::string sessionID = record->active->sessionID;
    const std::int64_t revision = record->sessionRevision;

    // A target an early look made after these observations were taken is not theirs to judge.
    const double taken = state_.enforcement.lastScanUptime.value_or(0);
    termination_.expectLocked();
    // Comes before new targets are chosen, so the pending check in the loop below works on the
    // settled state.
    termination_.settle(observations, state_.enforcement.scanCoverageComplete, taken,
                        state_.enforcement.blockedApplicationCount);

    const auto self = static_cast<std::int32_t>(::getpid());
    std::vector<const PolicyProcessObservation*> blocked;
    for (const auto& observation : observations) {
        if (shouldBlock(*eligibility_, observation, *record->active, self)) {
            blocked.push_back(&observation);
        }
    }
    PolicyBrowserGuardDecision decision =
        browserGuard_->evaluate(*record->active, revision, observations, uptime(), bootSecondsOf(*systemClock_));
    // The charge updates `decision` in place, so the candidates below follow the guard's last
    // evaluation and not its first.
    const bool settled = chargeBrowserAllowance(sessionID, observations, decision);
    // The session may have ended or run out while the charge had released the lock; its processes
    // are then left alone.
    if (!sameSession(state_.session.record, sessionID) || currentRemainingMS() == 0) {
        return;
    }
    // Taken anew after the charge, so the rest of the pass judges by the session as the last
    // commit left it.
    const policy::PolicyActiveSession active = *state_.session.record->active;

    const auto candidates = terminationCandidates(observations, blocked, decision, active);
    termination_.dropStale(candidates, observations, taken, state_.enforcement.scanCoverageComplete);

    for (const auto& [observation, isBrowserTarget] : candidates) {
        if (termination_.isPending(observation->pid)) {
            continue; // one termination per process id at a time
        }
        // A browser that the application policy blocks as well does not count as browser-only,
        // even when it comes from the guard's list.
        const bool browserOnly = isBrowserTarget && !shouldBlock(*eligibility_, *observation, active, self);
        // Once the charge is settled this is false for every target; the mark remains for browsers
        // whose allowance could not be charged.
        const bool allowanceTarget = !settled && listed(decision.closeAfterAllowance, *observation);
        termination_.terminate(*observation, sessionID, revision, browserOnly, allowanceTarget);
    }

    // Both flags need a fresh and complete scan. Applications also need no pending or failed
    // termination, so a target still pending keeps that flag false until a later pass, while the
    // browser flag follows the guard's decision.
    const bool vouched = freshCompleteScan();
    state_.enforcement.applicationEnforcementHealthy =
        vouched && !termination_.hasPending() && termination_.failedCount() == 0;
    state_.browser.browserEnforcementHealthy = decision.healthy && vouched;
}

void PolicyRuntime::closeBlockedDisplayClients(const std::vector<PolicyDisplayClient>& clients,
                                               const std::vector<PolicyProcessObservation>& observations) {
    const auto& record = state_.session.record;
    if (clients.empty() || !record || !record->active ||
        record->active->appPolicy.mode != policy::PolicyApplicationMode::allowlist ||
        (record->phase != PolicyPhase::arming && record->phase != PolicyPhase::active) || currentRemainingMS() == 0) {
        return;
    }
    const policy::PolicyActiveSession& active = *record->active;
    const auto self = static_cast<std::int32_t>(::getpid());
    // Uses the blocking rule of the process pass on the same observations, so a display client and
    // its program are judged alike.
    auto closing = displayClientsToClose(clients, observations,
                                         [&](const PolicyProcessObservation& observation) {
                                             return shouldBlock(*eligibility_, observation, active, self);
                                         });
    if (closing.empty()) {
        return;
    }
    // Closing goes through the process queue, where the scans also run, and so happens without the
    // state lock. The list is moved into the block because the observations may be gone by then.
    processQueue_->async([weak = weak_from_this(), closing = std::move(closing)] {
        if (auto self = weak.lock()) {
            self->processes_->closeDisplayClients(closing);
        }
    });
}

// Charges the session for browser time until the guard asks for no more, and then returns true.
// False means that the charge stopped early, with `decision` holding the last evaluation. If the
// guard asks for 500 ms, that is committed and the guard is asked again; an answer of 0 ends the
// loop.
bool PolicyRuntime::chargeBrowserAllowance(const std::string& sessionID,
                                           const std::vector<PolicyProcessObservation>& observations,
                                           PolicyBrowserGuardDecision& decision) {
    if (decision.reservationMS == 0) {
        return true;
    }
    const double allowanceStart = uptime();
    for (;;) {
        // A write in flight, or one that failed and waits for its retry, must not be displaced by an
        // allowance write: the quit of the browsers that need allowance is then deferred or made.
        storage_.expectLocked();
        if (storage_.inFlight() || storage_.failedCommit() || !sameSession(state_.session.record, sessionID)) {
            return false;
        }
        const policy::PolicyReduction reservation =
            PolicyReducer::reserveBrowserAllowance(*state_.session.record, decision.reservationMS);
        if (reservation.result != PolicyResultCode::ok) {
            return false; // nothing was charged, so nothing may be reserved
        }
        if (!commit(reservation)) {
            state_.session.health = PolicyServiceHealth::persistenceDegraded;
            return false;
        }
        // The commit may have released the lock, so the guard is told of the reservation only if
        // the session is still in force.
        if (!sameSession(state_.session.record, sessionID) || currentRemainingMS() == 0) {
            return false;
        }
        // Follows the successful commit, so the guard does not hold time that the durable record
        // has not been charged for.
        browserGuard_->commitReservation(uptime(), decision.reservationMS);
        decision = browserGuard_->evaluate(*state_.session.record->active, state_.session.record->sessionRevision,
                                           observations, uptime(), bootSecondsOf(*systemClock_));
        if (decision.reservationMS == 0) {
            return true;
        }
        // Tested between rounds, so a slow commit can run past the 0.25 s: a round that ends at
        // 0.2 s still allows another one.
        if (uptime() - allowanceStart >= kAllowanceLoopSeconds) {
            return false;
        }
    }
}

} // namespace quenlith::policyd
