/*
 * Takes a waiting begin through two stages. The first runs mostly without the state lock: it
 * checks and normalises the message, takes the lock briefly to settle the timing, and builds the
 * domain request. The second takes the lock again and tests the runtime afresh, since anything may
 * have changed in between. `claim` ties both stages to the other parties that may answer the same
 * begin: it is called at most once per attempt, and a lost claim turns nearly every answer into
 * "enforcement_unhealthy". An arm whose commit fails leaves its session, connection and charge in
 * the shared admission state, from which `landHeldArm` later completes the start.
 */
#include <algorithm>
#include <string>

#include "platform/crypto/random.hpp"
#include "policy_browser_catalog/browser_enforcement_catalog.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/session_runtime/policy_digests.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"
#include "policyd/session_runtime/policy_running_browser.hpp"
#include "policyd/session_runtime/policy_session_admission.hpp"

// Arming: the arm message becomes a domain request with the daemon's own digest, clock reading and
// timing; then, in one critical section, the runtime's condition, the scan and the browser preflight
// are checked, the reducer arms the record, the commit makes it durable, the browser guard is handed
// to the arming connection and enforcement starts at once.
namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;

namespace {

// Entered as already used in the new session's `browserUnhealthyUsedMS` when a required browser
// runs at arming, so such a session starts at 1000 ms instead of 0.
constexpr std::uint64_t kArmingAllowanceChargeMS = 1000;

// The sorted lists go into the policy that the digest is taken over, so the order in which a
// client lists its identities makes no difference there. Entries with equal keys keep their
// message order, and duplicates stay.
void sortIdentities(std::vector<policy::PolicyProcessIdentity>& identities) {
    std::stable_sort(identities.begin(), identities.end(),
                     [](const policy::PolicyProcessIdentity& a, const policy::PolicyProcessIdentity& b) {
                         return a.canonicalSortKey() < b.canonicalSortKey();
                     });
}

// Converts every wire identity; none when one of them does not convert.
std::optional<std::vector<policy::PolicyProcessIdentity>> convertIdentities(
    const std::vector<policy::PolicyProcessIdentityV1>& wire) {
    std::vector<policy::PolicyProcessIdentity> out;
    out.reserve(wire.size());
    for (const auto& identity : wire) {
        if (auto value = identity.domainValue()) {
            out.push_back(std::move(*value));
        }
    }
    // A failed conversion shows up as a shorter list: three wire identities with one bad entry
    // give 2 against 3. An empty wire list passes and gives an empty list, which is not the same
    // as none.
    if (out.size() != wire.size()) {
        return std::nullopt; // one bad entry fails the whole begin
    }
    sortIdentities(out);
    return out;
}

// Must compare equal to the entry a client would send for the same application, because the
// allowlist step searches for it by equality before adding it.
policy::PolicyProcessIdentity controllerIdentity() {
    return policy::PolicySignedIdentity{"com.quenlith.app", "7QK2M5ZR9W", "com.quenlith.app",
                                        std::string(policy::PolicyProcessEligibility::controllerRequirement)};
}

// The browser preflight of a begin against the last scan. Answers whether a required browser runs,
// or none when the preflight fails.
std::optional<bool> browserPreflight(const std::vector<policy::PolicyProcessObservation>& processes,
                                     const std::vector<policy::PolicyBrowserIdentity>& browsers, std::uint32_t ownerUID,
                                     const std::vector<policy::PolicyBrowserHealthEntryV1>& entries,
                                     bool noRunningBrowser) {
    // The flag and the list have to agree: either the flag is set and there are no entries, or it
    // is clear and there is at least one. A set flag with one entry fails here, before any process
    // is looked at.
    if (noRunningBrowser != entries.empty() || entries.size() > PolicyBrowserGuard::maximumEntries) {
        return std::nullopt;
    }
    std::vector<const policy::PolicyProcessObservation*> running;
    for (const auto& process : processes) {
        if (isRunningBrowser(process, browsers)) {
            running.push_back(&process);
        }
    }
    // First direction of the match: each running browser needs an entry. One browser under another
    // user fails the whole preflight, whatever the entries say.
    for (const auto* browser : running) {
        if (browser->uid != ownerUID) {
            return std::nullopt;
        }
        const bool covered = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            // The pid alone does not identify a process, since the system reuses pids; the start
            // identity tells a restarted browser from the one the entry was made for.
            if (entry.pid() != browser->pid || entry.startIdentity() != browser->startIdentity || !entry.ready()) {
                return false;
            }
            // The entry names its browser by catalog identifier, the process by bundle identifier.
            // One catalog row has to carry both, so an entry cannot cover a process of a different
            // browser.
            return std::any_of(browsers.begin(), browsers.end(), [&](const policy::PolicyBrowserIdentity& required) {
                return required.identifier == entry.browserIdentifier() &&
                       required.bundleIdentifier == *browser->bundleIdentifier;
            });
        });
        if (!covered) {
            return std::nullopt;
        }
    }
    // Second direction: each entry needs a running browser, so an entry left over from a browser
    // that has quit fails the begin. Several entries may match one process, for instance two
    // profiles under the same pid. The profile limit counts bytes, not characters.
    for (const auto& entry : entries) {
        const std::size_t profileBytes = entry.profileIdentifier().size();
        const bool matches = std::any_of(running.begin(), running.end(), [&](const auto* browser) {
            return browser->pid == entry.pid() && browser->startIdentity == entry.startIdentity();
        });
        if (!entry.ready() || profileBytes == 0 || profileBytes > PolicyBrowserGuard::maximumProfileIdentifierBytes || !matches) {
            return std::nullopt;
        }
    }
    // False is a pass with no browser running, and can only be reached with `noRunningBrowser`
    // set; callers must keep it apart from none, which is a failure.
    return !running.empty();
}

