#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixtures.hpp"
#include "maintenance_fixtures.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using namespace policy;

// The three demands in one view.
struct Demands {
    std::optional<PolicyEngineDemand> run;
    std::optional<std::uint32_t> stop;
    std::optional<std::uint32_t> cleanup;
    friend bool operator==(const Demands&, const Demands&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Demands& d) {
        return out << "run " << (d.run ? std::to_string(d.run->uid) + "/" + d.run->sessionID : "-") << ", stop "
                   << (d.stop ? std::to_string(*d.stop) : "-") << ", cleanup "
                   << (d.cleanup ? std::to_string(*d.cleanup) : "-");
    }
};

Demands demands(RuntimeHarness& h) {
    return Demands{h.runtime->engineDemand(), h.runtime->engineStopRequired(), h.runtime->engineCleanupDemand()};
}

const Demands kNothing{};
const Demands kRun{PolicyEngineDemand{kController, kSessionID}, std::nullopt, std::nullopt};
const Demands kStop{std::nullopt, kController, std::nullopt};
const Demands kCleanup{std::nullopt, std::nullopt, kController};

std::string reserveAndBind(RuntimeHarness& h, const std::optional<PolicyPreparationEngineIdentity>& agent = kAgent) {
    const auto decision =
        h.runtime->reserveRuntimePreparation(PolicyStatusRequestV1(uuid(760)), kController, controllerConnection());
    EXPECT_EQ(decision.result, Code::ok);
    EXPECT_EQ(demands(h), kNothing) << "an activating preparation holds the agent";
    h.runtime->finishRuntimePreparation(*decision.token, agent);
    return *decision.token;
}

// What arming does to the record once it has taken the preparation over (the arming itself is tested
// with admission): the engine cleanup becomes the session's.
void armSession(RuntimeHarness& h) {
    PolicyRecord record = *Access::record(*h.runtime);
    record.pendingEngineCleanup.reset();
    const PolicyReduction armed = PolicyReducer::armSession(record, armRequest(), kSessionID);
    ASSERT_EQ(armed.result, Code::ok);
    ASSERT_TRUE(Access::commit(*h.runtime, armed));
}

TEST(PolicyRuntimeEngineDemand, AcrossASessionsStartEndAndCleanup) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    EXPECT_EQ(demands(h), kNothing);

    reserveAndBind(h);
    EXPECT_EQ(demands(h), kNothing) << "a bound, live preparation holds the agent";

    armSession(h);
    EXPECT_FALSE(Access::locked(*h.runtime, [&] { return Access::preparation(*h.runtime).runtimePreparation; }))
        << "the session took the preparation over";
    EXPECT_EQ(demands(h), kRun);
    h.advance(10min);
    EXPECT_EQ(demands(h), kRun);

    // The time runs out before the tick has finished the session: stop, and no longer run, at once.
    h.clock->advance(15min);
    EXPECT_EQ(demands(h), kStop);

    // The tick completes the session and leaves the agent's cleanup.
    h.advance(600ms);
    const auto ended = Access::record(*h.runtime);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->phase, PolicyPhase::idle);
    EXPECT_EQ(ended->pendingEngineCleanup, (PolicyEngineCleanup{kController, kBootA}));
    EXPECT_EQ(demands(h), kCleanup);

    // The lifetime loop stopped the agent.
    EXPECT_TRUE(h.runtime->completeEngineCleanup());
    EXPECT_EQ(demands(h), kNothing);
    EXPECT_FALSE(h.stored()->pendingEngineCleanup);
    EXPECT_FALSE(Access::hasTimer(*h.runtime)) << "nothing left to do";
}

TEST(PolicyRuntimeEngineDemand, ANormalStopStopsTheAgentWhileTimeIsLeft) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    reserveAndBind(h);
    armSession(h);
    Access::locked(*h.runtime, [&] { Access::session(*h.runtime).record->phase = PolicyPhase::expiring; });
    EXPECT_EQ(demands(h), (Demands{kRun.run, kController, std::nullopt}))
        << "the session has time left, and it is ending";
}

TEST(PolicyRuntimeEngineDemand, AnAbandonedPreparationLeavesItsAgentToTheCleanup) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    reserveAndBind(h, std::nullopt); // the agent was never found
    EXPECT_EQ(demands(h), kCleanup);
    EXPECT_EQ(
        h.runtime->reserveRuntimePreparation(PolicyStatusRequestV1(uuid(761)), kController, controllerConnection())
            .result,
        Code::busy);

    EXPECT_TRUE(h.runtime->completeEngineCleanup());
    EXPECT_FALSE(Access::locked(*h.runtime, [&] { return Access::preparation(*h.runtime).runtimePreparation; }));
    EXPECT_EQ(demands(h), kNothing);
    EXPECT_EQ(
        h.runtime->reserveRuntimePreparation(PolicyStatusRequestV1(uuid(761)), kController, controllerConnection())
            .result,
        Code::ok);
}

