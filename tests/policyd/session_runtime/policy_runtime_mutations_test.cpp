/*
 * Drives changes of the session record through the runtime's own calls: stopping, adding
 * applications, acknowledging a receipt and reporting browser health. Each test seeds a record
 * before the runtime starts, moves the virtual clock, and compares the answer with what the store
 * holds. A request is built from the record it refers to and has an id: the record's revision
 * decides whether it is stale, and a repeated id is answered as a replay. Between the commits of a
 * stop, or with storage in trouble, further changes are refused.
 */
#include <gtest/gtest.h>

#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "policyd/session_runtime/policy_digests.hpp"
#include "session_fixtures.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyCompletionReason;
using policy::PolicyPhase;
using policy::PolicyReduction;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;
using Access = PolicyRuntimeTestAccess;

// The wall time at which the harness's clock starts. Completion times are expected as this value
// plus the time the test has advanced.
constexpr std::int64_t kStartWallMS = 1'704'067'200'000;

// A stop makes two commits: first the expiring record, which is the answer, then the idle record
// with the receipt. The figures come from one advance of 75 s: 1'500'000 - 75'000 leaves 1'425'000
// ms, and planned minus remaining gives 75'000 ms focused.
TEST(PolicyRuntimeMutations, ANormalStopEndsInAReceiptCountingTheTimeFocused) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    h.advance(75s);

    const auto stop = runtime.stopNormal(mutationFor(activeRecord(), uuid(20)));
    ASSERT_EQ(stop.result, PolicyResultCode::ok);
    EXPECT_FALSE(stop.replayed);
    EXPECT_FALSE(stop.restrictionsShouldBeActive);
    EXPECT_EQ(stop.record.phase, PolicyPhase::expiring) << "the answer is the committed stop record";
    EXPECT_EQ(stop.record.active->remainingMS, 1'500'000u - 75'000u);

    const auto stored = h.stored();
    // Both parts are asserted because the lines below dereference them. The receipt reference
    // points into the local stored, so it stays valid after the acknowledgement has cleared the
    // receipt in the store.
    ASSERT_TRUE(stored && stored->completionReceipt);
    EXPECT_EQ(stored->phase, PolicyPhase::idle);
    const auto& receipt = *stored->completionReceipt;
    EXPECT_EQ(receipt.reason, PolicyCompletionReason::normalStop);
    EXPECT_EQ(receipt.plannedDurationMS, 1'500'000u);
    EXPECT_EQ(receipt.actualContinuousFocusMS, 75'000u) << "planned minus remaining without a timing record";
    EXPECT_EQ(receipt.completionWallTimeMS, kStartWallMS + 75'000);
    EXPECT_EQ(receipt.sessionID, kSessionID);
    // The idle record still names the controller and boot whose engine has cleanup to do; the stop
    // alone does not settle that.
    EXPECT_EQ(stored->pendingEngineCleanup, (policy::PolicyEngineCleanup{kController, kBootA}));
    EXPECT_TRUE(runtime.sessionCompletedDuringLifetime());

    // A repeat of the stop after the session finished is answered from memory.
    const std::size_t commits = h.persistence->commits().size();
    // Same id and same old record as the first stop. Without the remembered answer this request
    // would meet an idle record; the unchanged commit count shows that nothing is written again.
    const auto again = runtime.stopNormal(mutationFor(activeRecord(), uuid(20)));
    EXPECT_EQ(again.result, PolicyResultCode::ok);
    EXPECT_TRUE(again.replayed);
    EXPECT_EQ(h.persistence->commits().size(), commits);

    // The controller stores the receipt and acknowledges it.
    const policy::PolicyCompletionAckRequestV1 ack(uuid(21), sha('6'), kSessionID, receipt.completionSequence);
    EXPECT_EQ(runtime.acknowledgeReceipt(ack).result, PolicyResultCode::ok);
    EXPECT_FALSE(h.stored()->completionReceipt);
    // The receipt is already gone here, so the second acknowledgement can succeed only as a
    // replay.
    EXPECT_TRUE(runtime.acknowledgeReceipt(ack).replayed);
}

TEST(PolicyRuntimeMutations, AnExpiredTimedSessionCountsItsCountedTimePlusTheTimeSinceItsCheckpoint) {
    RuntimeHarness h;
    // The session has 5'000 ms left and 100'000 ms already counted. Planned minus remaining would
    // count the time the machine was off, so a session with a timing record is counted from that
    // record.
    policy::PolicyActiveSession session = timedSession(5'000);
    session.timing->countedContinuousMS = 100'000; // the machine was off for most of the session
    h.seed(recordWith(session, PolicyPhase::active));
    PolicyRuntime& runtime = h.start();
    // 5'000 ms use up the session and 600 ms let a tick notice it. The receipt says 105'000, not
    // 105'600: time after the end is not counted.
    h.advance(5'600ms);

    const auto stored = h.stored();
    ASSERT_TRUE(stored && stored->completionReceipt);
    const auto& receipt = *stored->completionReceipt;
    EXPECT_EQ(receipt.reason, PolicyCompletionReason::expired);
    EXPECT_EQ(receipt.actualContinuousFocusMS, 105'000u);
    ASSERT_TRUE(receipt.timing);
    EXPECT_EQ(receipt.timing->countedContinuousMS, 105'000u);
    EXPECT_EQ(receipt.plannedDurationMS, session.initialDurationMS);
    (void)runtime;
}

TEST(PolicyRuntimeMutations, AStopInterruptedBetweenItsTwoCommitsFinishesOnTheTick) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    h.advance(10s);

    // The first write (the expiring record) lands; the second (the receipt) fails.
    h.persistence->setCommitHook([&h] {
        // The outer hook runs at the first commit and puts this one in its place; this one runs at
        // the second commit and switches the failure on. The first write therefore lands and the
        // second does not.
        h.persistence->setCommitHook([&h] { h.persistence->setCommitFailure(PolicyStoreError::io("rename")); });
    });
    const auto stop = runtime.stopNormal(mutationFor(activeRecord(), uuid(22)));
    EXPECT_EQ(stop.result, PolicyResultCode::storageDegraded);
    // The restrictions end although the call reports storageDegraded, because the expiring record
    // is already on disk.
    EXPECT_FALSE(stop.restrictionsShouldBeActive);
    EXPECT_EQ(stop.record.phase, PolicyPhase::expiring);
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::persistenceDegraded);
    ASSERT_TRUE(h.stored());
    EXPECT_EQ(h.stored()->phase, PolicyPhase::expiring);
    EXPECT_FALSE(h.stored()->completionReceipt);
    // The receipt that could not be written is held here, and the tick tries it again.
    ASSERT_TRUE(Access::failedCommit(runtime));

    // Meanwhile every mutation is busy.
    EXPECT_EQ(runtime.addBlocked(mutationFor(activeRecord(), uuid(23)), unsignedIdentity('f')).result,
              PolicyResultCode::busy);

    // Storage works again, and the next tick finishes the stop without a new request. The receipt
    // keeps 10'000 ms, the time at the stop, and does not grow by the 600 ms until the retry.
    h.persistence->setCommitFailure(std::nullopt);
    h.advance(600ms);
    ASSERT_TRUE(h.stored()->completionReceipt);
    EXPECT_EQ(h.stored()->completionReceipt->reason, PolicyCompletionReason::normalStop);
    EXPECT_EQ(h.stored()->completionReceipt->actualContinuousFocusMS, 10'000u);
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
}

TEST(PolicyRuntimeMutations, MutationsAreBusyWhileTheRecordCannotSafelyChange) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the setters capture nothing; they get the
        // runtime as an argument and run under its lock.
        void (*set)(PolicyRuntime&);
        PolicyResultCode expected;
    };
    const Case cases[] = {
        {"storage in flight", [](PolicyRuntime& r) { Access::storage(r).storageInFlight = true; },
         PolicyResultCode::busy},
        {"failed commit held",
         [](PolicyRuntime& r) {
             Access::storage(r).failedCommit = PolicyReduction{activeRecord(), PolicyResultCode::ok, false, true};
         },
         PolicyResultCode::busy},
        {"projection undelivered", [](PolicyRuntime& r) { Access::session(r).projectionDeliveryFailed = true; },
         PolicyResultCode::busy},
        {"no record", [](PolicyRuntime& r) { Access::session(r).record.reset(); }, PolicyResultCode::notIdle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        h.seed(activeRecord());
        PolicyRuntime& runtime = h.start();
        Access::locked(runtime, [&] { c.set(runtime); });
        const auto request = mutationFor(activeRecord(), uuid(24));
        // The braces evaluate the calls from left to right. Three of them share one request id,
        // and none may come back as replayed: a refusal is not remembered as an answer.
        const std::vector<PolicyReduction> answers{
            runtime.stopNormal(request), runtime.addBlocked(request, unsignedIdentity('f')),
            runtime.addAllowedNormal(request, unsignedIdentity('f')),
            runtime.acknowledgeReceipt(policy::PolicyCompletionAckRequestV1(uuid(25), sha('6'), kSessionID, 1))};
        for (const auto& answer : answers) {
            EXPECT_EQ(answer.result, c.expected);
            EXPECT_FALSE(answer.replayed);
        }
        // Attempts are counted, not just successes, so this shows that the refusal comes before
        // the store is touched.
        EXPECT_EQ(h.persistence->commitAttempts(), 0u);
        // Puts the storage state back before the harness is destroyed.
        Access::locked(runtime, [&] {
            Access::storage(runtime).storageInFlight = false;
            Access::storage(runtime).failedCommit.reset();
        });
    }
}

TEST(PolicyRuntimeMutations, AnAddedBlockedApplicationRaisesTheRevisionAndIsEnforced) {
    RuntimeHarness h;
    h.seed(activeRecord());
    h.inventory->setCoverage(PolicyProcessCoverage{{harmlessApp(700)}, true, false});
    PolicyRuntime& runtime = h.start();
    h.dispatcher->runUntilIdle();
    EXPECT_TRUE(h.sink->calls().empty());

    const auto added = runtime.addBlocked(mutationFor(activeRecord(), uuid(26)), unsignedIdentity('e'));
    ASSERT_EQ(added.result, PolicyResultCode::ok);
    EXPECT_EQ(added.record.sessionRevision, 2);
    EXPECT_EQ(h.stored(), added.record);
    // Still built from activeRecord(), so it carries revision 1 while the record is now at 2. A
    // client has to take up the returned record before its next change.
    const auto stale = runtime.addBlocked(mutationFor(activeRecord(), uuid(27)), unsignedIdentity('f'));
    EXPECT_EQ(stale.result, PolicyResultCode::staleSession) << "the old revision no longer matches";

    // Shorter than the 600 ms tick, so the new rule reaches the running process 700 without
    // waiting for one.
    h.advance(100ms);
    EXPECT_EQ(callsOf(*h.sink, FakeEnforcementSink::Action::signalTerm),
              (std::vector<std::pair<std::int32_t, std::uint64_t>>{{700, kOldStart}}));
}

TEST(PolicyRuntimeMutations, BrowserHealthReportsAreCheckedAgainstTheRunningSession) {
    const policy::PolicyRecord record = activeRecord();
    const std::string digest = *PolicyDigests::policyDigest(*record.active);
    const auto browser = chrome(900, kOldStart, kOwner, record.active->requiredBrowsers[0].designatedRequirement);
    struct Case {
        const char* name;
        policy::PolicyBrowserHealthRequestV1 request;
        std::string connection;
        std::string digest;
        PolicyResultCode expected;
    };
    // Differs from the seeded record by its revision alone: 2 against 1.
    policy::PolicyRecord otherRevision = record;
    otherRevision.sessionRevision = 2;
    // An empty digest passes only on the connection named "legacy"; on uuid(300) the same report
    // is stale. An entry for a browser the session does not require is invalidRequest instead,
    // since the report itself is wrong, not outdated.
    const Case cases[] = {
        {"current", healthReport(record, uuid(30), {entryFor(browser)}), uuid(300), digest, PolicyResultCode::ok},
        {"legacy without digest", healthReport(record, uuid(30), {}), "legacy", "", PolicyResultCode::ok},
        {"no digest", healthReport(record, uuid(30), {}), uuid(300), "", PolicyResultCode::staleSession},
        {"other digest", healthReport(record, uuid(30), {}), uuid(300), sha('0'), PolicyResultCode::staleSession},
        {"other revision", healthReport(otherRevision, uuid(30), {}), uuid(300), digest,
         PolicyResultCode::staleSession},
        {"bad request id", healthReport(record, "not-a-uuid", {}), uuid(300), digest, PolicyResultCode::staleSession},
        {"entry of no required browser", healthReport(record, uuid(30), {entryFor(browser, true, "Default", "edge")}),
         uuid(300), digest, PolicyResultCode::invalidRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        h.seed(record);
        PolicyRuntime& runtime = h.start();
        EXPECT_EQ(runtime.reportBrowserHealth(c.request, c.connection, 1, c.digest), c.expected);
        // A refused report must leave nothing with the guard, or the next pass could rely on it.
        EXPECT_EQ(h.guard->report().has_value(), c.expected == PolicyResultCode::ok);
    }

    // Only a running session with time left takes reports.
    RuntimeHarness h;
    policy::PolicyActiveSession shortSession = activeSession();
    shortSession.remainingMS = 1'000;
    h.seed(recordWith(shortSession, PolicyPhase::active));
    PolicyRuntime& runtime = h.start();
    // Moves the clock without running the dispatcher. The refusal therefore shows that the time
    // left is worked out at the call, 1'000 - 1'000 = 0, and not taken from the last tick.
    h.clock->advance(1s); // time is up, the tick has not run
    EXPECT_EQ(runtime.reportBrowserHealth(healthReport(record, uuid(31), {}), uuid(300), 1, digest),
              PolicyResultCode::notIdle);
}

TEST(PolicyRuntimeMutations, AnAcceptedReportIsEnforcedAtOnce) {
    RuntimeHarness h;
    const policy::PolicyRecord record = activeRecord();
    const auto browser = chrome(900, kOldStart, kOwner, record.active->requiredBrowsers[0].designatedRequirement);
    h.seed(record);
    h.inventory->setCoverage(PolicyProcessCoverage{{browser}, true, false});
    PolicyRuntime& runtime = h.start();
    // Before the first scan completes the engine vouches for the browser...
    ASSERT_EQ(runtime.reportBrowserHealth(healthReport(record, uuid(32), {entryFor(browser)}), uuid(300), 1,
                                          *PolicyDigests::policyDigest(*record.active)),
              PolicyResultCode::ok);
    // Runs the first scan, which finds the browser already covered by the report, so nothing is
    // sent to it.
    h.dispatcher->runUntilIdle();
    EXPECT_TRUE(h.sink->calls().empty());
    EXPECT_TRUE(runtime.snapshot().browserEnforcementHealthy);

    // ...then reports it unready: the pass runs on the last scan right away and charges allowance.
    ASSERT_EQ(runtime.reportBrowserHealth(healthReport(record, uuid(33), {entryFor(browser, false)}), uuid(300), 2,
                                          *PolicyDigests::policyDigest(*record.active)),
              PolicyResultCode::ok);
    // No time has passed in this test, so the 1'000 ms are charged by the pass that the report
    // itself starts, and they are stored at once.
    EXPECT_EQ(h.stored()->active->browserUnhealthyUsedMS, 1'000u);
    EXPECT_FALSE(runtime.snapshot().browserEnforcementHealthy);
}

} // namespace
} // namespace quenlith::policyd::testing
