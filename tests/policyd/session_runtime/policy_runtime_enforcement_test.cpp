#include <gtest/gtest.h>

#include <algorithm>

#include "policyd/session_runtime/policy_digests.hpp"
#include "session_fixtures.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyPhase;
using policy::PolicyProcessObservation;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;
using Access = PolicyRuntimeTestAccess;
using Action = FakeEnforcementSink::Action;
using Calls = std::vector<std::pair<std::int32_t, std::uint64_t>>;

void see(RuntimeHarness& h, std::vector<PolicyProcessObservation> processes, bool complete = true) {
    h.inventory->setCoverage(PolicyProcessCoverage{std::move(processes), complete, false});
}

// A runtime holding the fixture's active session (blocklist of sha('c'), Chrome required), its first
// scan not yet run.
PolicyRuntime& activeRuntime(RuntimeHarness& h, std::vector<PolicyProcessObservation> processes = {}) {
    h.seed(activeRecord());
    see(h, std::move(processes));
    return h.start();
}

std::size_t pendingCount(PolicyRuntime& runtime) {
    return Access::locked(runtime, [&] { return Access::termination(runtime).pendingTargets.size(); });
}

std::int64_t failedCount(PolicyRuntime& runtime) {
    return Access::locked(runtime, [&] { return Access::termination(runtime).failedEnforcementCount; });
}

std::int64_t blockedCount(PolicyRuntime& runtime) {
    return Access::locked(runtime, [&] { return Access::enforcement(runtime).blockedApplicationCount; });
}

// The fixture session's Chrome (its requirement, not the catalogue's).
PolicyProcessObservation sessionChrome(std::int32_t pid, std::uint64_t start = kOldStart) {
    return chrome(pid, start, kOwner, activeSession().requiredBrowsers[0].designatedRequirement);
}

TEST(PolicyRuntimeEnforcement, ABlockedApplicationGetsSigtermThenSigkillOneAndAHalfSecondsLater) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h, {harmlessApp(700), blockedApp(4242)});
    h.dispatcher->runUntilIdle(); // the start-up scan and the first step
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}}));
    EXPECT_TRUE(callsOf(*h.sink, Action::signalKill).empty());
    EXPECT_EQ(pendingCount(runtime), 1u);
    EXPECT_TRUE(runtime.snapshot().reasonCodes == std::vector<std::string>{"termination_pending"});

    h.advance(1'499ms); // rescans keep seeing it: still one target, no second SIGTERM
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm).size(), 1u);
    EXPECT_TRUE(callsOf(*h.sink, Action::signalKill).empty());
    h.advance(1ms);
    EXPECT_EQ(callsOf(*h.sink, Action::signalKill), (Calls{{4242, kOldStart}}));
    EXPECT_EQ(failedCount(runtime), 0);

    // Still running after SIGKILL: the pass counts a failure.
    h.advance(600ms);
    EXPECT_EQ(failedCount(runtime), 1);
    EXPECT_FALSE(runtime.snapshot().applicationEnforcementHealthy);

    // Gone from a complete scan: settled, counted as terminated, and health comes back.
    see(h, {harmlessApp(700)});
    h.advance(600ms);
    EXPECT_EQ(pendingCount(runtime), 0u);
    EXPECT_EQ(failedCount(runtime), 0);
    EXPECT_EQ(blockedCount(runtime), 1);
    EXPECT_TRUE(runtime.snapshot().applicationEnforcementHealthy);
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm).size(), 1u);
}