// The idle daemon reads its maintenance state through the store every tick. A cleanup that meets such
// a read waits for it when it is given the time (a data removal does), and answers false at once
// otherwise, leaving the cleanup pending.
TEST(PolicyRuntimeEngineDemand, ACleanupWaitsForAnotherStorageOperationWithinItsLimit) {
    struct Case {
        const char* name;
        std::chrono::milliseconds wait;
        std::chrono::milliseconds held;
        bool done;
    };
    const Case cases[] = {
        {"no wait", 0ms, 100ms, false},
        {"the store frees within the wait", 5000ms, 50ms, true},
        {"the store stays busy past the wait", 20ms, 300ms, false},
    };
    for (const auto& c : cases) {
        RuntimeHarness h;
        startWith(h, idleRecord());
        reserveAndBind(h, std::nullopt); // the agent was never found: its cleanup is pending
        ASSERT_EQ(demands(h), kCleanup) << c.name;
        std::promise<void> entered;
        std::thread holder([&] {
            (void)Access::withStorage(*h.runtime, [&]() -> std::expected<void, std::string> {
                entered.set_value();
                std::this_thread::sleep_for(c.held);
                return {};
            });
        });
        // (The holder has returned when the storage never ran its work: the join below does not wait.)
        if (entered.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": the storage never ran the holder's work";
        }
        EXPECT_EQ(h.runtime->completeEngineCleanup(c.wait), c.done) << c.name;
        holder.join();
        EXPECT_EQ(demands(h), c.done ? kNothing : kCleanup) << c.name;
    }
}

// A cleanup waiting for the store lets go of the state lock while it waits (a status query answers
// meanwhile) and goes on when the operation ends, not at its limit: the operation here is held until
// the test lets it go, and the cleanup is given a minute.
TEST(PolicyRuntimeEngineDemand, AWaitingCleanupGoesOnWhenTheStoreFrees) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    reserveAndBind(h, std::nullopt);
    ASSERT_EQ(demands(h), kCleanup);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::thread holder([&] {
        (void)Access::withStorage(*h.runtime, [&]() -> std::expected<void, std::string> {
            entered.set_value();
            released.wait_for(60s);
            return {};
        });
    });
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
    auto cleanup = std::async(std::launch::async, [&] { return h.runtime->completeEngineCleanup(60s); });
    EXPECT_EQ(cleanup.wait_for(100ms), std::future_status::timeout) << "it answered without waiting for the store";
    EXPECT_EQ(h.runtime->snapshot().maintenancePhase, std::nullopt) << "a status query waits for the cleanup";
    const auto freed = std::chrono::steady_clock::now();
    release.set_value();
    holder.join();
    EXPECT_TRUE(cleanup.get());
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 30s) << "it waited for its limit";
    EXPECT_EQ(demands(h), kNothing);
}

TEST(PolicyRuntimeEngineDemand, CleanupWaitsForAnActivatingPreparation) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    ASSERT_EQ(
        h.runtime->reserveRuntimePreparation(PolicyStatusRequestV1(uuid(760)), kController, controllerConnection())
            .result,
        Code::ok);
    EXPECT_FALSE(h.runtime->completeEngineCleanup());
    EXPECT_TRUE(Access::record(*h.runtime)->pendingEngineCleanup);
}

TEST(PolicyRuntimeEngineDemand, CleanupWithNothingPendingCommitsNothing) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto commits = h.persistence->commitAttempts();
    EXPECT_TRUE(h.runtime->completeEngineCleanup());
    EXPECT_EQ(h.persistence->commitAttempts(), commits);
}

// The state lock is a contract the code checks: a locked step called without it ends the daemon before
// it touches the state, in the builds that ship as in any other.
TEST(PolicyRuntimeEngineDemandDeathTest, ALockedStepCalledWithoutTheLockEndsTheProcess) {
    // The harness runs on virtual time with no thread of its own, so the child can be forked from this
    // process at the statement: it uses this test's temporary root, which this process removes.
    GTEST_FLAG_SET(death_test_style, "fast");
    RuntimeHarness h;
    startWith(h, idleRecord());
    EXPECT_DEATH((void)Access::completeEngineCleanupWithoutLock(*h.runtime),
                 "clearEngineCleanup.*runs without the lock it requires");
}

