// The daemon's lifetime loop on virtual time: projection publishing, idle exit and its holds, the
// agent's stop after a session and its supervision during one.
#include <gtest/gtest.h>

#include "../../session_runtime/fixtures.hpp"
#include "daemon_harness.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using Role = PolicyPeerRole;

int attempts(DaemonHarness& h) {
    std::lock_guard guard(h.publisher->lock);
    return h.publisher->attempts;
}

long count(const std::vector<std::string>& calls, const std::string& prefix) {
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
}

TEST(DaemonLifetime, TheFirstTickComesAfter350MsAndEachGenerationIsPublishedOnce) {
    DaemonHarness h;
    h.seed(activeRecord()); // a running session keeps the daemon up
    h.make();
    h.advance(349ms);
    EXPECT_EQ(attempts(h), 0);
    h.advance(1ms);
    EXPECT_EQ(attempts(h), 1);
    EXPECT_EQ(h.daemon->publishedGeneration(), std::optional<std::int64_t>(h.runtime->snapshot().record->storeGeneration));
    h.advance(2s);
    EXPECT_EQ(attempts(h), 1);
}

TEST(DaemonLifetime, AFailedProjectionIsRetriedEveryTickAndDegradesHealthMeanwhile) {
    DaemonHarness h;
    h.seed(activeRecord());
    h.publisher->failing = true;
    h.make();
    h.advance(850ms); // ticks at 350, 600 and 850 ms
    EXPECT_EQ(attempts(h), 3);
    EXPECT_FALSE(h.daemon->publishedGeneration().has_value());
    EXPECT_EQ(h.runtime->snapshot().health, policy::PolicyServiceHealth::persistenceDegraded);
    h.publisher->failing = false;
    h.advance(250ms);
    EXPECT_EQ(h.publisher->published, 1);
    EXPECT_EQ(h.runtime->snapshot().health, policy::PolicyServiceHealth::ready);
}

TEST(DaemonLifetime, AnIdleDaemonEndsAtItsFirstTickWithStatusZero) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    h.advance(349ms);
    EXPECT_FALSE(h.exitStatus.has_value());
    h.advance(1ms);
    EXPECT_EQ(h.exitStatus, std::optional<int>(0));
    EXPECT_FALSE(h.daemon->hasLifecycleTimer());
    EXPECT_EQ(attempts(h), 1); // published before leaving
}

TEST(DaemonLifetime, YoungConnectionsHoldTheExitDuringTheDaemonsFirst180Seconds) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    // A controller's connection holds for 2 s.
    auto controller = h.accept(DaemonHarness::peer(Role::controller, kController));
    ASSERT_TRUE(controller.has_value());
    h.advance(1900ms);
    EXPECT_FALSE(h.exitStatus.has_value());
    h.advance(350ms);
    EXPECT_EQ(h.exitStatus, std::optional<int>(0));
}

TEST(DaemonLifetime, AConnectionAcceptedWhileTheProjectionIsWrittenHoldsTheExit) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    std::optional<ConnectionPair> controller;
    h.publisher->during = [&] {
        if (!controller) {
            controller = h.accept(DaemonHarness::peer(Role::controller, kController));
        }
    };
    h.advance(350ms);
    ASSERT_TRUE(controller.has_value());
    EXPECT_FALSE(h.exitStatus.has_value()) << "the first tick saw no connection before it published";
    h.advance(2s);
    EXPECT_EQ(h.exitStatus, std::optional<int>(0));
}

TEST(DaemonLifetime, AnEnginesConnectionHoldsFor180SecondsButNotPastTheDaemons180th) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.engine->running = {PolicyEngineInstance{kController, 77, 5, PolicyEngineJob::runtime}};
    // These connections never say hello: without a longer hello deadline the daemon would drop them at
    // 10 s, and whether the drop reached its list of connections before the next tick would depend on
    // the machine's load.
    h.helloDeadline = std::chrono::hours(1);
    h.make();
    auto first = h.accept(DaemonHarness::peer(Role::engine, kController, 77));
    ASSERT_TRUE(first.has_value());
    h.advance(100s);
    EXPECT_FALSE(h.exitStatus.has_value()) << "a 100 s old daemon with a 100 s old engine connection stays";
    h.advance(79900ms);
    auto second = h.accept(DaemonHarness::peer(Role::engine, kController, 77));
    ASSERT_TRUE(second.has_value());
    h.advance(1100ms);
    EXPECT_EQ(h.exitStatus, std::optional<int>(0)) << "a connection 1 s old does not hold a daemon 180 s old";
}