TEST(PolicyRuntimeEnforcement, ARemovedTargetOrAChangedRevisionCancelsItsSignals) {
    {
        SCOPED_TRACE("removed before its first step");
        RuntimeHarness h;
        PolicyRuntime& runtime = activeRuntime(h);
        h.dispatcher->runUntilIdle();
        SessionAccess::applyObservations(runtime, {blockedApp(4242)}); // scheduled...
        SessionAccess::applyObservations(runtime, {});                 // ...and gone from a complete scan
        h.advance(2s);
        EXPECT_TRUE(h.sink->calls().empty());
        EXPECT_EQ(blockedCount(runtime), 1);
    }
    {
        SCOPED_TRACE("revision changed after SIGTERM");
        RuntimeHarness h;
        PolicyRuntime& runtime = activeRuntime(h, {blockedApp(4242)});
        h.dispatcher->runUntilIdle();
        ASSERT_EQ(callsOf(*h.sink, Action::signalTerm).size(), 1u);
        see(h, {}, false); // later scans are incomplete and miss it
        const auto added =
            runtime.addBlocked(mutationFor(activeRecord(), uuid(40)), signedIdentity("com.example.Game"));
        ASSERT_EQ(added.result, PolicyResultCode::ok);
        EXPECT_EQ(pendingCount(runtime), 0u);
        h.advance(6s);
        EXPECT_TRUE(callsOf(*h.sink, Action::signalKill).empty());
    }
    {
        SCOPED_TRACE("session stopped after SIGTERM");
        RuntimeHarness h;
        PolicyRuntime& runtime = activeRuntime(h, {blockedApp(4242)});
        h.dispatcher->runUntilIdle();
        ASSERT_EQ(callsOf(*h.sink, Action::signalTerm).size(), 1u);
        ASSERT_EQ(runtime.stopNormal(mutationFor(activeRecord(), uuid(41))).result, PolicyResultCode::ok);
        h.advance(6s);
        EXPECT_TRUE(callsOf(*h.sink, Action::signalKill).empty());
    }
}

TEST(PolicyRuntimeEnforcement, AReusedProcessIDWithAnotherStartIdentityIsANewProcess) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h, {blockedApp(4242, 111)});
    h.dispatcher->runUntilIdle();
    h.advance(500ms);
    see(h, {blockedApp(4242, 222)});
    h.advance(200ms); // the tick at 0.7 s
    EXPECT_EQ(blockedCount(runtime), 1) << "the first process is gone";
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, 111}, {4242, 222}}));

    h.advance(800ms); // 1.5 s: the first process's SIGKILL is void, its entry was replaced
    EXPECT_TRUE(callsOf(*h.sink, Action::signalKill).empty());
    h.advance(700ms); // 2.2 s: the second process's own SIGKILL
    EXPECT_EQ(callsOf(*h.sink, Action::signalKill), (Calls{{4242, 222}}));
}

// An incomplete scan proves nothing about what it did not see, but the pid it read as another process
// (another start identity) proves the first one gone: the new process is a target of its own, and is
// not let off for taking the pid of one whose termination was never settled.
TEST(PolicyRuntimeEnforcement, AReusedProcessIDIsANewTargetUnderIncompleteScansToo) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    see(h, {blockedApp(4242, 111)}, false);
    h.dispatcher->runUntilIdle();
    h.advance(2s); // both steps of the first process, never settled by a scan
    EXPECT_EQ(callsOf(*h.sink, Action::signalKill), (Calls{{4242, 111}}));
    see(h, {}, false);
    h.advance(600ms);
    ASSERT_EQ(pendingCount(runtime), 1u) << "an incomplete scan that misses it settles nothing";

    see(h, {blockedApp(4242, 222)}, false);
    h.advance(600ms);
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, 111}, {4242, 222}}));
    EXPECT_EQ(blockedCount(runtime), 1) << "the first process is gone";
    h.advance(1500ms);
    EXPECT_EQ(callsOf(*h.sink, Action::signalKill), (Calls{{4242, 111}, {4242, 222}}));
}

TEST(PolicyRuntimeEnforcement, ABrowserWithoutEngineContactGetsAQuitRequestThenSigkillFiveSecondsLater) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h, {sessionChrome(900)});
    h.dispatcher->runUntilIdle();
    EXPECT_EQ(callsOf(*h.sink, Action::browserQuit), (Calls{{900, kOldStart}}));
    EXPECT_TRUE(callsOf(*h.sink, Action::signalTerm).empty()) << "a browser is asked to quit, not sent SIGTERM";
    EXPECT_FALSE(runtime.snapshot().browserEnforcementHealthy);

    h.advance(4'999ms);
    EXPECT_TRUE(callsOf(*h.sink, Action::signalKill).empty());
    h.advance(1ms);
    EXPECT_EQ(callsOf(*h.sink, Action::signalKill), (Calls{{900, kOldStart}}));
}

TEST(PolicyRuntimeEnforcement, ABrowserThatIsAlsoBlockedIsOneTargetWithTheApplicationSteps) {
    RuntimeHarness h;
    PolicyProcessObservation both = sessionChrome(900);
    both.executableSHA256 = sha('c');
    h.seed(activeRecord());
    see(h, {both});
    PolicyRuntime& runtime = h.start();
    h.dispatcher->runUntilIdle();
    EXPECT_EQ(pendingCount(runtime), 1u);
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{900, kOldStart}}));
    EXPECT_TRUE(callsOf(*h.sink, Action::browserQuit).empty());
    h.advance(1'500ms);
    EXPECT_EQ(callsOf(*h.sink, Action::signalKill), (Calls{{900, kOldStart}}));
}

