/*
 * Tests how a running policy runtime admits a request to begin a session: at once, after a new
 * process scan, after a wall-clock fetch, or with a refusal. The tests share one path: a harness
 * is seeded and started, the age of the last scan is set, a begin is sent, and virtual time, the
 * dispatcher or a delivered time sample then moves it on. Replies collect in a BeginReplies, so a
 * test can check both the result and that no second answer arrives. Refusals are also checked
 * against the store in several tests, which must still hold the initial record. The last test
 * repeats the race between the possible endings on real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "session_fixtures.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;
using Access = PolicyRuntimeTestAccess;

// A wall-clock sample taken now from a trusted source (or the local clock).
PolicyTrustedTimeSample sampleNow(const RuntimeHarness& h,
                                  policy::PolicyTimeSource source = policy::PolicyTimeSource::signedTime) {
    // Nanoseconds divided by 1,000,000 give the milliseconds the sample carries. The continuous
    // reading is dereferenced unchecked, so the harness clock must have one. Both readings come
    // from the same instant of virtual time, which lets the sample be projected forward later.
    return PolicyTrustedTimeSample{static_cast<std::uint64_t>(h.clock->wallNanoseconds() / 1'000'000), kBootA,
                                   *h.clock->continuousNanoseconds(), 0, source};
}

// An idle, enrolled runtime whose inventory sees `processes` completely.
PolicyRuntime& idleRuntime(RuntimeHarness& h, std::vector<policy::PolicyProcessObservation> processes = {}) {
    // The record and the coverage are in place before start(), so the runtime finds them from its
    // first step. The harness must outlive the returned reference.
    h.seed(policy::PolicyRecord::initial(kController));
    h.inventory->setCoverage(PolicyProcessCoverage{std::move(processes), true, false});
    return h.start();
}

TEST(PolicyRuntimeAdmission, AFreshCompleteScanArmsAtOnce) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleRuntime(h);
    // Paired with the 2.1 used in the next test: the age limit for admitting without a new scan
    // lies between the two values.
    SessionAccess::setScan(runtime, 1.9);
    BeginReplies replies;
    beginFrom(runtime, armMessage(), replies);

    // Answered within the call: no scan was needed.
    const auto reply = replies.only();
    EXPECT_EQ(reply.result, PolicyResultCode::ok);
    EXPECT_FALSE(reply.replayed);
    ASSERT_TRUE(reply.record.active);
    EXPECT_EQ(reply.record.phase, PolicyPhase::active);
    // The record in the reply must be the one persisted, not just a state held in memory.
    EXPECT_EQ(h.stored(), reply.record);
    // Runtime state is read under its lock. A slot left filled here would turn away the next begin
    // that has to wait.
    EXPECT_FALSE(Access::locked(runtime, [&] { return Access::admission(runtime).pendingBegin.has_value(); }));
    EXPECT_EQ(h.guard->authenticatedConnectionID(), uuid(300)) << "the arming connection reports browser health";
}

TEST(PolicyRuntimeAdmission, AStaleScanIsRepeatedAndTheBeginArmsWhenItCompletes) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleRuntime(h);
    SessionAccess::setScan(runtime, 2.1);
    // Counted after start-up, so scans made while starting do not distort the difference checked
    // below.
    const std::size_t scansBefore = h.inventory->calls().size();
    BeginReplies replies;
    beginFrom(runtime, armMessage(), replies);
    EXPECT_EQ(replies.size(), 0u) << "waits for a new scan";
    EXPECT_TRUE(Access::hasTimer(runtime)) << "a waiting begin keeps the tick running";

    // Nothing has run the dispatcher since the begin was sent, which is why no reply existed until
    // this call.
    h.dispatcher->runUntilIdle(); // the scan runs and arms the begin
    EXPECT_EQ(replies.only().result, PolicyResultCode::ok);
    // The waiting scan, then the one arming starts for the new session.
    EXPECT_EQ(h.inventory->calls().size(), scansBefore + 2);

    // The time-out of an answered begin does nothing.
    h.advance(3'500ms);
    // 3.5 s is past the three-second limit, so a time-out left armed would have added a second
    // reply by now.
    EXPECT_EQ(replies.size(), 1u);
}

TEST(PolicyRuntimeAdmission, IncompleteScansEndInEnforcementUnhealthyAfterThreeSeconds) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleRuntime(h);
    // Replaces the complete coverage set by the helper before the begin is sent, so rescans cannot
    // satisfy it and only the time-out can end the wait.
    h.inventory->setCoverage(PolicyProcessCoverage{{}, false, true});
    BeginReplies replies;
    beginFrom(runtime, armMessage(), replies);

    // The two steps pin the limit exactly: nothing at 2,999 ms, the refusal at 3,000 ms.
    h.advance(2'999ms);
    EXPECT_EQ(replies.size(), 0u);
    EXPECT_GT(h.inventory->calls().size(), 2u) << "the tick keeps scanning while the begin waits";
    h.advance(1ms);
    const auto reply = replies.only();
    EXPECT_EQ(reply.result, PolicyResultCode::enforcementUnhealthy);
    EXPECT_EQ(reply.record.phase, PolicyPhase::idle);
    EXPECT_FALSE(reply.restrictionsShouldBeActive);
    EXPECT_EQ(h.stored(), policy::PolicyRecord::initial(kController)) << "a refusal stores nothing";

    // The timer is checked after a further second, which gives the tick time to run with no begin
    // waiting and stop itself.
    h.advance(1s);
    EXPECT_FALSE(Access::hasTimer(runtime)) << "nothing is pending any more";
}

TEST(PolicyRuntimeAdmission, AKnownRequestIsAnsweredFromMemoryWithoutWaiting) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleRuntime(h);
    SessionAccess::setScan(runtime, 0.0);
    BeginReplies first;
    beginFrom(runtime, armMessage(uuid(7), "fixed_finish"), first); // no sample: refused, not remembered
    EXPECT_EQ(h.trustedTime->fetchCount(), 1u);
    // Delivering the sample completes the waiting begin within this call, so the reply can be read
    // without running the dispatcher.
    ASSERT_TRUE(h.trustedTime->deliver(sampleNow(h)));
    const auto armed = first.only();
    ASSERT_EQ(armed.result, PolicyResultCode::ok);
    ASSERT_TRUE(armed.record.active && armed.record.active->timing);

    // A repeat with the scan long stale and no usable sample: neither a fetch nor a wait.
    h.advance(40s);
    // With this flag set and the delivered sample now 40 s old, a repeat that needed either a scan
    // or a time sample would be left without an answer.
    Access::locked(runtime, [&] { Access::enforcement(runtime).scanInFlight = true; }); // no scan completes
    BeginReplies repeat;
    beginFrom(runtime, armMessage(uuid(7), "fixed_finish"), repeat);
    const auto replay = repeat.only();
    EXPECT_EQ(replay.result, PolicyResultCode::ok);
    EXPECT_TRUE(replay.replayed);
    // The same session ID shows that the repeat reports the first arming and did not start a
    // second session.
    EXPECT_EQ(replay.record.active->sessionID, armed.record.active->sessionID);
    EXPECT_EQ(h.trustedTime->fetchCount(), 1u);

    // The same id with another goal is a different request.
    BeginReplies mismatch;
    // Request ID and timing mode match the first begin, so the goal alone makes the difference: a
    // replay is recognised by its content as well as its ID.
    beginFrom(runtime, armMessage(uuid(7), ArmChanges{.timingMode = "fixed_finish", .goal = "Other"}), mismatch);
    EXPECT_EQ(mismatch.only().result, PolicyResultCode::replayMismatch);
}

TEST(PolicyRuntimeAdmission, MaintenanceActiveWhileALeaseIsHeld) {
    RuntimeHarness h;
    policy::PolicyMaintenanceLease lease;
    lease.transactionID = uuid(600);
    lease.creatorConnectionID = uuid(601);
    lease.kind = policy::PolicyMaintenanceKind::appUpdate;
    lease.phase = policy::PolicyMaintenancePhase::pending;
    lease.controllerUID = kController;
    lease.controllerBuild = 47;
    lease.controllerCDHash = sha('a');
    lease.packageIdentifier = "com.quenlith.app";
    lease.lifecycleDeclarationSHA256 = sha('b');
    lease.lifecycleClientCDHash = sha('c');
    lease.flatPackageSHA256 = sha('d');
    lease.appManifestBuild = 48;
    lease.appCandidateBuild = 48;
    lease.appCandidateVersion = "2.0";
    lease.appCandidateCDHash = sha('e');
    lease.idleStoreGeneration = 1;
    lease.bootSessionID = kBootA;
    // 301 s on the continuous clock, meaningful only together with the boot session ID above,
    // since that clock belongs to one boot.
    lease.deadlineContinuousNS = 301'000'000'000;
    // Written before the runtime starts, so that start-up picks the lease up and the snapshot
    // reports its phase straight away.
    ASSERT_TRUE(h.store->writeMaintenanceLease(lease));
    PolicyRuntime& runtime = idleRuntime(h);
    EXPECT_EQ(runtime.snapshot().maintenancePhase, "pending");
    // A fresh scan rules out a wait, leaving the lease as the reason for the refusal.
    SessionAccess::setScan(runtime, 0.0);

    BeginReplies replies;
    beginFrom(runtime, armMessage(), replies);
    const auto reply = replies.only();
    EXPECT_EQ(reply.result, PolicyResultCode::maintenanceActive);
    EXPECT_EQ(reply.record.phase, PolicyPhase::idle);
    EXPECT_EQ(h.stored(), policy::PolicyRecord::initial(kController));
}

TEST(PolicyRuntimeAdmission, OnlyOneBeginWaitsAtATime) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleRuntime(h);
    Access::locked(runtime, [&] { Access::enforcement(runtime).scanInFlight = true; }); // the scan hangs
    BeginReplies first;
    BeginReplies second;
    beginFrom(runtime, armMessage(uuid(7)), first);
    // A different request ID and connection, so the refusal comes from the occupied slot and not
    // from replay handling.
    beginFrom(runtime, armMessage(uuid(8)), second, uuid(301));
    EXPECT_EQ(first.size(), 0u);
    EXPECT_EQ(second.only().result, PolicyResultCode::busy);

    // The first is untouched and ends with its own time-out.
    h.advance(3s);
    EXPECT_EQ(first.only().result, PolicyResultCode::enforcementUnhealthy);
}

TEST(PolicyRuntimeAdmission, AFixedFinishBeginWaitsForOneWallClockSample) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleRuntime(h);
    SessionAccess::setScan(runtime, 0.0);
    BeginReplies first;
    BeginReplies second;
    beginFrom(runtime, armMessage(uuid(7), "fixed_finish"), first);
    beginFrom(runtime, armMessage(uuid(8), "fixed_finish"), second, uuid(301));
    EXPECT_EQ(first.size(), 0u);
    EXPECT_EQ(second.only().result, PolicyResultCode::busy) << "one wall-clock fetch at a time";
    EXPECT_EQ(h.trustedTime->fetchCount(), 1u);
    EXPECT_TRUE(Access::hasTimer(runtime));

    // The assertion on the return value shows that a fetch was really outstanding.
    ASSERT_TRUE(h.trustedTime->deliver(sampleNow(h)));
    const auto reply = first.only();
    ASSERT_EQ(reply.result, PolicyResultCode::ok);
    ASSERT_TRUE(reply.record.active->timing);
    // 1,500,000 ms is 25 minutes, so the expected finish is 1,704,068,700,000. Exact equality
    // holds because virtual time does not move between the begin and the delivery.
    EXPECT_EQ(reply.record.active->timing->finishAtUTCMS, 1'704'067'200'000ULL + 1'500'000);
    EXPECT_EQ(reply.record.active->timing->timeSource, policy::PolicyTimeSource::signedTime);

    // A second delivery of the same fetch finds nothing waiting.
    h.trustedTime->deliverAgain(sampleNow(h));
    EXPECT_EQ(first.size(), 1u);
}

TEST(PolicyRuntimeAdmission, NoSampleMeansTrustedTimeUnavailableAndACachedSampleSavesTheFetch) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleRuntime(h);
    SessionAccess::setScan(runtime, 0.0);
    BeginReplies refused;
    beginFrom(runtime, armMessage(uuid(7), "fixed_finish"), refused);
    ASSERT_TRUE(h.trustedTime->deliver(std::nullopt));
    EXPECT_EQ(refused.only().result, PolicyResultCode::trustedTimeUnavailable);
    // The failed fetch must release this flag, or the later fixed-finish begin would be turned
    // away as busy.
    EXPECT_FALSE(Access::locked(runtime, [&] { return Access::admission(runtime).clockAdmissionInFlight; }));

    // A sample that still projects (same boot, under 30 s old) is used as it is.
    Access::locked(runtime, [&] { Access::clock(runtime).trustedTimeSample = sampleNow(h); });
    h.advance(10s);
    // Resets the scan age after the 10 s step, so that the age of the clock sample is the only
    // thing under test.
    SessionAccess::setScan(runtime, 0.0);
    BeginReplies armed;
    beginFrom(runtime, armMessage(uuid(8), "fixed_finish"), armed);
    EXPECT_EQ(armed.only().result, PolicyResultCode::ok);
    // Still the one fetch that failed earlier: the 10 s old sample was within its 30 s limit.
    EXPECT_EQ(h.trustedTime->fetchCount(), 1u);
}

TEST(PolicyRuntimeAdmission, ALocalClockSampleCannotAnchorAFixedFinish) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleRuntime(h);
    SessionAccess::setScan(runtime, 0.0);
    BeginReplies replies;
    beginFrom(runtime, armMessage(uuid(7), "fixed_finish"), replies);
    ASSERT_TRUE(h.trustedTime->deliver(sampleNow(h, policy::PolicyTimeSource::localClockFallback)));
    // Differs from the result for a missing sample: time did arrive here, but its source is not
    // accepted for a fixed finish.
    EXPECT_EQ(replies.only().result, PolicyResultCode::invalidRequest);
    EXPECT_EQ(h.stored(), policy::PolicyRecord::initial(kController));
}

TEST(PolicyRuntimeAdmission, APauseWhilePoweredOffBeginNeverFetchesWallClockTime) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleRuntime(h);
    SessionAccess::setScan(runtime, 0.0);
    BeginReplies replies;
    beginFrom(runtime, armMessage(), replies);
    EXPECT_EQ(replies.only().result, PolicyResultCode::ok);
    // A begin without a fixed finish arms with no timing, so there is nothing a wall-clock sample
    // would be needed for.
    EXPECT_FALSE(replies.only().record.active->timing);
    EXPECT_EQ(h.trustedTime->fetchCount(), 0u);
}

TEST(PolicyRuntimeAdmission, StopAndAClosedConnectionAnswerTheBeginsThatWait) {
    {
        // Each case has its own harness because stop() ends the runtime. This one stops it while
        // the time fetch is outstanding.
        RuntimeHarness h;
        PolicyRuntime& runtime = idleRuntime(h);
        BeginReplies timeBegin;
        beginFrom(runtime, armMessage(uuid(7), "fixed_finish"), timeBegin);
        runtime.stop();
        EXPECT_EQ(timeBegin.only().result, PolicyResultCode::enforcementUnhealthy);
        h.trustedTime->deliver(sampleNow(h)); // too late: nothing happens
        EXPECT_EQ(timeBegin.size(), 1u);
    }
    {
        RuntimeHarness h;
        PolicyRuntime& runtime = idleRuntime(h);
        BeginReplies scanBegin;
        beginFrom(runtime, armMessage(), scanBegin);
        runtime.stop();
        EXPECT_EQ(scanBegin.only().result, PolicyResultCode::enforcementUnhealthy);
        // Four seconds run past the three-second time-out, so a timer surviving stop() would show
        // up as a second reply.
        h.advance(4s);
        EXPECT_EQ(scanBegin.size(), 1u);
        EXPECT_EQ(h.stored(), policy::PolicyRecord::initial(kController));
    }
    {
        RuntimeHarness h;
        PolicyRuntime& runtime = idleRuntime(h);
        BeginReplies scanBegin;
        beginFrom(runtime, armMessage(), scanBegin, uuid(300));
        // Only the connection that sent the begin may end it, so an unrelated disconnect must
        // leave it waiting.
        runtime.controllerDisconnected(uuid(999)); // another connection
        EXPECT_EQ(scanBegin.size(), 0u);
        runtime.controllerDisconnected(uuid(300));
        EXPECT_EQ(scanBegin.only().result, PolicyResultCode::enforcementUnhealthy);
        h.advance(4s); // the scan completes and the time-out fires: neither arms it
        EXPECT_EQ(scanBegin.size(), 1u);
        EXPECT_EQ(h.stored(), policy::PolicyRecord::initial(kController));
    }
}

TEST(PolicyRuntimeAdmission, EveryBeginIsAnsweredExactlyOnceWhateverFinishesIt) {
    // Time-out, scan completion, stop() and a closed connection race on real threads; the runtime runs
    // on virtual time, driven by two threads at once.
    std::mt19937 random(20240601);
    // The seed is fixed, so the drawn parameters repeat from run to run while the thread
    // interleaving does not. The draws share one generator, so adding or reordering one changes
    // the rounds after it.
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        RuntimeHarness h;
        PolicyRuntime& runtime = idleRuntime(h);
        const bool completeScans = random() % 2 == 0;
        h.inventory->setCoverage(PolicyProcessCoverage{{}, completeScans, false});
        const int spin = static_cast<int>(random() % 200);
        // Yields 0 to 199 times whenever the inventory calls it, which varies how long a scan
        // overlaps the other threads.
        h.inventory->setHook([spin] {
            for (int i = 0; i < spin; ++i) {
                std::this_thread::yield();
            }
        });
        const int finisher = static_cast<int>(random() % 3); // 0: none, 1: stop, 2: close
        // Gives 2,500 to 3,499 ms, on both sides of the time-out: a draw of 400 stops at 2,900 ms,
        // before it, and a draw of 600 reaches 3,100 ms, after it.
        const auto advanceBy = std::chrono::milliseconds(2'500 + random() % 1'000);
        const int finisherDelay = static_cast<int>(random() % 400);

        BeginReplies replies;
        const std::string connection = uuid(300);
        beginFrom(runtime, armMessage(uuid(7)), replies, connection);

        // Holds the three threads back until all have been created, so that their work overlaps.
        std::atomic<bool> go{false};
        std::thread driver([&] {
            while (!go) {
                std::this_thread::yield();
            }
            h.advance(advanceBy);
        });
        std::thread runner([&] {
            while (!go) {
                std::this_thread::yield();
            }
            h.dispatcher->runUntilIdle();
        });
        std::thread closer([&] {
            while (!go) {
                std::this_thread::yield();
            }
            // Up to 399 yields move the stop or disconnect to different points of the scan and the
            // time-out.
            for (int i = 0; i < finisherDelay; ++i) {
                std::this_thread::yield();
            }
            if (finisher == 1) {
                runtime.stop();
            } else if (finisher == 2) {
                runtime.controllerDisconnected(connection);
            }
        });
        go = true;
        // The threads capture locals by reference, so all are joined before the assertions, which
        // may return from the test early.
        driver.join();
        runner.join();
        closer.join();
        // Runs on this thread alone and exceeds the three-second limit by itself, so a begin that
        // nothing else finished has timed out before the count is checked.
        h.advance(4s);

        ASSERT_EQ(replies.size(), 1u);
        const auto reply = replies.only();
        // Whoever wins the race, reply and store must agree: success needs complete scans and a
        // stored record, and a refusal leaves the initial record.
        if (reply.result == PolicyResultCode::ok) {
            EXPECT_TRUE(completeScans);
            EXPECT_EQ(h.stored(), reply.record);
        } else {
            // "busy": arming met the tick's lease read on another thread.
            EXPECT_TRUE(reply.result == PolicyResultCode::enforcementUnhealthy ||
                        reply.result == PolicyResultCode::busy)
                << policy::toString(reply.result);
            EXPECT_EQ(h.stored(), policy::PolicyRecord::initial(kController));
        }
        EXPECT_FALSE(Access::locked(runtime, [&] { return Access::admission(runtime).pendingBegin.has_value(); }));
    }
}

} // namespace
} // namespace quenlith::policyd::testing