// The timing of a fixed-finish session of `durationMS` that starts now; none without a wall-clock
// sample that projects to now, or past the longest session.
std::optional<policy::PolicySessionTiming> fixedFinishTiming(const std::optional<PolicyTrustedTimeSample>& sample,
                                                             const PolicyClockReading& reading,
                                                             std::uint64_t durationMS) {
    const auto projected = sample ? sample->projectedUTC(reading) : std::nullopt;
    // The duration is checked before it is added below, so an oversized value from the message
    // never reaches the sum.
    if (!projected || durationMS > policy::PolicyContract::maximumDurationMS) {
        return std::nullopt;
    }
    policy::PolicySessionTiming fixed;
    // With a projected time of 1,000,000 ms and a duration of 1,500,000 ms the session finishes at
    // 2,500,000 ms UTC.
    fixed.finishAtUTCMS = *projected + durationMS;
    fixed.anchorGeneration = 1;
    fixed.timeSource = sample->source;
    fixed.countedContinuousMS = 0;
    return fixed;
}

} // namespace

// Must be called without the state lock, as it takes it for short sections and `armSession` takes
// it again. Malformed input ends in `invalid`, which removes the waiting begin through `claim`
// before answering.
policy::PolicyReduction PolicySessionAdmission::armSessionFromMessage(const PolicyRuntimeBegin& begin,
                                                                      const std::function<bool()>& claim) {
    const policy::PolicyArmRequestV1& message = begin.armRequest;
    const std::uint32_t ownerUID = begin.ownerUID;
    // An invalid message is answered "invalid_request", or "enforcement_unhealthy" when the begin
    // turns out to belong to someone else by now.
    const auto invalid = [&] {
        PolicyLockedSection section(host_);
        // An empty `claim` means that there is no waiting begin to compete for, and counts as
        // granted.
        if (claim && !claim()) {
            return host_.reductionForUnavailable(PolicyResultCode::enforcementUnhealthy);
        }
        return host_.reductionForUnavailable(PolicyResultCode::invalidRequest);
    };

    // Read once and used for both the wall-clock projection and the request's continuous start, so
    // the fixed finish and the counted time refer to the same instant even if the lock has to be
    // waited for.
    const PolicyClockReading reading = clock_->reading();
    if (!reading.bootSessionID || !reading.continuousNowNS) {
        return invalid();
    }

    const auto mode = policy::fromString<policy::PolicyMode>(message.mode());
    const auto timingMode = policy::fromString<policy::PolicyTimingMode>(message.timingMode());
    const auto applicationMode = policy::fromString<policy::PolicyApplicationMode>(message.applicationMode());
    const auto siteMode = policy::fromString<policy::PolicySiteMode>(message.siteMode());
    if (!mode || !timingMode || !applicationMode || !siteMode) {
        return invalid();
    }

    auto listed = convertIdentities(message.listedIdentities());
    auto forcedBlocked = convertIdentities(message.forcedBlockedIdentities());
    std::vector<policy::PolicySiteRule> rules;
    // A rule with an unknown action is skipped here and caught by the count below: five rules with
    // one unknown action leave four, and the begin is invalid instead of running with a rule
    // missing.
    for (const auto& rule : message.siteRules()) {
        if (const auto action = policy::fromString<policy::PolicySiteAction>(rule.action())) {
            rules.push_back(policy::PolicySiteRule{rule.id(), rule.host(), rule.includeSubdomains(), *action});
        }
    }
    if (!listed || !forcedBlocked || rules.size() != message.siteRules().size()) {
        return invalid();
    }

    std::vector<policy::PolicyBrowserIdentity> browsers;
    for (const auto& browser : message.requiredBrowsers()) {
        browsers.push_back(policy::PolicyBrowserIdentity{browser.identifier(), browser.bundleIdentifier(),
                                                          browser.designatedRequirement()});
    }
    // Vector equality compares order and count too, so the client has to send exactly the daemon's
    // own catalog, at the same revision.
    if (browsers != browser::BrowserEnforcementCatalog::browsers() ||
        message.browserCatalogRevision() != browser::BrowserEnforcementCatalog::revision) {
        return invalid();
    }

    // The product's own application always stays usable in an allowlist session.
    if (*applicationMode == policy::PolicyApplicationMode::allowlist) {
        const policy::PolicyProcessIdentity controller = controllerIdentity();
        // Added only when absent, to avoid a duplicate, and sorted again to keep the canonical
        // order. This comes before the digest, so a message with the controller listed and one
        // without it yield the same application policy.
        if (std::find(listed->begin(), listed->end(), controller) == listed->end()) {
            listed->push_back(controller);
            sortIdentities(*listed);
        }
    }
    const policy::PolicyApplicationPolicy appPolicy{.blockDisablingApps = message.blockDisablingApps(),
                                                    .mode = *applicationMode,
                                                    .listedIdentities = std::move(*listed),
                                                    .forcedBlockedIdentities = std::move(*forcedBlocked)};
    // Ordered by id for the same reason as the identities: the message's order must not reach the
    // digest. Rules with equal ids stay in message order.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const policy::PolicySiteRule& a, const policy::PolicySiteRule& b) { return a.id < b.id; });
    const policy::PolicySitePolicy sitePolicy{*siteMode, std::move(rules)};

    const bool fixedFinish = *timingMode == policy::PolicyTimingMode::fixedFinish;
    std::optional<policy::PolicySessionTiming> timing;
    bool known = false;
    {
        PolicyLockedSection section(host_);
        const auto& record = host_.record();
        if (record && record->active && record->active->armRequestID == message.requestID()) {
            // A fresh calculation would move the finish: a 600,000 ms session begun at 1,000,000
            // ends at 1,600,000, but a repeat 5,000 ms later would give 1,605,000.
            timing = record->active->timing; // a repeated begin of the running session
        } else if (fixedFinish) {
            timing = fixedFinishTiming(host_.trustedTimeSample(), reading, message.durationMS());
        }
        // A request that the record has already answered goes on without a time sample, because
        // `armSession` replays its answer and needs no new finish.
        known = knownRequest(message.requestID());
    }
    if (fixedFinish && !timing && !known) {
        PolicyLockedSection section(host_);
        if (claim) {
            (void)claim(); // the answer stands whoever owns the begin
        }
        return host_.reductionForUnavailable(PolicyResultCode::trustedTimeUnavailable);
    }

    // Neither the clock reading nor the session id goes in, so a repeated begin with the same
    // content gives the same digest. The timing mode is passed for a fixed finish only; otherwise
    // none stands in its place.
    const auto digest = PolicyDigests::beginDigest(
        ownerUID, *mode, message.goal(), message.durationMS(),
        fixedFinish ? std::optional<policy::PolicyTimingMode>(policy::PolicyTimingMode::fixedFinish) : std::nullopt,
        appPolicy, sitePolicy, message.browserCatalogRevision(), browsers);
    if (!digest) {
        return invalid(); // a text that is not UTF-8
    }

    policy::PolicyArmRequest request;
    request.requestID = message.requestID();
    request.canonicalRequestSHA256 = *digest;
    request.mode = *mode;
    request.ownerUID = ownerUID;
    request.goal = message.goal();
    request.durationMS = message.durationMS();
    request.appPolicy = appPolicy;
    request.sitePolicy = sitePolicy;
    request.browserCatalogRevision = message.browserCatalogRevision();
    request.requiredBrowsers = browsers;
    request.bootSessionID = *reading.bootSessionID;
    request.continuousNowNS = *reading.continuousNowNS;
    request.authorityServiceBuild = std::to_string(policy::PolicyXPCService::serviceBuild);
    request.authorityBinarySHA256 = begin.authorityBinarySHA256;
    request.timing = timing;

    // Drawn anew for each attempt, so a begin that is tried again after waiting for a scan does
    // not keep the id of its first attempt.
    const std::string sessionID = platform::crypto::randomUUID();
    return armSession(request, sessionID, begin, claim);
}

