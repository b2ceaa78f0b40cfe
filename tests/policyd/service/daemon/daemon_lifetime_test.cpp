// The daemon's lifetime loop on virtual time: projection publishing, idle exit and its holds, the
// agent's stop after a session and its supervision during one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../../session_runtime/fixtures.hpp"
#include "daemon_harness.hpp"
#include "platform/xpc/archive.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "support/eventually.hpp"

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

// The test's end of an accepted connection, speaking the daemon's protocol.
std::shared_ptr<platform::xpc::Connection> clientOf(ConnectionPair& pair) {
    char greeting[8];
    if (::read(pair.client.get(), greeting, sizeof greeting) != static_cast<ssize_t>(sizeof greeting)) {
        return nullptr;
    }
    auto client = platform::xpc::Connection::make(std::move(pair.client), platform::xpc::Peer(),
                                                  platform::xpc::Connection::Side::client);
    client->setRemoteInterface(policy::PolicyXPCInterfaces::operational());
    client->resume();
    return client;
}

platform::xpc::CallResult callStatus(platform::xpc::Connection& client, std::uint32_t n) {
    return client.callSync(policy::PolicyXPCSelectors::status, platform::xpc::archive(policy::PolicyStatusRequestV1(uuid(n))),
                           5s);
}

platform::xpc::CallResult callHello(platform::xpc::Connection& client) {
    return client.callSync(policy::PolicyXPCSelectors::negotiate,
                           platform::xpc::archive(policy::PolicyClientHelloV1(0, 7, uuid(1))), 5s);
}

// Waits until the daemon's side has finished with every answer it sent (the client has its reply a
// moment before), so that virtual time moves on from there.
bool answersSettled(DaemonHarness& h) {
    return ::quenlith::testing::eventually([&] {
        const auto handlers = h.daemon->handlers();
        return std::none_of(handlers.begin(), handlers.end(), [](const auto& handler) { return handler->owesAnswer(); });
    }, 10s);
}

// A connection's quiet time counts from its last call or answer, not from its acceptance: a client
// that keeps talking is not idle.
TEST(DaemonLifetime, AConnectionHoldsTheExitUntilItHasBeenQuietForTwoSeconds) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    auto pair = h.accept(DaemonHarness::peer(Role::controller, kController));
    ASSERT_TRUE(pair.has_value());
    auto client = clientOf(*pair);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(callHello(*client).has_value());
    ASSERT_TRUE(answersSettled(h));
    h.advance(1500ms);
    ASSERT_TRUE(callStatus(*client, 2).has_value());
    ASSERT_TRUE(answersSettled(h));
    h.advance(1900ms); // 3.4 s after the acceptance, 1.9 s after the last call
    EXPECT_FALSE(h.exitStatus.has_value()) << "a connection that called 1.9 s ago was cut";
    h.advance(350ms);
    EXPECT_EQ(h.exitStatus, std::optional<int>(0));
    client->invalidate();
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
    ASSERT_EQ(negotiate(*h.daemon->handlers().front()), "ok");
    h.advance(2s);
    EXPECT_EQ(h.exitStatus, std::optional<int>(0));
}

// A connection's quiet time holds the exit only during the daemon's first 180 s; a connection that
// has not said anything yet holds it at any age (until its hello deadline), since the client behind
// it is waiting to be served.
TEST(DaemonLifetime, AnEnginesConnectionHoldsFor180SecondsButNotPastTheDaemons180th) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.engine->running = {PolicyEngineInstance{kController, 77, 5, PolicyEngineJob::runtime}};
    // These connections are greeted by hand: without a longer hello deadline the daemon would drop the
    // silent one at 10 s, and whether the drop reached its list of connections before the next tick
    // would depend on the machine's load.
    h.helloDeadline = std::chrono::hours(1);
    h.make();
    auto first = h.accept(DaemonHarness::peer(Role::engine, kController, 77));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(negotiate(*h.daemon->handlers().front()), "ok");
    h.advance(100s);
    EXPECT_FALSE(h.exitStatus.has_value()) << "a 100 s old daemon with a 100 s old engine connection stays";
    h.advance(79900ms);
    auto second = h.accept(DaemonHarness::peer(Role::engine, kController, 77));
    ASSERT_TRUE(second.has_value());
    h.advance(1100ms);
    EXPECT_FALSE(h.exitStatus.has_value()) << "a connection that has not said anything yet was cut";
    for (const auto& handler : h.daemon->handlers()) {
        if (!handler->helloArrived()) {
            ASSERT_EQ(negotiate(*handler), "ok");
        }
    }
    h.advance(250ms);
    EXPECT_EQ(h.exitStatus, std::optional<int>(0)) << "a quiet connection does not hold a daemon 180 s old";
}

// The daemon stops accepting before it decides to exit: a client that connects meanwhile is either
// taken in first and served, or left in the socket's backlog for the next instance; never taken in by
// an instance that then exits. Here the client is being taken in (its peer is being verified) when
// the tick looks at the connections.
TEST(DaemonLifetime, AClientConnectingWhileTheDaemonDecidesToExitIsServed) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    ASSERT_TRUE(h.daemon->listen().has_value());
    std::atomic<bool> verifying{false};
    h.nextPeer = DaemonHarness::peer(Role::controller, kController);
    h.duringVerification = [&] {
        verifying = true;
        // Held until the daemon has exited, or at most 300 ms (a daemon that waits for the connection).
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (!h.exited && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(2ms);
        }
    };
    platform::fs::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = h.layout.serviceSocket(policy::PolicyXPCService::machServiceName).string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(::quenlith::testing::eventually([&] { return verifying.load(); }, 10s));

    h.advance(350ms); // the first tick: an idle daemon with no connection in its table yet
    EXPECT_FALSE(h.exitStatus.has_value()) << "the daemon exited while it took a client in";
    ASSERT_EQ(h.daemon->handlers().size(), 1u);

    h.duringVerification = nullptr;
    ASSERT_EQ(negotiate(*h.daemon->handlers().front()), "ok");
    h.advance(2250ms);
    EXPECT_EQ(h.exitStatus, std::optional<int>(0));
}

// Once the daemon has decided to exit, a call on a connection it kept is refused as the service's
// end, so that the client asks the next instance; it is neither served by the stopped runtime nor left
// unanswered.
TEST(DaemonLifetime, ACallAfterTheExitDecisionIsRefusedAsTheServicesEnd) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    auto pair = h.accept(DaemonHarness::peer(Role::controller, kController));
    ASSERT_TRUE(pair.has_value());
    auto client = clientOf(*pair);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(callHello(*client).has_value());
    ASSERT_TRUE(answersSettled(h));
    h.advance(2250ms);
    ASSERT_EQ(h.exitStatus, std::optional<int>(0));
    const auto late = callStatus(*client, 3);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, platform::xpc::CallError::Kind::remote);
    EXPECT_EQ(late.error().code, platform::xpc::error_code::interrupted);
    client->invalidate();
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