TEST(DaemonLifetime, AfterASessionTheAgentIsStoppedAndTheCleanupCompletedBeforeTheExit) {
    DaemonHarness h;
    auto record = policy::PolicyRecord::initial(kController);
    record.storeGeneration = 3;
    record.pendingEngineCleanup = policy::PolicyEngineCleanup{kController, kBootA};
    h.seed(record);
    h.make();
    h.advance(350ms);
    EXPECT_EQ(h.engine->calls(), std::vector<std::string>{"stop 501"});
    EXPECT_EQ(attempts(h), 1); // published in the same tick
    EXPECT_FALSE(h.exitStatus.has_value());
    h.advance(500ms);
    const auto stored = h.stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->pendingEngineCleanup.has_value());
    EXPECT_EQ(h.exitStatus, std::optional<int>(0));
}

TEST(DaemonLifetime, AFailedAgentStopIsTriedAgainNoSoonerThanTwoSecondsLater) {
    DaemonHarness h;
    auto record = policy::PolicyRecord::initial(kController);
    record.storeGeneration = 3;
    record.pendingEngineCleanup = policy::PolicyEngineCleanup{kController, kBootA};
    h.seed(record);
    h.engine->stopFailure = PolicyEngineServiceFailure::failedToStop;
    h.make();
    h.advance(2340ms);
    EXPECT_EQ(count(h.engine->calls(), "stop"), 1);
    h.advance(10ms); // 2.35 s: the first job was queued at 0.35 s
    EXPECT_EQ(count(h.engine->calls(), "stop"), 2);
    EXPECT_FALSE(h.exitStatus.has_value());
    EXPECT_TRUE(h.stored()->pendingEngineCleanup.has_value());
}

TEST(DaemonLifetime, ASilentSessionAgentIsActivatedEveryTwoSecondsAndRetiredAfterFive) {
    DaemonHarness h;
    h.seed(activeRecord());
    h.engine->running = {PolicyEngineInstance{kController, 77, 5, PolicyEngineJob::runtime}};
    h.make();
    h.advance(350ms + 250ms); // two ticks, one job
    EXPECT_EQ(h.engine->calls(), (std::vector<std::string>{"instances", "activate 501"}));
    h.engine->clearCalls();
    h.advance(4s); // jobs at 2.35 and 4.35 s: the instance was first seen at 0.35 s
    EXPECT_EQ(count(h.engine->calls(), "retire"), 0);
    EXPECT_EQ(count(h.engine->calls(), "activate"), 2);
    h.engine->clearCalls();
    h.advance(2s); // 6.35 s: seen silent for 6 s
    EXPECT_EQ(h.engine->calls(), (std::vector<std::string>{"instances", "retire 77", "activate 501"}));
}

TEST(DaemonLifetime, AnEngineActiveFiveSecondsAgoStillCountsAsAnswering) {
    DaemonHarness h;
    h.seed(activeRecord());
    h.engine->running = {PolicyEngineInstance{kController, 77, 5, PolicyEngineJob::runtime}};
    h.make();
    h.advance(100ms);
    auto connection = h.accept(DaemonHarness::peer(Role::engine, kController, 77));
    ASSERT_TRUE(connection.has_value());
    ASSERT_EQ(negotiate(*h.daemon->handlers().front()), "ok");
    h.advance(5000ms); // the tick at 5.1 s: active exactly 5.0 s ago
    EXPECT_TRUE(h.engine->calls().empty());
    h.advance(250ms); // 5.35 s: 5.25 s of silence, and the known connection makes the job retire at once
    EXPECT_EQ(h.engine->calls(), (std::vector<std::string>{"instances", "retire 77", "activate 501"}));
}

} // namespace
} // namespace quenlith::policyd::testing
