/*
 * Checks how the policy runtime turns a session's stored remaining time into a deadline and reads
 * the time left back from it. Each test seeds a record, starts a runtime on a fake clock and moves
 * that clock: sleep leaves awake uptime where it was, while advance moves it too. The reading is
 * expected to follow continuous time while that is usable, awake uptime otherwise, and the stored
 * value during clock recovery.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyPhase;
using Access = PolicyRuntimeTestAccess;

TEST(PolicyRuntimeDeadline, ContinuousClockCountsDownToTheNanosecond) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    const std::uint64_t remaining = activeSession().remainingMS;

    // Stops one nanosecond short of the deadline, where rounding down would already read 0 ms with
    // time still left.
    h.clock->sleep(std::chrono::milliseconds(remaining) - 1ns); // sleep counts on the continuous clock
    EXPECT_EQ(Access::currentRemainingMS(runtime), 1u) << "1 ns left rounds up";
    h.clock->sleep(1ns);
    EXPECT_EQ(Access::currentRemainingMS(runtime), 0u);
    // Past the deadline the reading must stay at 0; an unsigned subtraction without a floor would
    // wrap to a huge value.
    h.clock->sleep(1h);
    EXPECT_EQ(Access::currentRemainingMS(runtime), 0u);
}

TEST(PolicyRuntimeDeadline, AnotherBootOrNoContinuousTimeFallsBackToAwakeUptime) {
    for (const bool otherBoot : {true, false}) {
        SCOPED_TRACE(otherBoot ? "other boot in the reading" : "no continuous time");
        RuntimeHarness h;
        h.seed(activeRecord());
        PolicyRuntime& runtime = h.start();
        ASSERT_EQ(Access::currentRemainingMS(runtime), activeSession().remainingMS);

        // Both changes come after start has fixed a deadline, so this tests the choice of clock at
        // each reading, not just when the deadline is set.
        if (otherBoot) {
            h.clock->setBootSessionValue(kBootB);
        } else {
            h.clock->setContinuousNanoseconds(std::nullopt);
        }
        h.clock->sleep(10min); // not awake time: the uptime deadline does not move
        EXPECT_EQ(Access::currentRemainingMS(runtime), activeSession().remainingMS);
        h.clock->advance(90s);
        EXPECT_EQ(Access::currentRemainingMS(runtime), activeSession().remainingMS - 90'000);
    }
}

TEST(PolicyRuntimeDeadline, IsFixedOncePerSessionAndAnchorGeneration) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    const auto deadline = [&] { return Access::locked(runtime, [&] { return Access::clock(runtime).deadlineContinuousNS; }); };
    const auto before = deadline();
    ASSERT_TRUE(before);

    h.advance(31s); // a checkpoint rewrites the stored remaining time
    ASSERT_EQ(h.persistence->commits().size(), 1u);
    Access::establishDeadline(runtime, Access::record(runtime)->active);
    EXPECT_EQ(deadline(), before);

    // A timed session: its stored time may change, its deadline holds until a new anchor generation.
    policy::PolicyRecord record = *Access::record(runtime);
    // Each commit carries the next store generation, and the shared record keeps the count that
    // the idle commit below continues from.
    const auto commitWith = [&](const policy::PolicyActiveSession& session) {
        record.storeGeneration += 1;
        record.active = session;
        ASSERT_TRUE(Access::commit(runtime, {record, policy::PolicyResultCode::ok, false, true}));
    };
    policy::PolicyActiveSession timed = timedSession(100'000);
    timed.sessionID = uuid(40);
    commitWith(timed);
    const auto first = deadline();
    timed.remainingMS = 50'000;
    commitWith(timed);
    EXPECT_EQ(deadline(), first);
    timed.timing->anchorGeneration = 2;
    commitWith(timed);
    ASSERT_TRUE(deadline() && first);
    // The clock stands still between these commits, so the deadlines differ by exactly the change
    // in stored time: 100,000 - 50,000 ms is 50,000 ms, or 50,000,000,000 ns.
    EXPECT_EQ(*first - *deadline(), 50'000'000'000u);
    EXPECT_EQ(Access::locked(runtime, [&] { return Access::clock(runtime).deadlineAnchorGeneration; }),
              std::optional<std::uint64_t>(2));

    // The session ends: no deadline.
    policy::PolicyRecord idle = policy::PolicyRecord::initial(kController);
    idle.storeGeneration = record.storeGeneration + 1;
    ASSERT_TRUE(Access::commit(runtime, {idle, policy::PolicyResultCode::ok, false, false}));
    EXPECT_FALSE(deadline());
    EXPECT_FALSE(Access::locked(runtime, [&] { return Access::clock(runtime).deadlineSessionID; }));
}

TEST(PolicyRuntimeDeadline, DuringClockRecoveryTheStoredTimeStands) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    // Clearing the session ID makes the deadline look not yet set, so a reading that ignored the
    // recovery flag would have cause to fix a new one.
    Access::locked(runtime, [&] {
        Access::clock(runtime).clockRecoveryInFlight = true;
        Access::clock(runtime).deadlineSessionID.reset();
    });
    h.clock->advance(5min);
    EXPECT_EQ(Access::currentRemainingMS(runtime), activeSession().remainingMS);
    EXPECT_FALSE(Access::locked(runtime, [&] { return Access::clock(runtime).deadlineSessionID; }))
        << "the deadline is not touched while the clock is unknown";
}

TEST(PolicyRuntimeDeadline, CheckpointCarriesTheDeadlinesRemainingTime) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    h.clock->advance(12s);

    // The record passed in still holds the full remaining time, so the 12,000 ms missing from the
    // result come from the runtime's deadline.
    const policy::PolicyReduction reduction = Access::checkpoint(runtime, activeRecord());
    ASSERT_EQ(reduction.result, policy::PolicyResultCode::ok);
    EXPECT_EQ(reduction.record.storeGeneration, 3);
    EXPECT_EQ(reduction.record.active->remainingMS, activeSession().remainingMS - 12'000);
    EXPECT_TRUE(reduction.restrictionsShouldBeActive);
    EXPECT_FALSE(reduction.replayed);

    // An idle record has no session to checkpoint, so it is refused and handed back unchanged.
    const policy::PolicyRecord idle = policy::PolicyRecord::initial(kController);
    const policy::PolicyReduction refused = Access::checkpoint(runtime, idle);
    EXPECT_EQ(refused.result, policy::PolicyResultCode::notIdle);
    EXPECT_EQ(refused.record, idle);
}

} // namespace
} // namespace quenlith::policyd::testing
