/*
 * Checks what starting the runtime makes of the record it finds in the store, from none at all to
 * a session that a restart interrupted. The harness is prepared first: the record is seeded and
 * the clock moved on or rebooted to stand for the downtime. Then h.start() loads the record and
 * settles it, and the tests compare the record held in memory, the stored one, the commits made
 * and whether a timer runs. A timed session from an earlier boot is settled only once a wall clock
 * sample arrives, which most of its tests control through the harness.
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

// Matches a complete log line, wherever it stands and however often it occurs, so lines logged
// around it do not matter.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An empty store is not a fault: it gives setupRequired and no timer, and the daemon may exit when
// idle. The log is compared whole, so one more line at start-up would fail here.
TEST(PolicyRuntimeStart, NothingStoredWaitsForSetupWithoutTimer) {
    RuntimeHarness h;
    PolicyRuntime& runtime = h.start();

    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::setupRequired);
    EXPECT_FALSE(Access::record(runtime));
    EXPECT_FALSE(Access::hasTimer(runtime));
    EXPECT_TRUE(runtime.canExitWhenIdle());
    EXPECT_FALSE(runtime.sessionCompletedDuringLifetime());
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"event=start build=47",
                                                   "event=state health=setup_required phase=unenrolled maintenance=none"}));
    EXPECT_EQ(h.persistence->maximumHoldCountSeen(), 0) << "the load ran with the state lock held";
}

// A record without a session is what separates ready from setupRequired. With no session and no
// cleanup pending there is no periodic work, hence no timer, and the idle exit can be claimed.
TEST(PolicyRuntimeStart, IdleRecordIsReadyAndQuiet) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();

    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
    EXPECT_EQ(Access::record(runtime), policy::PolicyRecord::initial(kController));
    EXPECT_FALSE(Access::hasTimer(runtime));
    EXPECT_TRUE(runtime.claimIdleExit());
}

TEST(PolicyRuntimeStart, UnreadableStoreRequiresRecoveryAndKeepsTheTimerRunning) {
    RuntimeHarness h;
    // Both the policy file and its mirror are spoiled, because one readable copy might be enough
    // to load from.
    h.folder.write("Policy.json", "{not json");
    h.folder.write("Policy.mirror.json", "{not json");
    PolicyRuntime& runtime = h.start();

    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::recoveryRequired);
    EXPECT_FALSE(Access::record(runtime));
    EXPECT_TRUE(Access::hasTimer(runtime));
    EXPECT_TRUE(contains(h.lines(), "event=failure code=storage_operation_failed count=1"));

    h.advance(10s); // the tick keeps running and the daemon never becomes idle
    EXPECT_TRUE(Access::hasTimer(runtime));
    EXPECT_FALSE(runtime.canExitWhenIdle());
    EXPECT_FALSE(runtime.claimIdleExit());
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::recoveryRequired);
    EXPECT_EQ(h.folder.read("Policy.json"), "{not json") << "recovery must not overwrite what it could not read";
}

TEST(PolicyRuntimeStart, ActiveSessionOnTheSameBootRunsWithItsDeadline) {
    RuntimeHarness h;
    h.seed(activeRecord());
    // The clock moves before the start, so these 10 s are downtime. On the same boot they come
    // straight off the time left, with no trusted time needed.
    h.clock->advance(10s);
    PolicyRuntime& runtime = h.start();

    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
    EXPECT_TRUE(Access::hasTimer(runtime));
    EXPECT_EQ(Access::currentRemainingMS(runtime), activeSession().remainingMS - 10'000);
    EXPECT_EQ(h.trustedTime->fetchCount(), 0u);
    EXPECT_TRUE(h.persistence->commits().empty()) << "nothing changed, so nothing is written";
}

// The finish instant is kept in wall clock time, so time spent switched off counts. Of 600,000 ms,
// 120 s pass in the reboot and 2 s while waiting for the sample, which leaves 478,000 ms.
TEST(PolicyRuntimeStart, TimedSessionAfterARebootWaitsForOneWallClockSample) {
    RuntimeHarness h;
    h.seed(recordWith(timedSession(600'000), PolicyPhase::active));
    h.clock->reboot(kBootB, 120s);
    // The continuous clock starts over with the new boot, so its value cannot be compared with the
    // one stored under the old boot; that is why a sample is needed.
    h.clock->setContinuousNanoseconds(5'000'000'000);
    PolicyRuntime& runtime = h.start();

    ASSERT_EQ(h.trustedTime->fetchCount(), 1u);
    EXPECT_TRUE(Access::locked(runtime, [&] { return Access::clock(runtime).clockRecoveryInFlight; }));
    EXPECT_TRUE(Access::hasTimer(runtime));
    EXPECT_FALSE(runtime.projection()) << "nothing is published while start-up waits";
    EXPECT_EQ(runtime.snapshot().remainingMS, 600'000u) << "the stored time stands while the clock is unknown";
    EXPECT_TRUE(h.persistence->commits().empty());

    h.advance(2s); // ticks meanwhile change nothing
    EXPECT_TRUE(h.persistence->commits().empty());

    // Read after the 2 s wait, so the sample carries the present wall time together with the new
    // boot's continuous time. A reading from before the wait would leave 480,000 ms.
    const PolicyClockReading now = SystemPolicyClockSource(h.clock).reading();
    ASSERT_TRUE(h.trustedTime->deliver(PolicyTrustedTimeSample{now.wallUTCMS, kBootB,
                                                               *now.continuousNowNS, 0,
                                                               policy::PolicyTimeSource::localClockFallback}));
    const auto held = Access::record(runtime);
    ASSERT_TRUE(held && held->active && held->active->timing);
    EXPECT_EQ(held->active->bootSessionID, kBootB);
    // The session is anchored anew to the new boot, and the anchor's generation rises to mark it.
    EXPECT_EQ(held->active->timing->anchorGeneration, 2u);
    EXPECT_EQ(held->active->remainingMS, 600'000u - 122'000u) << "the finish instant counts across the reboot";
    EXPECT_EQ(h.stored(), held);
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
    EXPECT_FALSE(Access::locked(runtime, [&] { return Access::clock(runtime).clockRecoveryInFlight; }));

    const std::size_t commits = h.persistence->commits().size();
    // Start-up takes one answer only. A late one, here even an empty one, must neither write to
    // the store nor disturb the session that is already running.
    h.trustedTime->deliverAgain(std::nullopt); // a second answer after start-up finished
    EXPECT_EQ(h.persistence->commits().size(), commits);
    EXPECT_EQ(Access::record(runtime), held);
}

// This source calls back before its fetch returns, so the answer arrives while start() is still at
// work. Start-up must be marked as waiting before it asks, and be able to finish from within the
// call. The 60 s of downtime leave 540,000 of 600,000 ms.
TEST(PolicyRuntimeStart, TheLocalClockAnswersDuringStartItself) {
    RuntimeHarness h;
    h.timeSource = std::make_shared<LocalPolicyTimeSource>(); // completes inside fetch
    h.seed(recordWith(timedSession(600'000), PolicyPhase::active));
    h.clock->reboot(kBootB, 60s);
    h.clock->setContinuousNanoseconds(3'000'000'000);
    PolicyRuntime& runtime = h.start();

    const auto held = Access::record(runtime);
    ASSERT_TRUE(held && held->active && held->active->timing);
    EXPECT_EQ(held->active->bootSessionID, kBootB);
    EXPECT_EQ(held->active->timing->timeSource, policy::PolicyTimeSource::localClockFallback);
    EXPECT_EQ(held->active->remainingMS, 540'000u);
    EXPECT_EQ(h.stored(), held);
    EXPECT_FALSE(Access::locked(runtime, [&] { return Access::clock(runtime).clockRecoveryInFlight; }));
    EXPECT_TRUE(Access::locked(runtime, [&] { return Access::clock(runtime).trustedTimeSample.has_value(); }));
}

// Without a continuous clock there is nothing to anchor a sample to, so the session is neither
// resumed nor ended. The stored record stays as it was, and the timer keeps running as in the
// unreadable case.
TEST(PolicyRuntimeStart, RebootWithoutContinuousTimeRequiresRecovery) {
    RuntimeHarness h;
    h.seed(recordWith(timedSession(600'000), PolicyPhase::active));
    h.clock->reboot(kBootB, 60s);
    h.clock->setContinuousNanoseconds(std::nullopt);
    PolicyRuntime& runtime = h.start();

    EXPECT_EQ(h.trustedTime->fetchCount(), 0u) << "no sample is asked for without a continuous clock";
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::recoveryRequired);
    EXPECT_EQ(h.stored(), recordWith(timedSession(600'000), PolicyPhase::active));
    EXPECT_TRUE(Access::hasTimer(runtime));
}

// A stored expiring record is the first half of a completion that a restart interrupted. With time
// left it was a normal stop; without, the session ran out.
TEST(PolicyRuntimeStart, StoredExpiringRecordCompletesWithTheReasonItWasStoppedFor) {
    struct Case {
        const char* name;
        std::uint64_t storedRemainingMS;
        std::chrono::seconds downtime;
        PolicyCompletionReason reason;
        std::uint64_t focusMS;
    };
    // The focus time is the planned duration less the time left in the stored record. Downtime
    // does not enter into it: with 400,000 ms left, restarts after 5 s and after 900 s give the
    // same receipt, and both remain a normal stop.
    const std::uint64_t planned = activeSession().initialDurationMS;
    const Case cases[] = {
        {"time left", 400'000, 5s, PolicyCompletionReason::normalStop, planned - 400'000},
        {"time left, restart after it would have run out", 400'000, 900s, PolicyCompletionReason::normalStop,
         planned - 400'000},
        {"no time left", 0, 5s, PolicyCompletionReason::expired, planned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        policy::PolicyActiveSession session = activeSession();
        session.remainingMS = c.storedRemainingMS;
        h.seed(recordWith(session, PolicyPhase::expiring));
        h.clock->advance(c.downtime);
        PolicyRuntime& runtime = h.start();

        const auto stored = h.stored();
        ASSERT_TRUE(stored && stored->completionReceipt);
        EXPECT_EQ(stored->phase, PolicyPhase::idle);
        EXPECT_FALSE(stored->active);
        // The next test sees generation 3 on its first commit, so finishing an expiring record
        // takes a single write.
        EXPECT_EQ(stored->storeGeneration, 3);
        EXPECT_EQ(stored->completionReceipt->reason, c.reason);
        EXPECT_EQ(stored->completionReceipt->actualContinuousFocusMS, c.focusMS);
        EXPECT_EQ(stored->completionReceipt->sessionID, kSessionID);
        // Completing the session leaves the engine's cleanup behind as pending work, tied to the
        // boot on which the session ran.
        EXPECT_EQ(stored->pendingEngineCleanup, (policy::PolicyEngineCleanup{kController, kBootA}));
        EXPECT_EQ(Access::record(runtime), stored);
        EXPECT_TRUE(runtime.sessionCompletedDuringLifetime());
        EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
    }
}

// Completion takes two writes, expiring and then idle with a receipt. A restart between them finds
// the expiring record with no time left, which the test above completes as expired. The 6 s of
// downtime exceed the 5,000 ms left, and the remainder stops at zero.
TEST(PolicyRuntimeStart, ActiveSessionWithoutTimeLeftIsFirstStoredExpiringThenFinished) {
    RuntimeHarness h;
    policy::PolicyActiveSession session = activeSession();
    session.remainingMS = 5'000;
    h.seed(recordWith(session, PolicyPhase::active));
    h.clock->advance(6s);
    PolicyRuntime& runtime = h.start();

    const auto commits = h.persistence->commits();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].phase, PolicyPhase::expiring);
    ASSERT_TRUE(commits[0].active);
    EXPECT_EQ(commits[0].active->remainingMS, 0u);
    EXPECT_EQ(commits[0].storeGeneration, 3);
    EXPECT_EQ(commits[1].phase, PolicyPhase::idle);
    ASSERT_TRUE(commits[1].completionReceipt);
    EXPECT_EQ(commits[1].completionReceipt->reason, PolicyCompletionReason::expired);
    EXPECT_EQ(Access::record(runtime), commits[1]);
}

// A cleanup is kept only while its boot ID matches the running one. Dropping it is a change that
// is stored, taking the generation from 5 to 6; keeping it writes nothing new.
TEST(PolicyRuntimeStart, EngineCleanupOfAnEarlierBootIsDroppedAndOneOfThisBootStays) {
    policy::PolicyRecord withCleanup = policy::PolicyRecord::initial(kController);
    withCleanup.storeGeneration = 5;
    withCleanup.pendingEngineCleanup = policy::PolicyEngineCleanup{kController, kBootB};
    {
        RuntimeHarness h; // running on boot A: the cleanup is of an earlier boot
        h.seed(withCleanup);
        PolicyRuntime& runtime = h.start();
        const auto stored = h.stored();
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->pendingEngineCleanup);
        EXPECT_EQ(stored->storeGeneration, 6);
        EXPECT_FALSE(Access::hasTimer(runtime));
    }
    {
        RuntimeHarness h;
        // The boot must be set before the start, which is when the cleanup's boot is compared with
        // the current one.
        h.clock->setBootSessionValue(kBootB);
        h.seed(withCleanup);
        PolicyRuntime& runtime = h.start();
        EXPECT_EQ(h.stored(), withCleanup);
        EXPECT_TRUE(Access::hasTimer(runtime)) << "a pending cleanup is periodic work";
    }
}

TEST(PolicyRuntimeStart, ArmingRecordResetsTheBrowserGuard) {
    RuntimeHarness h;
    h.seed(recordWith(activeSession(), PolicyPhase::arming));
    // Gives the guard a connection to lose. The check that follows makes sure it is there, as
    // otherwise the last line would hold even if the start did not reset anything.
    h.guard->beginHandover(uuid(77), 0.0, false);
    ASSERT_TRUE(h.guard->authenticatedConnectionID());
    h.start();
    EXPECT_FALSE(h.guard->authenticatedConnectionID());
}

} // namespace
} // namespace quenlith::policyd::testing