TEST(PolicyRuntimeEngineDemand, ACleanupOfAnEarlierBootNeedsNoStop) {
    PolicyRecord record = idleRecord();
    record.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};

    // Seen while running: no demand, since that boot's agent is gone.
    RuntimeHarness h;
    startWith(h, record);
    EXPECT_EQ(demands(h), kCleanup);
    h.clock->setBootSessionValue(kBootB);
    EXPECT_EQ(demands(h), kNothing);
    EXPECT_FALSE(h.runtime->completeEngineCleanup());

    // Found at start after a reboot: dropped at once.
    RuntimeHarness r;
    r.clock->reboot(kBootB);
    startWith(r, record);
    EXPECT_EQ(demands(r), kNothing);
    EXPECT_FALSE(r.stored()->pendingEngineCleanup);
}

TEST(PolicyRuntimeEngineDemand, AFailedCleanupCommitIsRetried) {
    PolicyRecord record = idleRecord();
    record.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};
    RuntimeHarness h;
    startWith(h, record);
    h.failStoreWrites(true);
    EXPECT_FALSE(h.runtime->completeEngineCleanup());
    EXPECT_EQ(Access::health(*h.runtime), Health::persistenceDegraded);
    h.failStoreWrites(false);
    // The tick retries the failed write first; the cleanup is then complete and the health restored.
    h.advance(600ms);
    EXPECT_TRUE(h.runtime->completeEngineCleanup());
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);
    EXPECT_EQ(demands(h), kNothing);
}

TEST(PolicyRuntimeEngineDemand, NoAgentIsDemandedWhileMaintenanceHoldsTheService) {
    RuntimeHarness h;
    startWith(h, activeRecord());
    EXPECT_EQ(demands(h), kRun);
    Access::setHealth(*h.runtime, Health::maintenance);
    EXPECT_EQ(demands(h).run, std::nullopt);
    Access::setHealth(*h.runtime, Health::ready);
    Access::locked(*h.runtime, [&] { Access::maintenance(*h.runtime).cachedMaintenancePhase = "pending"; });
    EXPECT_EQ(demands(h).run, std::nullopt);
}

TEST(PolicyRuntimeEngineDemand, ATimedSessionOfAnotherBootDemandsNothingYet) {
    RuntimeHarness h;
    startWith(h, recordWith(timedSession(600'000), PolicyPhase::active));
    EXPECT_EQ(demands(h), kRun);
    h.clock->setBootSessionValue(kBootB);
    EXPECT_EQ(demands(h), kNothing) << "not before the session is carried over to this boot";
}

TEST(PolicyRuntimeEngineDemand, AClosedConnectionReleasesWhatItHeld) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    reserveAndBind(h);
    const std::string other = uuid(777);

    std::vector<std::pair<std::string, int>> answers; // (what, lock holds seen while answering)
    std::optional<PolicyReduction> timeAnswer;
    Access::locked(*h.runtime, [&] {
        auto& admission = Access::admission(*h.runtime);
        admission.pendingTimeBegin =
            PolicyRuntimePendingTimeBegin{uuid(11), controllerConnection(), [&](PolicyReduction reduction) {
                                              timeAnswer = reduction;
                                              answers.emplace_back("time", Access::stateLockHoldCount(*h.runtime));
                                          }};
        admission.clockAdmissionInFlight = true;
        admission.pendingBegin =
            PolicyRuntimePendingBegin{uuid(12), controllerConnection(), false, [&](std::optional<Code> result) {
                                          EXPECT_EQ(result, Code::enforcementUnhealthy);
                                          answers.emplace_back("scan", Access::stateLockHoldCount(*h.runtime));
                                      }};
    });

    h.runtime->controllerDisconnected(other);
    EXPECT_TRUE(answers.empty()) << "another connection's close releases nothing of this one";
    EXPECT_FALSE(
        Access::locked(*h.runtime, [&] { return Access::preparation(*h.runtime).runtimePreparation->cancelled; }));

    h.runtime->controllerDisconnected(controllerConnection());
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, int>>{{"time", 0}, {"scan", 0}}))
        << "each waiting begin answered once, outside the lock";
    ASSERT_TRUE(timeAnswer);
    EXPECT_EQ(timeAnswer->result, Code::enforcementUnhealthy);
    Access::locked(*h.runtime, [&] {
        EXPECT_TRUE(Access::preparation(*h.runtime).runtimePreparation->cancelled);
        EXPECT_FALSE(Access::admission(*h.runtime).pendingTimeBegin);
        EXPECT_FALSE(Access::admission(*h.runtime).pendingBegin);
        EXPECT_FALSE(Access::admission(*h.runtime).clockAdmissionInFlight);
    });
    h.runtime->controllerDisconnected(controllerConnection());
    EXPECT_EQ(answers.size(), 2u) << "nothing is answered twice";
}

} // namespace
} // namespace quenlith::policyd::testing
