/*
 * Builds the inputs of session tests and collects their outcomes: arm messages, observed
 * processes, browser health reports, begin replies and enforcement calls. The defaults are made to
 * fit together, so the digest listed by a default arm message is the one `blockedApp` carries, and
 * health entries copy their process identity from an observation. A typical test arms through
 * `beginFrom`, feeds processes by `setScan` or `applyObservations`, and then checks `BeginReplies`
 * and `callsOf`. The enforcement accessors here take the runtime's lock through the same `locked`
 * helper as the harness accessors.
 */
#include "session_fixtures.hpp"

#include <gtest/gtest.h>

#include "policy_browser_catalog/browser_enforcement_catalog.hpp"

namespace quenlith::policyd {

void PolicyRuntimeTestAccess::enforceNow(PolicyRuntime& r) {
    locked(r, [&] { probe(r).enforceNow(); });
}

void PolicyRuntimeTestAccess::applyObservations(
    PolicyRuntime& r, const std::vector<policy::PolicyProcessObservation>& observations) {
    // Hands the runtime the given list directly, in a section separate from that of `enforceNow`,
    // so a test can look at the state between the two steps.
    locked(r, [&] { probe(r).applyObservations(observations); });
}

void PolicyRuntimeTestAccess::setScan(PolicyRuntime& r, double ageSeconds,
                                       std::vector<policy::PolicyProcessObservation> processes) {
    // The four scan fields change in one section, so the runtime can't see a new process list with
    // an old scan time.
    locked(r, [&] {
        auto& scan = enforcement(r);
        // The age is turned into a point on the runtime's own uptime scale: at uptime 30, an age
        // of 5 gives 25. On a fresh harness, where uptime is 0, the same age gives -5, a scan from
        // before the start.
        scan.lastScanUptime = probe(r).uptime() - ageSeconds;
        scan.scanCoverageComplete = true;
        scan.scanMissingExecutable = false;
        // Publishes a new immutable list instead of editing the old one, so a holder of the
        // previous snapshot keeps it unchanged.
        scan.latestProcesses = std::make_shared<const std::vector<policy::PolicyProcessObservation>>(std::move(processes));
    });
}

namespace testing {

using namespace policy;

PolicyArmRequestV1 armMessage(const std::string& requestID, const std::string& timingMode) {
    // Sets one field and leaves the others empty, so the remaining defaults live in the other
    // overload alone.
    return armMessage(requestID, ArmChanges{.timingMode = timingMode});
}

PolicyArmRequestV1 armMessage(const std::string& requestID, const ArmChanges& changes) {
    std::vector<PolicyBrowserIdentityV1> browsers;
    // The catalogue is the default for `browsers`. An engaged but empty vector in `changes` is
    // kept as it is, which is how a test sends a message without browsers; leaving the field unset
    // sends the whole catalogue.
    for (const auto& browser : browser::BrowserEnforcementCatalog::browsers()) {
        browsers.emplace_back(browser);
    }
    return PolicyArmRequestV1(
        requestID, sha('9'), changes.mode.value_or("normal"), changes.goal.value_or("Write the chapter"),
        changes.durationMS.value_or(1'500'000), changes.applicationMode.value_or("blocklist"),
        changes.listed.value_or(std::vector<PolicyProcessIdentityV1>{PolicyProcessIdentityV1(unsignedIdentity('c'))}),
        {}, changes.siteMode.value_or("blocklist"),
        changes.rules.value_or(std::vector<PolicySiteRuleV1>{
            PolicySiteRuleV1(PolicySiteRule{uuid(900), "news.example", true, PolicySiteAction::close})}),
        changes.catalogRevision.value_or(1), changes.browsers.value_or(browsers), false,
        changes.timingMode.value_or("pause_while_powered_off"));
}

PolicyProcessObservation blockedApp(std::int32_t pid, std::uint64_t startIdentity) {
    // Has no bundle or signing fields, in line with the unsigned identity it should match by
    // digest. The same `pid` with another `startIdentity` describes a different process, as after
    // pid reuse.
    return PolicyProcessObservation{.uid = kOwner,
                                    .pid = pid,
                                    .startIdentity = startIdentity,
                                    .executablePath = "/opt/tools/bin/distraction",
                                    .executableSHA256 = sha('c')};
}

PolicyProcessObservation harmlessApp(std::int32_t pid) {
    // Its digest differs from the one in the default arm message. A message that changes `listed`
    // or `applicationMode` may treat it differently.
    return PolicyProcessObservation{.uid = kOwner,
                                    .pid = pid,
                                    .startIdentity = kOldStart,
                                    .executablePath = "/opt/editor/bin/editor",
                                    .bundlePath = "/usr/share/applications/editor.desktop",
                                    .bundleIdentifier = "editor",
                                    .executableSHA256 = sha('e')};
}

PolicyProcessObservation chrome(std::int32_t pid, std::uint64_t startIdentity, std::uint32_t uid,
                                std::optional<std::string> requirement) {
    const std::string catalogue = browser::BrowserEnforcementCatalog::byBundleIdentifier()
                                      .at("com.google.Chrome")
                                      .designatedRequirement;
    // Passing `requirement` changes just the satisfied requirement and keeps the bundle and
    // signing identifiers, giving a process that names itself Chrome but doesn't meet the
    // catalogue's requirement.
    return PolicyProcessObservation{.uid = uid,
                                    .pid = pid,
                                    .startIdentity = startIdentity,
                                    .executablePath = "/opt/google/chrome/chrome",
                                    .bundlePath = "/usr/share/applications/com.google.Chrome.desktop",
                                    .bundleIdentifier = "com.google.Chrome",
                                    .teamIdentifier = "EQHXZ8M8AV",
                                    .signingIdentifier = "com.google.Chrome",
                                    .satisfiedDesignatedRequirements = {requirement.value_or(catalogue)}};
}

PolicyBrowserHealthEntryV1 entryFor(const PolicyProcessObservation& browser, bool ready, std::string profile,
                                    std::string identifier) {
    // Pid and start identity come from the observation, so the entry refers to exactly that
    // process and not to a later one with the same pid.
    return PolicyBrowserHealthEntryV1(std::move(identifier), browser.pid, browser.startIdentity, std::move(profile),
                                      ready);
}

PolicyMutationRequest mutationFor(const PolicyRecord& record, const std::string& requestID) {
    // The revision is the one `record` had when it was read, so take a new record after a change
    // if the request should be current. Without an active session, `uuid(1)` fills the session
    // field.
    return PolicyMutationRequest{requestID, sha('7'), record.active ? record.active->sessionID : uuid(1),
                                 record.sessionRevision};
}

PolicyBrowserHealthRequestV1 healthReport(const PolicyRecord& record, const std::string& requestID,
                                          std::vector<PolicyBrowserHealthEntryV1> entries) {
    // Read before `entries` is moved below; the order in which call arguments are evaluated isn't
    // fixed, so testing it there could see an emptied vector.
    const bool none = entries.empty();
    return PolicyBrowserHealthRequestV1(requestID, sha('8'), record.active ? record.active->sessionID : uuid(1),
                                        record.sessionRevision, "health",
                                        record.active ? record.active->browserCatalogRevision : 1, none,
                                        std::move(entries));
}

PolicyRuntime::BeginCompletion BeginReplies::completion() {
    // The callback keeps a plain pointer to this collector, so the collector must outlive any
    // begin that hasn't been answered yet.
    return [this](PolicyReduction reduction) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reduction));
    };
}