TEST(PolicyRuntimeEnforcement, UnprotectedBrowserTimeIsChargedInWholeSecondsUpToNinetySeconds) {
    RuntimeHarness h;
    const PolicyProcessObservation browser = sessionChrome(900);
    PolicyRuntime& runtime = activeRuntime(h, {browser});
    const policy::PolicyRecord record = activeRecord();
    const std::string digest = *PolicyDigests::policyDigest(*record.active);

    // The engine keeps reporting the browser, never ready: it runs unprotected on the allowance.
    std::int64_t sequence = 0;
    for (int second = 0; second < 100; second += 2) {
        ASSERT_EQ(runtime.reportBrowserHealth(healthReport(record, uuid(1000 + second), {entryFor(browser, false)}),
                                              uuid(300), ++sequence, digest),
                  PolicyResultCode::ok);
        h.advance(2s);
        if (!callsOf(*h.sink, Action::browserQuit).empty()) {
            break;
        }
    }

    std::vector<std::uint64_t> charged;
    for (const auto& committed : h.persistence->commits()) {
        if (committed.active && (charged.empty() || charged.back() != committed.active->browserUnhealthyUsedMS)) {
            charged.push_back(committed.active->browserUnhealthyUsedMS);
        }
    }
    std::vector<std::uint64_t> steps;
    for (std::uint64_t used = 1000; used <= 90'000; used += 1000) {
        steps.push_back(used);
    }
    EXPECT_EQ(charged, steps);
    EXPECT_EQ(h.stored()->active->browserUnhealthyUsedMS, 90'000u);
    EXPECT_EQ(callsOf(*h.sink, Action::browserQuit), (Calls{{900, kOldStart}})) << "asked to quit once spent";
    EXPECT_TRUE(callsOf(*h.sink, Action::signalKill).empty());
    h.advance(5s);
    EXPECT_EQ(callsOf(*h.sink, Action::signalKill), (Calls{{900, kOldStart}}));
}

TEST(PolicyRuntimeEnforcement, AHeldFailedCommitIsNeverDisplacedByAnAllowanceCharge) {
    RuntimeHarness h;
    const PolicyProcessObservation browser = sessionChrome(900);
    PolicyRuntime& runtime = activeRuntime(h);
    h.dispatcher->runUntilIdle();
    const policy::PolicyRecord record = activeRecord();
    ASSERT_EQ(runtime.reportBrowserHealth(healthReport(record, uuid(50), {entryFor(browser, false)}), uuid(300), 1,
                                          *PolicyDigests::policyDigest(*record.active)),
              PolicyResultCode::ok);

    // A list change whose write failed waits for the tick's retry.
    h.persistence->setCommitFailure(PolicyStoreError::io("rename"));
    const auto added = runtime.addBlocked(mutationFor(record, uuid(51)), signedIdentity("com.example.Game"));
    ASSERT_EQ(added.result, PolicyResultCode::storageDegraded);
    h.persistence->setCommitFailure(std::nullopt);
    const std::size_t attempts = h.persistence->commitAttempts();

    // An unprotected browser now would need allowance: nothing is written beside the held commit, and
    // the browser is asked to quit instead.
    SessionAccess::setScan(runtime, 0.0, {browser});
    SessionAccess::applyObservations(runtime, {browser});
    EXPECT_EQ(h.persistence->commitAttempts(), attempts);
    h.dispatcher->runUntilIdle();
    EXPECT_EQ(callsOf(*h.sink, Action::browserQuit), (Calls{{900, kOldStart}}));

    // The tick lands the held change.
    h.advance(700ms);
    ASSERT_TRUE(h.stored());
    EXPECT_EQ(h.stored()->sessionRevision, 2);
    EXPECT_EQ(h.stored()->active->appPolicy.forcedBlockedIdentities.size(), 1u);
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
}

TEST(PolicyRuntimeEnforcement, RequestsDuringAScanCoalesceIntoOneRescanWhenTheScanWasSlow) {
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow scan" : "quick scan");
        RuntimeHarness h;
        h.seed(activeRecord());
        see(h, {});
        h.inventory->setHook([&h, slow] {
            if (slow && h.inventory->calls().size() == 1) {
                h.clock->advance(700ms); // the first scan takes 0.7 s of uptime
            }
        });
        PolicyRuntime& runtime = h.start(); // starts the first scan
        for (int i = 0; i < 3; ++i) {
            SessionAccess::enforceNow(runtime);
        }
        h.dispatcher->runUntilIdle();
        EXPECT_EQ(h.inventory->calls().size(), slow ? 2u : 1u);
    }
}

