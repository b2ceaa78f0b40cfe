#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/crypto/random.hpp"
#include "platform/layout/layout.hpp"
#include "policy_browser_catalog/browser_enforcement_catalog.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"
#include "policyd/session_runtime/policy_running_browser.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/session_runtime/policy_session_counter.hpp"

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
constexpr double kRescanFloorSeconds = 0.6;
constexpr double kAllowanceLoopSeconds = 0.25;

bool shouldBlock(const policy::PolicyProcessEligibility& rules, const PolicyProcessObservation& observation,
                 const policy::PolicyActiveSession& active) {
    return rules.shouldBlock(observation, active.appPolicy, active.mode, static_cast<std::int32_t>(::getpid()));
}

bool listed(const std::vector<PolicyBrowserTarget>& targets, const PolicyProcessObservation& observation) {
    return std::any_of(targets.begin(), targets.end(), [&](const PolicyBrowserTarget& target) {
        return target.pid == observation.pid && target.startIdentity == observation.startIdentity;
    });
}

// What a scan must identify: the product's own programs and, for `active`, every listed program and
// required browser; without a session, every browser a begin may require.
struct ScanScope {
    std::set<std::string> requirements;
    std::set<std::string> executableHashes;
    bool displayClientsAreApplications = false;
};

ScanScope scanScope(const policy::PolicyActiveSession* active) {
    ScanScope scope;
    scope.requirements = {std::string(policy::PolicyProcessEligibility::controllerRequirement),
                          std::string(policy::PolicyProcessEligibility::engineRequirement)};
    if (active) {
        const auto& appPolicy = active->appPolicy;
        scope.displayClientsAreApplications = appPolicy.mode == policy::PolicyApplicationMode::allowlist;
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

// Settles the targets of earlier passes against this scan: one still seen after its forced signal
// counts a failed termination, one gone for a complete scan leaves (counted blocked when the same
// process no longer runs); an incomplete scan proves nothing about what it did not see, and a scan
// taken at uptime `taken` nothing about a target an early look found after it.
void settleTargets(std::map<std::int32_t, PolicyRuntimePendingTarget>& targets,
                   const std::vector<PolicyProcessObservation>& observations, bool complete, double taken,
                   std::int64_t& failedEnforcementCount, std::int64_t& blockedApplicationCount) {
    for (auto it = targets.begin(); it != targets.end();) {
        const PolicyRuntimePendingTarget& target = it->second;
        if (target.earlyLookUptime > taken) {
            ++it; // found by an early look after these observations were taken
            continue;
        }
        if (std::find(observations.begin(), observations.end(), target.observation) != observations.end()) {
            if (target.killSent) {
                failedEnforcementCount = std::max<std::int64_t>(failedEnforcementCount, 1);
            }
            ++it;
            continue;
        }
        if (!complete) {
            ++it; // an incomplete scan proves nothing about what it did not see
            continue;
        }
        const bool sameProcessRuns =
            std::any_of(observations.begin(), observations.end(), [&](const PolicyProcessObservation& o) {
                return o.pid == target.observation.pid && o.startIdentity == target.observation.startIdentity;
            });
        if (!sameProcessRuns) {
            raiseSaturating(blockedApplicationCount);
        }
        it = targets.erase(it);
    }
}

// The processes to terminate, each with whether it is a browser the guard closes: the blocked ones
// first, then the browsers the guard names. The guard names browsers by process; a process judged by
// several programs (an interpreter that maps more than one) is closed as the browser it runs.
std::vector<std::pair<const PolicyProcessObservation*, bool>> terminationCandidates(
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
    std::vector<std::pair<const PolicyProcessObservation*, bool>> candidates; // (process, is a browser target)
    for (const auto* observation : blocked) {
        candidates.emplace_back(observation, false);
    }
    for (const auto* observation : browserTargets) {
        candidates.emplace_back(observation, true);
    }
    return candidates;
}

} // namespace

PolicyRuntime::ScanRequest PolicyRuntime::scanRequestLocked() const {
    const auto& record = session_.record;
    auto scope = scanScope(record && record->active ? &*record->active : nullptr);
    ScanRequest request;
    request.requirements = std::move(scope.requirements);
    request.executableHashes = std::move(scope.executableHashes);
    return request;
}

void PolicyRuntime::enforceNow() {
    if (session_.stopped) {
        return;
    }
    const auto& record = session_.record;

    // An arm that the tick's retry has landed since its begin was answered starts now as it would
    // have at arming.
    if (admission_.heldArm) {
        const auto [heldSessionID, heldConnectionID, charged] = *admission_.heldArm;
        const bool landed = record && record->active && record->active->sessionID == heldSessionID;
        const auto& failed = storage_.failedCommit();
        const bool waiting = failed && failed->record.active && failed->record.active->sessionID == heldSessionID;
        if (landed) {
            admission_.heldArm.reset();
            startArmedSession(heldConnectionID, charged);
        } else if (!waiting) {
            admission_.heldArm.reset(); // displaced: this arm can no longer land
        }
    }

    const bool hasSession = record && record->active;
    if (!hasSession && !admission_.pendingBegin) {
        return;
    }
    if (enforcementState_.scanInFlight) {
        enforcementState_.scanRequestedDuringFlight = true;
        return;
    }
    enforcementState_.scanRequestedDuringFlight = false;

    auto [requirements, executableHashes, displayClientsAreApplications] =
        scanScope(hasSession ? &*record->active : nullptr);
    std::optional<PolicyDesktopBaseline> desktop;
    if (hasSession && displayClientsAreApplications) {
        // A session this daemon did not arm (it started since) counts from its first look.
        auto& known = enforcementState_.desktop;
        if (!known || known->first != record->active->sessionID) {
            known.emplace(record->active->sessionID, PolicyDesktopBaseline{bootMicroseconds(), std::nullopt});
        }
        desktop = known->second;
    }

    const std::optional<std::string> sessionID =
        hasSession ? std::optional<std::string>(record->active->sessionID) : std::nullopt;
    const std::optional<std::int64_t> revision =
        record ? std::optional<std::int64_t>(record->sessionRevision) : std::nullopt;
    enforcementState_.scanInFlight = true;
    const double startUptime = uptime();

    processQueue_->async([weak = weak_from_this(), requirements = std::move(requirements),
                          executableHashes = std::move(executableHashes), displayClientsAreApplications,
                          desktop = std::move(desktop), sessionID, revision, startUptime] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        const auto coverage = self->processes_->coverageSnapshot(requirements, executableHashes,
                                                                 displayClientsAreApplications, desktop);

        // Whether the session this scan was taken for is still the one in force.
        const auto sameContext = [&] {
            const auto& current = self->session_.record;
            const std::optional<std::string> currentSession =
                current && current->active ? std::optional<std::string>(current->active->sessionID) : std::nullopt;
            const std::optional<std::int64_t> currentRevision =
                current ? std::optional<std::int64_t>(current->sessionRevision) : std::nullopt;
            return currentSession == sessionID && currentRevision == revision;
        };

        bool rescanRequested = false;
        bool releaseBegin = false;
        {
            LockedSection section(*self);
            auto& scan = self->enforcementState_;
            rescanRequested = scan.scanRequestedDuringFlight;
            scan.scanRequestedDuringFlight = false;
            scan.scanInFlight = false;

            if (self->session_.stopped || !sameContext()) {
                releaseBegin = true; // dropped; a waiting begin re-decides on the current state
            } else if (!coverage) {
                scan.scanCoverageComplete = false;
                scan.applicationEnforcementHealthy = false;
                scan.scanMissingExecutable = false;
                scan.scanIncompleteReasons.clear();
                self->browser_.browserEnforcementHealthy = false;
                self->recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::coverage, 1);
            } else {
                scan.lastScanUptime = startUptime;
                scan.scanCoverageComplete = coverage->complete;
                scan.scanMissingExecutable = coverage->missingExecutable;
                scan.scanIncompleteReasons = coverage->incompleteReasons;
                if (coverage->desktopBaseline && scan.desktop && sessionID && scan.desktop->first == *sessionID &&
                    !scan.desktop->second.displayEnds) {
                    scan.desktop->second.displayEnds = coverage->desktopBaseline->displayEnds;
                }
                scan.latestProcesses = coverage->observations;
                self->applyObservations(coverage->observations);
                if (!coverage->complete) {
                    self->recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::coverage, 1);
                }
                if (self->uptime() - startUptime > kScanFreshnessSeconds) {
                    self->recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::staleCoverage, 1);
                } else {
                    releaseBegin = coverage->complete;
                }
            }
        }

        if (releaseBegin) {
            std::function<void(std::optional<PolicyResultCode>)> finish;
            {
                LockedSection section(*self);
                finish = self->finishPendingBegin(std::nullopt, std::nullopt);
            }
            if (finish) {
                finish(std::nullopt);
            }
        }

        LockedSection section(*self);
        if (!rescanRequested || self->enforcementState_.scanInFlight || self->session_.stopped ||
            self->uptime() - startUptime < kRescanFloorSeconds || !sameContext()) {
            return; // the next tick scans
        }
        const auto& current = self->session_.record;
        const bool hasActive = current && current->active;
        if ((hasActive && self->currentRemainingMS() > 0) || (!hasActive && self->admission_.pendingBegin)) {
            self->enforceNow();
        }
    });
}

