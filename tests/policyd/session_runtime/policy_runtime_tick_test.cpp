/*
 * Checks the runtime's periodic tick on virtual time, where the first tick comes 0.1 s after start
 * and the following ones 0.6 s apart. A tick first retries a commit that failed, and otherwise
 * checkpoints, expires or completes the session, leaving storage alone while another operation is
 * in flight. The timer behind it exists only while there is pending work, and it must not keep the
 * runtime alive. Expected numbers follow from the tick times, so changing the interval or the
 * first delay shifts nearly all of them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyCompletionReason;
using policy::PolicyPhase;
using policy::PolicyServiceHealth;
using Access = PolicyRuntimeTestAccess;

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(PolicyRuntimeTick, ChecksTheSessionPointEveryThirtySeconds) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();

    // The last tick in this span is at 29.5 s, just short of the thirty seconds a checkpoint
    // needs.
    h.advance(29'900ms); // ticks at 0.1 s, 0.7 s, ... 29.5 s
    EXPECT_TRUE(h.persistence->commits().empty());

    h.advance(300ms); // the tick at 30.1 s
    auto commits = h.persistence->commits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].storeGeneration, 3);
    ASSERT_TRUE(commits[0].active);
    // The time charged is what really passed up to the tick, 30,100 ms, and not a nominal 30,000.
    // The new checkpoint moves by the same amount from the clock's start at 1 s, so no time is
    // lost or counted twice.
    EXPECT_EQ(commits[0].active->remainingMS, activeSession().remainingMS - 30'100);
    EXPECT_EQ(commits[0].active->continuousCheckpointNS, 1'000'000'000u + 30'100'000'000u);

    h.advance(600ms); // the next tick writes nothing
    EXPECT_EQ(h.persistence->commits().size(), 1u);

    // Brings the total to 60.2 s. The tick at 60.1 s is exactly 30 s after the previous
    // checkpoint, so it is due again.
    h.advance(29'400ms); // 60.1 s
    commits = h.persistence->commits();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[1].storeGeneration, 4);
    EXPECT_EQ(h.stored(), commits[1]);
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
}

TEST(PolicyRuntimeTick, ExpiresASessionWhoseTimeRanOut) {
    RuntimeHarness h;
    policy::PolicyActiveSession session = activeSession();
    session.remainingMS = 5'000;
    h.seed(recordWith(session, PolicyPhase::active));
    PolicyRuntime& runtime = h.start();
    EXPECT_FALSE(runtime.sessionCompletedDuringLifetime());

    // At 4.9 s there are still 100 ms left, so the tick before this one does not expire the
    // session.
    h.advance(5'600ms); // the tick at 5.5 s finds no time left
    const auto commits = h.persistence->commits();
    ASSERT_EQ(commits.size(), 2u);
    // Both commits come from the same tick. The expiring record is stored first, so a runtime
    // stopped between the two writes would still find a completion owed.
    EXPECT_EQ(commits[0].phase, PolicyPhase::expiring);
    EXPECT_EQ(commits[0].active->remainingMS, 0u);
    ASSERT_TRUE(commits[1].completionReceipt);
    EXPECT_EQ(commits[1].completionReceipt->reason, PolicyCompletionReason::expired);
    // Wall time at the tick that noticed the end, 5,500 ms after start, and not the 5,000 ms at
    // which the time ran out.
    EXPECT_EQ(commits[1].completionReceipt->completionWallTimeMS, 1'704'067'200'000 + 5'500);
    EXPECT_EQ(commits[1].pendingEngineCleanup, (policy::PolicyEngineCleanup{kController, kBootA}));
    EXPECT_EQ(h.stored(), commits[1]);
    EXPECT_TRUE(runtime.sessionCompletedDuringLifetime());
    EXPECT_TRUE(Access::hasTimer(runtime)) << "the owner's engine cleanup is still pending";
}

TEST(PolicyRuntimeTick, FinishesANormalStopWhoseCompletionIsOwed) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();

    // A stop committed the expiring record with time left; its completion did not run.
    policy::PolicyRecord stopped = activeRecord();
    stopped.storeGeneration = 3;
    stopped.phase = PolicyPhase::expiring;
    // Time left on an expiring record is what separates a normal stop from an expiry, where it is
    // 0. The same 700,000 ms is subtracted from the initial duration to give the focus time in the
    // receipt.
    stopped.active->remainingMS = 700'000;
    ASSERT_TRUE(Access::commit(runtime, {stopped, policy::PolicyResultCode::ok, false, false}));

    h.advance(700ms);
    const auto stored = h.stored();
    ASSERT_TRUE(stored && stored->completionReceipt);
    EXPECT_EQ(stored->completionReceipt->reason, PolicyCompletionReason::normalStop);
    EXPECT_EQ(stored->completionReceipt->actualContinuousFocusMS, activeSession().initialDurationMS - 700'000);
}

TEST(PolicyRuntimeTick, RetriesAFailedCommitBeforeAnythingElseUntilTheStoreRecovers) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();

    h.failStoreWrites(true);
    // The checkpoint was computed from the held record but not adopted, so it lives only in the
    // parked commit.
    h.advance(30'200ms); // the checkpoint at 30.1 s fails
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::persistenceDegraded);
    ASSERT_TRUE(Access::failedCommit(runtime));
    EXPECT_EQ(Access::record(runtime), activeRecord()) << "the held record never runs ahead of the stored one";
    EXPECT_EQ(h.stored(), activeRecord());

    h.advance(6s); // every tick retries and fails again
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::persistenceDegraded);
    // One attempt at 30.1 s plus ten retries from 30.7 s to 36.1 s, 0.6 s apart.
    EXPECT_EQ(h.persistence->commitAttempts(), 11u);
    const auto snapshot = runtime.snapshot();
    EXPECT_NE(std::find(snapshot.reasonCodes.begin(), snapshot.reasonCodes.end(), "storage_unhealthy"),
              snapshot.reasonCodes.end());

    // Copied before the store recovers, because the successful retry clears the parked commit. The
    // retry writes this same record from 30.1 s and does not compute a newer checkpoint.
    const auto failedRecord = Access::failedCommit(runtime)->record;
    h.failStoreWrites(false);
    h.advance(600ms);
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
    EXPECT_FALSE(Access::failedCommit(runtime));
    EXPECT_EQ(h.stored(), failedRecord);
    EXPECT_EQ(Access::record(runtime), failedRecord);

    const auto lines = h.lines();
    EXPECT_EQ(count(lines, "event=failure code=storage_operation_failed count=1"), 1u) << "at most once per 30 s";
    EXPECT_EQ(count(lines, "event=state health=persistence_degraded phase=active maintenance=none"), 1u);
    // Once after start and once after the recovery. The repeated failures in between add no state
    // lines, because the health did not change.
    EXPECT_EQ(count(lines, "event=state health=ready phase=active maintenance=none"), 2u);
}

TEST(PolicyRuntimeTick, SkipsStorageWorkWhileAStorageOperationRuns) {
    RuntimeHarness h;
    policy::PolicyActiveSession session = activeSession();
    session.remainingMS = 40'000;
    h.seed(recordWith(session, PolicyPhase::active));
    PolicyRuntime& runtime = h.start();

    // While the checkpoint at 30.1 s is being written, ticks (here: one past the session's end) must
    // neither write nor expire.
    h.persistence->setCommitHook([&] {
        // Moves the clock from 30.1 s to 45.1 s, past the 40 s the session had left. The tick is
        // then called by hand, since the one in progress is the one doing the write.
        h.clock->advance(15s);
        Access::tick(runtime);
        EXPECT_EQ(h.persistence->commitAttempts(), 1u);
    });
    h.advance(30'200ms);
    EXPECT_EQ(h.persistence->commitAttempts(), 1u);
    // The skipped tick must not be mistaken for a refused commit, which would be parked and
    // retried.
    EXPECT_FALSE(Access::failedCommit(runtime));
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
}

TEST(PolicyRuntimeTick, IdleExitStopsTheRuntimeForGood) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();

    // Stands in for a running process scan, which is work that an idle exit must not cut off.
    Access::locked(runtime, [&] { Access::enforcement(runtime).scanInFlight = true; });
    EXPECT_FALSE(runtime.canExitWhenIdle());
    EXPECT_FALSE(runtime.claimIdleExit()) << "a scan is in flight";
    Access::locked(runtime, [&] { Access::enforcement(runtime).scanInFlight = false; });

    // A successful claim both answers and stops the runtime, so no new work can slip in between.
    // The refused claim above left it running.
    EXPECT_TRUE(runtime.claimIdleExit());
    EXPECT_TRUE(Access::locked(runtime, [&] { return Access::session(runtime).stopped; }));
    runtime.setProjectionHealthy(false); // would be periodic work for a running runtime
    EXPECT_FALSE(Access::hasTimer(runtime));
    h.advance(5s);
    EXPECT_FALSE(Access::hasTimer(runtime));
}

TEST(PolicyRuntimeTick, TimerFollowsPendingWork) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    // An initial record has no session to check, so start arms no timer.
    EXPECT_FALSE(Access::hasTimer(runtime));

    runtime.setProjectionHealthy(false);
    EXPECT_TRUE(Access::hasTimer(runtime));
    // The work that keeps the timer also forbids the idle exit, and both are released together
    // once the projection is healthy again.
    EXPECT_FALSE(runtime.canExitWhenIdle());
    runtime.setProjectionHealthy(true);
    EXPECT_FALSE(Access::hasTimer(runtime));
    EXPECT_TRUE(runtime.canExitWhenIdle());
}

TEST(PolicyRuntimeTick, TheTimerHoldsTheRuntimeWeakly) {
    RuntimeHarness h;
    h.seed(activeRecord());
    h.start();
    std::weak_ptr<PolicyRuntime> weak = h.runtime;
    // The harness holds the only strong reference the test knows of, so expiry right after this
    // shows that no timer or closure holds another.
    h.runtime.reset();
    EXPECT_TRUE(weak.expired()) << "the timer or a posted closure keeps the runtime alive";
    h.advance(2s); // queued timer events find nothing to run
    EXPECT_TRUE(h.persistence->commits().empty());
}

} // namespace
} // namespace quenlith::policyd::testing