// What a session's scan asks for: its identities' requirements and digests, and, in an allowlist
// session only, display clients outside every application taken as applications of their own. What an
// incomplete scan could not judge is in the status by name.
TEST(PolicyRuntimeEnforcement, OnlyAnAllowlistSessionsScanTakesDisplayClientsAsApplications) {
    for (const auto mode : {policy::PolicyApplicationMode::blocklist, policy::PolicyApplicationMode::allowlist}) {
        SCOPED_TRACE(std::string(policy::toString(mode)));
        const bool allowlist = mode == policy::PolicyApplicationMode::allowlist;
        RuntimeHarness h;
        auto record = activeRecord();
        record.active->appPolicy.mode = mode;
        h.seed(record);
        PolicyProcessCoverage coverage{{}, false, false};
        coverage.incompleteReasons = {kScanDisplayConnectionUnheld, kScanDisplayUngoverned};
        h.inventory->setCoverage(coverage);
        PolicyRuntime& runtime = h.start();
        h.dispatcher->runUntilIdle();
        h.advance(700ms);
        const auto calls = h.inventory->calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.back().displayClientsAreApplications, allowlist);
        EXPECT_EQ(calls.back().explicitExecutableHashes, std::set<std::string>{sha('c')});
        EXPECT_TRUE(calls.back().requiredDesignatedRequirements.contains("identifier \"com.google.Chrome\""));
        const auto codes = runtime.snapshot().reasonCodes;
        EXPECT_NE(std::find(codes.begin(), codes.end(), "scan_display_connection_unheld"), codes.end());
        EXPECT_NE(std::find(codes.begin(), codes.end(), "scan_display_ungoverned"), codes.end());
    }
}

// The display servers' clients that a scan found: an allowlist session closes every one whose process
// it does not allow, whose process the server does not give, that the scan did not observe as the
// process read (another start), or whose pid went to a later process; a blocklist session closes none.
TEST(PolicyRuntimeEnforcement, AnAllowlistSessionClosesTheDisplayClientsItDoesNotAllow) {
    const auto client = [](std::uint32_t base, std::optional<pid_t> pid, std::uint64_t start = kOldStart,
                           bool startedAfterConnecting = false) {
        return PolicyDisplayClient{7, {base, pid}, pid ? std::optional<uid_t>(kOwner) : std::nullopt,
                                   pid ? std::optional<std::uint64_t>(start) : std::nullopt, startedAfterConnecting};
    };
    // In the fixture's session turned allowlist, the program of digest sha('c') is allowed.
    const auto allowed = client(0x200000, 4242);
    const std::vector<PolicyDisplayClient> closing = {
        client(0x400000, 700),                  // an application the list does not name
        client(0x600000, std::nullopt),         // a process the server does not know
        client(0x800000, 900),                  // a process the scan did not see
        client(0xa00000, 4242, kOldStart + 1),  // another start of the allowed program's pid
        client(0xc00000, 4242, kOldStart, true) // the allowed program took the pid of a client's process
    };
    for (const auto mode : {policy::PolicyApplicationMode::blocklist, policy::PolicyApplicationMode::allowlist}) {
        SCOPED_TRACE(std::string(policy::toString(mode)));
        RuntimeHarness h;
        auto record = activeRecord();
        record.active->appPolicy.mode = mode;
        h.seed(record);
        PolicyProcessCoverage coverage{{harmlessApp(700), blockedApp(4242)}, true, false};
        coverage.displayClients = closing;
        coverage.displayClients.insert(coverage.displayClients.begin() + 1, allowed);
        h.inventory->setCoverage(coverage);
        h.start();
        h.dispatcher->runUntilIdle();
        const auto closed = h.inventory->closedDisplayClients();
        if (mode == policy::PolicyApplicationMode::blocklist) {
            EXPECT_TRUE(closed.empty());
        } else {
            ASSERT_FALSE(closed.empty());
            EXPECT_EQ(closed.front(), closing);
        }
    }
}