policy::PolicyReduction PolicySessionAdmission::armSession(const policy::PolicyArmRequest& request,
                                                           const std::string& assignedSessionID,
                                                           const PolicyRuntimeBegin& begin,
                                                           const std::function<bool()>& claim) {
    // Held until the function returns, so no other holder of the lock can see the record armed
    // while the counters and the browser guard still belong to the previous session.
    PolicyLockedSection section(host_);

    // For final refusals: it takes the begin out of waiting and answers with `code` only if this
    // call was the one to remove it.
    const auto refuse = [&](PolicyResultCode code) REQUIRES(host_.stateLock()) {
        if (claim && !claim()) {
            return host_.reductionForUnavailable(PolicyResultCode::enforcementUnhealthy);
        }
        return host_.reductionForUnavailable(code);
    };

    if (host_.stopped()) {
        return refuse(PolicyResultCode::enforcementUnhealthy);
    }
    // Decided once for the whole section: it lets the begin past a pending cleanup, clears that
    // cleanup in the new record, and marks the preparation as taken over after the commit.
    const bool allowsTakeover = host_.preparationAllowsBegin(request.ownerUID, begin.preparationEngine);
    storage_.expectLocked();
    // A new arm is built from the held record, so it has to wait until no write is in flight and
    // no failed commit is outstanding.
    if (storage_.inFlight() || storage_.failedCommit()) {
        return refuse(PolicyResultCode::busy);
    }
    if (host_.record() && host_.record()->pendingEngineCleanup && !allowsTakeover) {
        return refuse(PolicyResultCode::busy);
    }
    // Comes before the health, scan and preflight checks, so a repeat is answered even when a new
    // session would be refused now. The reducer's answer is returned without a commit, and nothing
    // is started a second time.
    if (knownRequest(request.requestID)) {
        policy::PolicyReduction replay = PolicyReducer::armSession(*host_.record(), request, assignedSessionID);
        if (claim && !claim()) {
            return host_.reductionForUnavailable(PolicyResultCode::enforcementUnhealthy);
        }
        return replay;
    }

    // Leases are reconciled before the health is read, so the test below sees the state that this
    // leaves behind.
    if (host_.keepsMaintenanceLeases()) {
        if (!host_.reconcileMaintenance()) {
            host_.setHealth(PolicyServiceHealth::recoveryRequired);
            return refuse(PolicyResultCode::recoveryRequired);
        }
    }
    if (host_.health() != PolicyServiceHealth::ready) {
        // A held lease leaves the health at maintenance.
        const PolicyResultCode otherwise = host_.keepsMaintenanceLeases() ? PolicyResultCode::maintenanceActive
                                                                          : PolicyResultCode::enforcementUnhealthy;
        // Recovery takes precedence over maintenance: with leases held and the health at
        // recovery-required, the answer is "recovery required", not "maintenance active".
        return refuse(host_.health() == PolicyServiceHealth::recoveryRequired ? PolicyResultCode::recoveryRequired
                                                                              : otherwise);
    }
    if (!host_.record()) {
        return refuse(PolicyResultCode::enforcementUnhealthy);
    }
    if (!policy::PolicyValidation::isCanonicalUUID(request.bootSessionID) || request.continuousNowNS == 0) {
        return refuse(PolicyResultCode::enforcementUnhealthy);
    }

    // Only a complete scan started at most 2.0 s ago may vouch for what runs; otherwise start one and
    // leave the begin pending for it.
    if (!host_.freshCompleteScan()) {
        // Returning without calling `claim` is what keeps the begin waiting; `refuse` would remove
        // it, and the scan would have nothing left to arm.
        host_.enforceNow();
        return host_.reductionForUnavailable(PolicyResultCode::enforcementUnhealthy);
    }

    // Claimed only after the scan check, because a claimed begin cannot go back to waiting.
    // `refuse` must not be used below this point: it would claim a second time and hide the real
    // code.
    if ((claim && !claim()) || host_.stopped()) {
        return host_.reductionForUnavailable(PolicyResultCode::enforcementUnhealthy);
    }
    // From here on every answer belongs to this begin.

    const auto browsersRunning =
        browserPreflight(host_.latestProcesses(), request.requiredBrowsers, request.ownerUID,
                         begin.preflightEntries, begin.noRunningBrowser);
    if (!browsersRunning) {
        return host_.reductionForUnavailable(PolicyResultCode::browserPreflightRequired);
    }
    const bool charged = *browsersRunning;

    // A copy, so that clearing the cleanup leaves the held record as it is until the commit goes
    // through.
    policy::PolicyRecord base = *host_.record();
    if (allowsTakeover) {
        base.pendingEngineCleanup.reset(); // this begin's own engine carries on into the new session
    }
    policy::PolicyReduction reduction = PolicyReducer::armSession(base, request, assignedSessionID);
    if (reduction.result == PolicyResultCode::ok && charged && reduction.record.active) {
        // Written into the record before the commit, so the charge becomes durable together with
        // the session.
        reduction.record.active->browserUnhealthyUsedMS = kArmingAllowanceChargeMS;
        reduction = policy::PolicyReduction{std::move(reduction.record), PolicyResultCode::ok, false, true};
    }

    // Copied before the commit, so that a storage failure is answered with the record as it stood
    // before this arm.
    const policy::PolicyRecord before = *host_.record();
    // A refusal by the reducer passes through the commit as well; only an ok result goes on to
    // start a session below.
    if (!host_.commit(reduction)) {
        host_.setHealth(PolicyServiceHealth::persistenceDegraded);
        if (reduction.result == PolicyResultCode::ok && reduction.record.active) {
            // Held for the tick's retry: once it lands, the session gets the same start as here.
            state_.heldArm = std::make_tuple(reduction.record.active->sessionID, begin.connectionID, charged);
        }
        return policy::PolicyReduction{before, PolicyResultCode::storageDegraded, false, false};
    }

    // Order matters: the preparation is taken over only once the arm is durable, and the counters
    // and guard are set up before the first enforcement of the new session.
    if (reduction.result == PolicyResultCode::ok) {
        if (allowsTakeover) {
            host_.preparationTakenOver();
        }
        startArmedSession(begin.connectionID, charged);
        host_.enforceNow();
    }
    return reduction;
}