void PolicyRuntime::applyObservations(const std::vector<PolicyProcessObservation>& input) {
    // Our own copy: the allowance commit releases the lock, and a scan may replace `latestProcesses`.
    const std::vector<PolicyProcessObservation> observations = input;

    if (admission_.heldArm && session_.record && session_.record->active &&
        session_.record->active->sessionID == std::get<0>(*admission_.heldArm)) {
        enforceNow(); // lands the held arm first (and asks for a scan, which coalesces)
    }

    const auto& record = session_.record;
    if (!record || !record->active || (record->phase != PolicyPhase::arming && record->phase != PolicyPhase::active) ||
        currentRemainingMS() == 0) {
        return;
    }
    const std::string sessionID = record->active->sessionID;
    const std::int64_t revision = record->sessionRevision;
    const bool complete = enforcementState_.scanCoverageComplete;
    auto& targets = termination_.pendingTargets;

    const auto pidSeen = [&](std::int32_t pid) {
        return std::any_of(observations.begin(), observations.end(),
                           [&](const PolicyProcessObservation& o) { return o.pid == pid; });
    };

    // A target an early look made after these observations were taken is not theirs to judge.
    const double taken = enforcementState_.lastScanUptime.value_or(0);
    const auto newer = [&](const PolicyRuntimePendingTarget& target) { return target.earlyLookUptime > taken; };
    settleTargets(targets, observations, complete, taken, termination_.failedEnforcementCount,
                  enforcementState_.blockedApplicationCount);

    std::vector<const PolicyProcessObservation*> blocked;
    for (const auto& observation : observations) {
        if (shouldBlock(*eligibility_, observation, *record->active)) {
            blocked.push_back(&observation);
        }
    }

    // The clock of start identities; without it no browser has start-up grace left.
    const auto bootSeconds = [this] {
        return static_cast<double>(systemClock_->continuousNanoseconds().value_or(0)) / 1e9;
    };
    PolicyBrowserGuardDecision decision =
        browserGuard_->evaluate(*record->active, revision, observations, uptime(), bootSeconds());
    const double allowanceStart = uptime();

    // Charge unprotected browser time before any browser is allowed to keep running on it.
    const auto sessionUnchanged = [&] {
        return session_.record && session_.record->active && session_.record->active->sessionID == sessionID;
    };
    bool settled = decision.reservationMS == 0;
    while (!settled) {
        // A write in flight, or one that failed and waits for its retry, must not be displaced by an
        // allowance write: the quit of the browsers that need allowance is then deferred or made.
        if (storage_.inFlight() || storage_.failedCommit() || !sessionUnchanged()) {
            break;
        }
        const policy::PolicyReduction reservation =
            PolicyReducer::reserveBrowserAllowance(*session_.record, decision.reservationMS);
        if (reservation.result != PolicyResultCode::ok) {
            break; // nothing was charged, so nothing may be reserved
        }
        if (!commit(reservation)) {
            session_.health = PolicyServiceHealth::persistenceDegraded;
            break;
        }
        if (!sessionUnchanged() || currentRemainingMS() == 0) {
            break;
        }
        browserGuard_->commitReservation(uptime(), decision.reservationMS);
        decision = browserGuard_->evaluate(*session_.record->active, session_.record->sessionRevision, observations,
                                           uptime(), bootSeconds());
        if (decision.reservationMS == 0) {
            settled = true;
            break;
        }
        if (uptime() - allowanceStart >= kAllowanceLoopSeconds) {
            break;
        }
    }

    if (!sessionUnchanged() || currentRemainingMS() == 0) {
        return;
    }
    const policy::PolicyActiveSession active = *session_.record->active;

    const auto candidates = terminationCandidates(observations, blocked, decision, active);

    // A pending target that is no longer a candidate is dropped once we know it runs, or once a
    // complete scan vouches for its absence.
    for (auto it = targets.begin(); it != targets.end();) {
        const bool candidate = std::any_of(candidates.begin(), candidates.end(),
                                           [&](const auto& c) { return c.first->pid == it->first; });
        if (!candidate && !newer(it->second) && (pidSeen(it->first) || enforcementState_.scanCoverageComplete)) {
            it = targets.erase(it);
        } else {
            ++it;
        }
    }
    if (targets.empty()) {
        termination_.failedEnforcementCount = 0;
    }

    for (const auto& [observation, isBrowserTarget] : candidates) {
        if (targets.contains(observation->pid)) {
            continue; // one termination per process id at a time
        }
        const bool browserOnly = isBrowserTarget && !shouldBlock(*eligibility_, *observation, active);
        const bool allowanceTarget = !settled && listed(decision.closeAfterAllowance, *observation);
        targets.emplace(observation->pid, PolicyRuntimePendingTarget{*observation, revision, sessionID, false,
                                                                     platform::crypto::randomUUID()});
        scheduleTermination(*observation, sessionID, revision, browserOnly, allowanceTarget);
    }

    const bool vouched = freshCompleteScan();
    enforcementState_.applicationEnforcementHealthy =
        vouched && targets.empty() && termination_.failedEnforcementCount == 0;
    browser_.browserEnforcementHealthy = decision.healthy && vouched;
}

} // namespace quenlith::policyd