// A scan that stopped at one of its bounds still applies what it judged, and the status says it was
// bounded until a scan that was not comes.
TEST(PolicyRuntimeEnforcement, AScanThatStoppedAtABoundIsSaidInTheStatusUntilTheNextOne) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    PolicyProcessCoverage bounded{{blockedApp(4242)}, true, false};
    bounded.stoppedAtBound = true;
    h.inventory->setCoverage(bounded);
    h.dispatcher->runUntilIdle();
    const auto has = [&](const char* code) {
        const auto codes = runtime.snapshot().reasonCodes;
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}}));
    EXPECT_TRUE(has("scan_bounded"));
    EXPECT_FALSE(has("scan_incomplete"));

    see(h, {});
    h.advance(600ms);
    EXPECT_FALSE(has("scan_bounded"));
}

TEST(PolicyRuntimeEnforcement, AScanForAnotherSessionOrRevisionIsDropped) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h, {blockedApp(4242)});
    // The revision changes while the start-up scan runs.
    h.inventory->setHook([&] {
        h.inventory->setHook(nullptr);
        (void)runtime.addBlocked(mutationFor(activeRecord(), uuid(60)), signedIdentity("com.example.Game"));
    });
    h.dispatcher->runUntilIdle();
    EXPECT_TRUE(h.sink->calls().empty());
    EXPECT_FALSE(Access::locked(runtime, [&] { return Access::enforcement(runtime).lastScanUptime.has_value(); }));
    h.advance(100ms); // the tick's scan is for the current revision
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}}));
}

TEST(PolicyRuntimeEnforcement, AFailingScanLeavesTheLastObservationsAndReportsIncompleteCoverage) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h, {harmlessApp(700)});
    h.dispatcher->runUntilIdle();
    EXPECT_TRUE(runtime.snapshot().scanCoverageComplete);
    h.inventory->setFailure("process list unavailable");
    h.advance(100ms);
    const auto snapshot = runtime.snapshot();
    EXPECT_FALSE(snapshot.scanCoverageComplete);
    EXPECT_FALSE(snapshot.applicationEnforcementHealthy);
    EXPECT_FALSE(snapshot.browserEnforcementHealthy);
    EXPECT_EQ(Access::locked(runtime, [&] { return *Access::enforcement(runtime).latestProcesses; }),
              std::vector<PolicyProcessObservation>{harmlessApp(700)});
    const auto lines = h.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "event=failure code=scan_incomplete count=1"), 1);
}

// A scan that answers but could not identify every process still acts on what it saw; while the
// session runs the status says the scan was incomplete and enforcement is not vouched for, and the
// service health keeps its fixed value (peers read anything but "ready" as "not ready").
TEST(PolicyRuntimeEnforcement, AnIncompleteScanUnderASessionActsOnWhatItSawAndIsReportedUnhealthy) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    see(h, {harmlessApp(700), blockedApp(4242)}, false);
    h.dispatcher->runUntilIdle();
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}}));
    auto snapshot = runtime.snapshot();
    EXPECT_FALSE(snapshot.scanCoverageComplete);
    EXPECT_FALSE(snapshot.applicationEnforcementHealthy);
    EXPECT_NE(std::find(snapshot.reasonCodes.begin(), snapshot.reasonCodes.end(), "scan_incomplete"),
              snapshot.reasonCodes.end());
    EXPECT_EQ(snapshot.health, PolicyServiceHealth::ready);

    // The next complete scan without the target vouches for enforcement again.
    see(h, {harmlessApp(700)});
    h.advance(600ms);
    snapshot = runtime.snapshot();
    EXPECT_TRUE(snapshot.scanCoverageComplete);
    EXPECT_TRUE(snapshot.applicationEnforcementHealthy);
    EXPECT_EQ(std::find(snapshot.reasonCodes.begin(), snapshot.reasonCodes.end(), "scan_incomplete"),
              snapshot.reasonCodes.end());
}

TEST(PolicyRuntimeEnforcement, NothingIsEnforcedWithoutTimeOrOutsideTheActivePhases) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    h.dispatcher->runUntilIdle();
    Access::locked(runtime, [&] { Access::session(runtime).record->phase = PolicyPhase::expiring; });
    SessionAccess::applyObservations(runtime, {blockedApp(4242)});
    Access::locked(runtime, [&] { Access::session(runtime).record->phase = PolicyPhase::active; });
    EXPECT_EQ(pendingCount(runtime), 0u);
    h.dispatcher->runUntilIdle();
    EXPECT_TRUE(h.sink->calls().empty());
}

} // namespace
} // namespace quenlith::policyd::testing