// Shared by the direct arm and the one landed by a retry. Call it after the commit, since phase
// and remaining time are read from the host's current record.
void PolicySessionAdmission::startArmedSession(const std::string& connectionID, bool charged) {
    const auto& record = host_.record();
    host_.resetBlockedApplicationCount();
    termination_.expectLocked();
    termination_.startSession();
    // A retry may land so late that no time remains; the guard is then reset, as there is no
    // session left to hand it over for.
    if (record && record->phase == PolicyPhase::active && host_.remainingMS() > 0) {
        browserGuard_->beginHandover(connectionID, host_.uptime(), charged);
    } else {
        browserGuard_->resetTransientState();
    }
}

bool PolicySessionAdmission::holdsArmOf(const std::string& sessionID) const {
    return state_.heldArm && std::get<0>(*state_.heldArm) == sessionID;
}

// Sorts a held arm for session A into three cases: A is active in the record, so it starts; A is
// still in the failed commit, so it stays held; neither holds, so it is dropped. With nothing held
// it does nothing.
void PolicySessionAdmission::landHeldArm() {
    if (!state_.heldArm) {
        return;
    }
    const auto& record = host_.record();
    // Binds to a copy of the tuple. A reference would dangle once `heldArm` is reset below, before
    // the connection and the charge are used.
    const auto [heldSessionID, heldConnectionID, charged] = *state_.heldArm;
    const bool landed = record && record->active && record->active->sessionID == heldSessionID;
    storage_.expectLocked();
    const auto& failed = storage_.failedCommit();
    const bool waiting = failed && failed->record.active && failed->record.active->sessionID == heldSessionID;
    if (landed) {
        // Cleared before the start, so a later call finds nothing held and cannot reset the
        // counters of the running session.
        state_.heldArm.reset();
        startArmedSession(heldConnectionID, charged);
    } else if (!waiting) {
        state_.heldArm.reset(); // displaced: this arm can no longer land
    }
}

} // namespace quenlith::policyd
