/*
 * Checks how the policy runtime shares one storage slot between commits, projection publishing and
 * other storage operations. An operation claims the slot under the state lock, works with the lock
 * released, then clears the slot and may hand over to a posted browser allowance recheck. An
 * operation that finds the slot taken is answered busy, and a commit that could not be written is
 * kept for a later tick. Most tests drive this through Access on the harness's virtual time, while
 * the last one uses a real dispatcher and a second thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fixtures.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyPhase;
using policy::PolicyReduction;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;
using Access = PolicyRuntimeTestAccess;

// Result code ok is what lets commit go on to the write. RefusedReductionsAreNeverStored builds
// the same shape with staleSession to show the opposite.
PolicyReduction accepted(policy::PolicyRecord record) {
    return PolicyReduction{std::move(record), PolicyResultCode::ok, false, true};
}

// Takes the record by value, so the caller's copy stays as it was. Only the store generation
// moves, which makes the record differ from the held one without touching its session or revision.
policy::PolicyRecord nextGeneration(policy::PolicyRecord record) {
    record.storeGeneration += 1;
    return record;
}

// Matches whole lines, so a failure reported with another count value would not be included.
std::size_t failureLines(const RuntimeHarness& h) {
    const auto lines = h.lines();
    return static_cast<std::size_t>(
        std::count(lines.begin(), lines.end(), "event=failure code=storage_operation_failed count=1"));
}

TEST(PolicyRuntimeStorage, ASecondStorageOperationAnswersBusyAndChangesNothing) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    // Armed up front so the refused inner call can be shown to leave it alone. A finished
    // operation would consume it.
    Access::locked(runtime, [&] { Access::browser(runtime).browserAllowanceRecheckNeeded = true; });

    bool ran = false;
    auto outer = Access::withStorage(runtime, [&]() -> std::expected<void, std::string> {
        // The state lock is free while the store works: another party gets in, and is refused.
        EXPECT_EQ(Access::stateLockHoldCount(runtime), 0);
        // Nested on the same thread while the outer operation still runs. Since the lock is free
        // here, the refusal can come only from the in-flight mark.
        auto inner = Access::withStorage(runtime, [&]() -> std::expected<void, std::string> {
            ran = true;
            return {};
        });
        EXPECT_FALSE(inner);
        EXPECT_TRUE(!inner && inner.error().isBusy());
        // A refused call must not clear marks that belong to the outer operation, or a third
        // caller would be let in while the first still works.
        Access::locked(runtime, [&] {
            EXPECT_TRUE(Access::storage(runtime).storageInFlight);
            EXPECT_TRUE(Access::storage(runtime).storageStartedUptime);
            EXPECT_TRUE(Access::browser(runtime).browserAllowanceRecheckNeeded);
        });
        return {};
    });
    EXPECT_TRUE(outer);
    EXPECT_FALSE(ran);
    EXPECT_EQ(failureLines(h), 0u) << "busy is no storage failure";
    Access::locked(runtime, [&] {
        EXPECT_FALSE(Access::storage(runtime).storageInFlight);
        EXPECT_FALSE(Access::storage(runtime).storageStartedUptime);
    });
}

TEST(PolicyRuntimeStorage, ACommitRacingAnotherStorageOperationIsHeldForTheTick) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    const policy::PolicyRecord next = nextGeneration(activeRecord());

    FakeProjectionPublisher publisher;
    std::optional<std::expected<void, PolicyStorageError>> racing;
    // Publishing occupies the storage slot while this hook runs, so the commit made here meets an
    // operation in flight.
    publisher.setHook([&] { racing = Access::commit(runtime, accepted(next)); });
    ASSERT_TRUE(runtime.publishProjectionIfNeeded(std::nullopt, publisher));

    // The outer optional tells whether the hook ran at all, the inner expected what the commit
    // answered.
    ASSERT_TRUE(racing);
    ASSERT_FALSE(*racing);
    EXPECT_TRUE(racing->error().isBusy());
    EXPECT_EQ(Access::record(runtime), activeRecord()) << "a refused write changes nothing held";
    // The refused record is parked whole, although persistence was never reached. The caller
    // therefore need not repeat the commit itself.
    ASSERT_TRUE(Access::failedCommit(runtime));
    EXPECT_EQ(Access::failedCommit(runtime)->record, next);
    EXPECT_EQ(h.persistence->commitAttempts(), 0u);

    h.advance(100ms); // the first tick retries it
    EXPECT_FALSE(Access::failedCommit(runtime));
    EXPECT_EQ(h.stored(), next);
    EXPECT_EQ(Access::record(runtime), next);
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
}

TEST(PolicyRuntimeStorage, AFailedOperationClearsTheFlagsReportsOnceAndPostsNoRecheck) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    // Drains what start posted, so that the counts returned by runUntilIdle below belong to the
    // operations under test.
    h.dispatcher->runUntilIdle();

    Access::locked(runtime, [&] { Access::browser(runtime).browserAllowanceRecheckNeeded = true; });
    auto failed = Access::withStorage(runtime, [] { return std::expected<void, std::string>(std::unexpected("disk gone")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), PolicyStorageError::failed("disk gone"));
    EXPECT_EQ(failureLines(h), 1u);
    // The failed operation consumes the flag and posts nothing, so this recheck is dropped rather
    // than put off.
    EXPECT_FALSE(Access::locked(runtime, [&] { return Access::browser(runtime).browserAllowanceRecheckNeeded; }));
    EXPECT_EQ(h.dispatcher->runUntilIdle(), 0u) << "a recheck after a failed operation";

    // Armed again because the failed operation above cleared it.
    Access::locked(runtime, [&] { Access::browser(runtime).browserAllowanceRecheckNeeded = true; });
    ASSERT_TRUE(Access::withStorage(runtime, [] { return std::expected<void, std::string>(); }));
    EXPECT_EQ(h.dispatcher->runUntilIdle(), 1u) << "exactly one recheck after a successful operation";

    // A recheck that finds storage in flight again is re-armed for the next handover.
    Access::locked(runtime, [&] { Access::browser(runtime).browserAllowanceRecheckNeeded = true; });
    ASSERT_TRUE(Access::withStorage(runtime, [] { return std::expected<void, std::string>(); }));
    // The recheck is already queued but has not run. Setting the mark by hand makes it find
    // storage busy, so it runs once and arms the flag again instead of doing its work.
    Access::locked(runtime, [&] { Access::storage(runtime).storageInFlight = true; });
    EXPECT_EQ(h.dispatcher->runUntilIdle(), 1u);
    Access::locked(runtime, [&] {
        EXPECT_TRUE(Access::browser(runtime).browserAllowanceRecheckNeeded);
        // No real operation stands behind this mark, so nothing else would clear it.
        Access::storage(runtime).storageInFlight = false;
    });
}

TEST(PolicyRuntimeStorage, RefusedReductionsAreNeverStored) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    // The record differs from the held one, so an absent write can be due only to the result code
    // and not to the unchanged-record shortcut.
    const auto refused = PolicyReduction{nextGeneration(activeRecord()), PolicyResultCode::staleSession, false, true};
    // Commit reports success here, because a refused reduction is not a storage error.
    EXPECT_TRUE(Access::commit(runtime, refused));
    EXPECT_EQ(h.persistence->commitAttempts(), 0u);
    EXPECT_EQ(Access::record(runtime), activeRecord());
}

TEST(PolicyRuntimeStorage, AnUnchangedRecordIsNotWrittenButTheBookkeepingRuns) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    Access::locked(runtime, [&] {
        // Planted directly. The record committed below has no engine cleanup pending, so the
        // commit has to drop this preparation even though it writes nothing.
        Access::preparation(runtime).runtimePreparation = PolicyRuntimePreparation{uuid(5), kController, uuid(6), kBootA};
    });
    ASSERT_TRUE(Access::commit(runtime, accepted(policy::PolicyRecord::initial(kController))));
    EXPECT_EQ(h.persistence->commitAttempts(), 0u);
    EXPECT_FALSE(Access::locked(runtime, [&] { return Access::preparation(runtime).runtimePreparation; }))
        << "a preparation survives a commit only while an engine cleanup is pending";
}

TEST(PolicyRuntimeStorage, AFailedCommitMakesTheNextCommitWriteEvenAnUnchangedRecord) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();

    h.failStoreWrites(true);
    // A real write failure, unlike busy, has reached persistence. The held record still stays at
    // the old generation.
    const auto first = Access::commit(runtime, accepted(nextGeneration(activeRecord())));
    ASSERT_FALSE(first);
    EXPECT_FALSE(first.error().isBusy());
    EXPECT_EQ(Access::record(runtime), activeRecord());
    EXPECT_EQ(h.stored(), activeRecord());

    h.failStoreWrites(false);
    // Normally an equal record skips the write. After a failure the file may hold something else
    // than the held record, so equality no longer proves that they agree, and a successful write
    // also clears the parked commit.
    ASSERT_TRUE(Access::commit(runtime, accepted(activeRecord()))); // equal to the held record
    EXPECT_EQ(h.persistence->commits().size(), 1u) << "the held record is written again";
    EXPECT_FALSE(Access::failedCommit(runtime));
}

TEST(PolicyRuntimeStorage, CommitsTrackSessionEndsRevisionsAndTimeRunningOut) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    // Uses one fixed key, so planting again overwrites the entry and the size is either 0 or 1.
    const auto addTarget = [&] {
        Access::locked(runtime, [&] {
            Access::termination(runtime).pendingTargets[4242] = PolicyRuntimePendingTarget{{}, 1, kSessionID, false, uuid(9)};
        });
    };
    const auto targets = [&] {
        return Access::locked(runtime, [&] { return Access::termination(runtime).pendingTargets.size(); });
    };

    // Same revision: targets stay. New revision: dropped.
    addTarget();
    // Generations must keep rising across the whole test. With the seed at g, the five commits
    // carry g+1, g+2, g+3, g+4 and g+5, including the idle record, whose own initial value is
    // replaced.
    policy::PolicyRecord record = nextGeneration(activeRecord());
    ASSERT_TRUE(Access::commit(runtime, accepted(record)));
    EXPECT_EQ(targets(), 1u);
    record = nextGeneration(record);
    record.sessionRevision = 2;
    ASSERT_TRUE(Access::commit(runtime, accepted(record)));
    EXPECT_EQ(targets(), 0u);

    // The session ends, then a new one starts.
    policy::PolicyRecord idle = policy::PolicyRecord::initial(kController);
    idle.storeGeneration = record.storeGeneration + 1;
    ASSERT_TRUE(Access::commit(runtime, accepted(idle)));
    // Going from an active record to one without a session sets this mark, and committing the next
    // session takes it back.
    EXPECT_TRUE(runtime.sessionCompletedDuringLifetime());
    policy::PolicyRecord again = activeRecord();
    again.storeGeneration = idle.storeGeneration + 1;
    ASSERT_TRUE(Access::commit(runtime, accepted(again)));
    EXPECT_FALSE(runtime.sessionCompletedDuringLifetime());

    // A committed session whose time has already run out is held as expiring; the file keeps what
    // was committed until the tick finishes the session.
    h.guard->beginHandover(uuid(70), 0.0, false);
    // Planted again because the revision change above emptied the map. The expiring session has to
    // drop it.
    addTarget();
    policy::PolicyRecord late = nextGeneration(again);
    late.active->sessionID = uuid(31); // a new session: a new deadline
    // The harness clock starts at 1,000,000,000 ns. Measured from a checkpoint at 0, 1000 ms have
    // passed and only 1 ms was left, so the session is over the moment it is committed.
    late.active->remainingMS = 1;
    late.active->continuousCheckpointNS = 0;
    ASSERT_TRUE(Access::commit(runtime, accepted(late)));
    const auto held = Access::record(runtime);
    ASSERT_TRUE(held && held->active);
    EXPECT_EQ(held->phase, PolicyPhase::expiring);
    EXPECT_EQ(held->active->remainingMS, 0u);
    // Held and stored records differ on purpose here: memory says expiring with 0 ms, the file
    // still has the 1 ms that was committed.
    EXPECT_EQ(h.stored(), late);
    EXPECT_EQ(targets(), 0u);
    EXPECT_FALSE(h.guard->authenticatedConnectionID());
}

TEST(PolicyRuntimeStorage, StorageRunsWithTheStateLockReleased) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    // Ticks at 30.1 s and 60.1 s each write one checkpoint. The single load is the one made by
    // start, since checkpoints do not read the store back.
    h.advance(61s); // two checkpoints
    ASSERT_EQ(h.persistence->commits().size(), 2u);
    ASSERT_EQ(h.persistence->loads(), 1u);
    EXPECT_EQ(h.persistence->maximumHoldCountSeen(), 0);
    EXPECT_EQ(Access::stateLockHoldCount(runtime), 0);
}

// A storage operation reached from inside a locked section would keep the lock through the write: the
// state lock is never taken twice, and a second take by its holder ends the process before any write.
TEST(PolicyRuntimeStorageDeathTest, TakingTheStateLockAgainBeforeAWriteAborts) {
    // The harness runs on virtual time with no thread of its own, so the child can be forked from this
    // process at the statement: it uses this test's temporary root, which this process removes.
    GTEST_FLAG_SET(death_test_style, "fast");
    RuntimeHarness h;
    PolicyRuntime& runtime = h.start();
    // The lambda already holds the state lock when withStorage tries to take it, so the process
    // dies before the operation body runs. Only the forked child dies, and the message has to
    // match for the test to pass.
    EXPECT_DEATH(Access::locked(runtime,
                                [&] {
                                    (void)Access::withStorage(
                                        runtime, [] { return std::expected<void, std::string>(); });
                                }),
                 "state lock was taken again by the thread that holds it");
}

// On real threads: a slow write leaves status queries free and refuses a second write.
TEST(PolicyRuntimeStorage, SlowStorageNeitherBlocksQueriesNorAdmitsASecondWrite) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));

    PolicyRuntimeDependencies dependencies;
    // A real dispatcher replaces the harness's virtual one, while the remaining parts are borrowed
    // from the harness. The harness's own start is not called, so just one runtime uses this
    // persistence.
    dependencies.dispatcher = std::make_shared<platform::dispatch::SystemDispatcher>();
    dependencies.persistence = h.persistence;
    dependencies.clock = std::make_shared<SystemPolicyClockSource>(h.clock);
    dependencies.trustedTime = h.trustedTime;
    dependencies.processes = h.inventory;
    dependencies.enforcement = h.sink;
    dependencies.browserGuard = h.guard;
    dependencies.systemClock = h.clock;
    dependencies.logSink = h.log;
    auto runtime = PolicyRuntimeUnderTest::make(dependencies);
    runtime->start();

    // The first promise reports that the publisher is inside the storage operation, the second
    // lets it go on. Each can be set only once, so a hook that ran twice would throw.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    FakeProjectionPublisher publisher;
    publisher.setHook([&] {
        entered.set_value();
        released.wait();
    });
    // The async policy forces a separate thread. A deferred call would not start before get, and
    // the wait below would run out.
    auto publishing = std::async(std::launch::async, [&] { return runtime->publishProjectionIfNeeded(std::nullopt, publisher); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the projection was never published";

    const PolicyRuntimeSnapshot snapshot = runtime->snapshot(); // would wait forever if the lock were held
    EXPECT_NE(std::find(snapshot.reasonCodes.begin(), snapshot.reasonCodes.end(), "storage_pending"),
              snapshot.reasonCodes.end());
    const auto second = Access::withStorage(*runtime, [] { return std::expected<void, std::string>(); });
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().isBusy());

    // Must come before get, because the publishing thread waits for it and get waits for that
    // thread.
    release.set_value();
    const auto published = publishing.get();
    ASSERT_TRUE(published);
    ASSERT_TRUE(*published);
    EXPECT_EQ((*published)->generation, 1);
    // Dropped by hand because the publisher and the promises were declared later and would
    // otherwise be destroyed before this reference.
    runtime.reset();
}

} // namespace
} // namespace quenlith::policyd::testing