std::vector<PolicyReduction> BeginReplies::all() const {
    std::lock_guard lock(mutex_);
    return replies_;
}

std::size_t BeginReplies::size() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
}

PolicyReduction BeginReplies::only() const {
    std::lock_guard lock(mutex_);
    // EXPECT_EQ records the failure but doesn't stop the test, so a value is still needed: a
    // `busy` reduction when there is no answer, since `front` on an empty vector is undefined, or
    // the first of several.
    EXPECT_EQ(replies_.size(), 1u);
    return replies_.empty() ? PolicyReduction{PolicyRecord::initial(kOwner), PolicyResultCode::busy, false, false}
                            : replies_.front();
}

void beginFrom(PolicyRuntime& runtime, const PolicyArmRequestV1& message, BeginReplies& replies,
               const std::string& connectionID, std::vector<PolicyBrowserHealthEntryV1> entries,
               std::optional<PolicyPreparationEngineIdentity> engine) {
    const bool none = entries.empty();
    // The answer arrives through `replies`, not as a return value, and may need `advance` first.
    // `none` is derived from `entries`, so the two can't contradict each other.
    runtime.begin({message, kOwner, sha('d'), connectionID, entries, none, engine}, replies.completion());
}

std::vector<std::pair<std::int32_t, std::uint64_t>> callsOf(const FakeEnforcementSink& sink,
                                                            FakeEnforcementSink::Action action) {
    std::vector<std::pair<std::int32_t, std::uint64_t>> out;
    for (const auto& call : sink.calls()) {
        // Calls that weren't authorized are left out, so an empty result doesn't prove that the
        // sink was never called. Order and repeats are kept: a process acted on twice appears
        // twice.
        if (call.action == action && call.authorized) {
            out.emplace_back(call.pid, call.startIdentity);
        }
    }
    return out;
}

} // namespace testing
} // namespace quenlith::policyd
