/*
 * Sends requests through the client's transport to a scripted daemon and checks when it connects,
 * negotiates, sends again or gives up. A request without a usable connection opens one and
 * exchanges a hello; later requests reuse it until a timeout, an interruption or an unusable hello
 * ends it. Whether a failed request is repeated depends on its being read-only and on whether it
 * can have reached the daemon. The daemon's counts of connections, hellos and status calls are the
 * main evidence, as the same error can arise with or without a repeat. Further tests cover late
 * replies and handlers, threads sharing a hello, ownership of a connection, the signature demand
 * and the daemon's call back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "client_fixture.hpp"
#include "policy_clients/policy_daemon_connector.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "support/eventually.hpp"

namespace quenlith::clients::test {
namespace {

// The deadline of a request meant to be answered: the product's own.
const std::chrono::milliseconds kAnswered = PolicyXPCTransport::Request{}.deadline;
// The deadline of a request or hello meant to pass unanswered: short, since nothing is to come.
constexpr std::chrono::milliseconds kUnanswered = 300ms;

// One operation through the transport: a status call, read-only or not, with a deadline.
std::expected<xpc::ArchiveValue, PolicyClientError> statusCall(PolicyXPCTransport& transport, bool readOnly,
                                                              std::chrono::milliseconds deadline = kAnswered,
                                                              std::vector<std::string> capabilities = {}) {
    // Capabilities named here are checked against the daemon's hello before the operation runs, so
    // a missing one fails without a status call. The reply is returned as a raw archive value,
    // which lets the callers check its class or unpack it themselves.
    PolicyXPCTransport::Request request;
    request.readOnly = readOnly;
    request.deadline = deadline;
    request.requiredCapabilities = std::move(capabilities);
    return transport.request<xpc::ArchiveValue>(request, [](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
        return proxy.call(S::status, xpc::archive(policy::PolicyStatusRequestV1("3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b")));
    });
}

using Outcome = std::expected<xpc::ArchiveValue, PolicyClientError>;
using testing::eventually;

// A hello that is valid but for the two values given, so a refusal can be put down to the selected
// minor or to the result.
policy::PolicyServiceHelloV1 helloWith(std::int64_t selectedMinor, policy::PolicyResultCode result) {
    return policy::PolicyServiceHelloV1(selectedMinor, "1.1", 47, {1}, {1}, ScriptedDaemon::allCapabilities(), "idle",
                                        std::nullopt, 0, 1, "ready", result);
}

// The transport's edge cases, each counted in connections and hellos the daemon saw.
TEST(PolicyXPCTransportTest, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(ClientFixture&)> script;
        // Runs the operations; answers the last one's outcome.
        std::function<Outcome(ClientFixture&)> run;
        std::optional<PolicyClientError> error; // none: the last outcome is a reply
        // Totals over everything run does, first requests included. With a silent daemon a
        // read-only request gives 2, 2, 2: one attempt, then a second on a new connection with its
        // own hello. A request that may change something gives 1, 1, 1.
        int connections;
        int hellos;
        int statusCalls;
        // The hello's deadline: the product's, but where the hello is meant to go unanswered.
        std::chrono::milliseconds helloDeadline = PolicyXPCTransport::Options{}.helloDeadline;
    };
    // Drops the first outcome and returns the second. What became of the first shows in the
    // counts: 1 connection for two requests means it was reused, 2 means that it was given up.
    const auto twice = [](bool readOnly) {
        return [readOnly](ClientFixture& f) {
            (void)statusCall(*f.transport, readOnly);
            return statusCall(*f.transport, readOnly);
        };
    };
    const Case cases[] = {
        {"service definitely absent: no connection at all",
         [](ClientFixture& f) { f.available = false; }, twice(true), PolicyClientError::unavailable(), 0, 0, 0},
        {"hello with selected minor -1: incompatible, the next request negotiates anew",
         [](ClientFixture& f) {
             // Answers every hello alike, so the second request fails as well. Two connections
             // with two hellos and no status call show that an unusable hello is neither kept nor
             // followed by the operation.
             f.daemon.on(S::negotiate, [](const xpc::ArchiveValue&) {
                 return ScriptedDaemon::reply(helloWith(-1, policy::PolicyResultCode::ok));
             });
         },
         twice(false), PolicyClientError::incompatible(), 2, 2, 0},
        {"hello answered with another result than ok",
         [](ClientFixture& f) {
             // The selected minor is a valid 0, so it is the result that is refused. The requests
             // are read-only, yet there is one hello for each: an incompatible daemon is not asked
             // a second time for the same request.
             f.daemon.on(S::negotiate, [](const xpc::ArchiveValue&) {
                 return ScriptedDaemon::reply(helloWith(0, policy::PolicyResultCode::incompatibleProtocol));
             });
         },
         twice(true), PolicyClientError::incompatible(), 2, 2, 0},
        {"a missing capability keeps the connection; the next request uses it without a hello",
         [](ClientFixture&) {},
         [](ClientFixture& f) {
             // Refused on the client's side after the hello, so the single status call counted
             // belongs to the request that follows.
             const auto refused = statusCall(*f.transport, false, kAnswered, {"not_announced_v1"});
             EXPECT_EQ(refused.error(), PolicyClientError::incompatible());
             return statusCall(*f.transport, false);
         },
         std::nullopt, 1, 1, 1},
        {"a read-only request that times out is sent once more on a new connection",
         [](ClientFixture& f) { f.daemon.on(S::status, [](const xpc::ArchiveValue&) { return ScriptedDaemon::silence(); }); },
         [](ClientFixture& f) { return statusCall(*f.transport, true, kUnanswered); }, PolicyClientError::timedOut(), 2, 2, 2},
        {"a request that is not read-only is never resent",
         [](ClientFixture& f) { f.daemon.on(S::status, [](const xpc::ArchiveValue&) { return ScriptedDaemon::silence(); }); },
         [](ClientFixture& f) { return statusCall(*f.transport, false, kUnanswered); }, PolicyClientError::timedOut(), 1, 1, 1},
        {"a hello that times out drops its connection",
         [](ClientFixture& f) { f.daemon.on(S::negotiate, [](const xpc::ArchiveValue&) { return ScriptedDaemon::silence(); }); },
         twice(false), PolicyClientError::timedOut(), 2, 2, 0, kUnanswered},
        {"an interruption ends the request with its code; the next one opens a new connection",
         [](ClientFixture& f) {
             // The first status call loses its connection and the second is answered. The same
             // script serves a read-only request below, which uses both answers by itself.
             f.daemon.sequence(S::status, {ScriptedDaemon::drop(), ScriptedDaemon::reply(ScriptedDaemon::idleStatus())});
         },
         [](ClientFixture& f) {
             // Not read-only, so the interruption reaches the caller: the daemon may already have
             // acted on the request when the connection broke.
             const auto interrupted = statusCall(*f.transport, false);
             EXPECT_EQ(interrupted.error(), PolicyClientError::connectionFailed(xpc::error_code::interrupted));
             return statusCall(*f.transport, false);
         },
         std::nullopt, 2, 2, 2},
        {"a read-only request survives one interruption",
         [](ClientFixture& f) {
             f.daemon.sequence(S::status, {ScriptedDaemon::drop(), ScriptedDaemon::reply(ScriptedDaemon::idleStatus())});
         },
         [](ClientFixture& f) { return statusCall(*f.transport, true); }, std::nullopt, 2, 2, 2},
        {"a read-only request refused by an instance that has begun to exit is asked of the next one",
         [](ClientFixture& f) {
             // The first instance refuses because it is exiting; the reply comes from the next.
             // Being read-only, the request may be repeated, and the caller sees only the reply.
             f.daemon.sequence(S::status, {ScriptedDaemon::ending(), ScriptedDaemon::reply(ScriptedDaemon::idleStatus())});
         },
         [](ClientFixture& f) { return statusCall(*f.transport, true); }, std::nullopt, 2, 2, 2},
        {"a request that changes something, refused by an ending instance, is not sent again",
         [](ClientFixture& f) {
             // The same answers as above, but the reply stays unused: the request fails with the
             // code of an interruption after one status call.
             f.daemon.sequence(S::status, {ScriptedDaemon::ending(), ScriptedDaemon::reply(ScriptedDaemon::idleStatus())});
         },
         [](ClientFixture& f) { return statusCall(*f.transport, false); },
         PolicyClientError::connectionFailed(xpc::error_code::interrupted), 1, 1, 1},
        {"any request whose hello met an ending instance goes to the next one: nothing of it was sent",
         [](ClientFixture& f) {
             // Here the hello is what meets the exiting instance. The operation has not been sent
             // yet, so even a request that changes something can go to the next instance without
             // running twice; hence two hellos but one status call.
             f.daemon.sequence(S::negotiate,
                               {ScriptedDaemon::ending(), ScriptedDaemon::reply(helloWith(0, policy::PolicyResultCode::ok))});
         },
         [](ClientFixture& f) { return statusCall(*f.transport, false); }, std::nullopt, 2, 2, 1},
        {"a negotiated connection is used by every later request",
         [](ClientFixture&) {}, twice(true), std::nullopt, 1, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hello deadline goes in at construction, before the script runs, because it is an
        // option of the transport and not of a single request.
        ClientFixture fixture(c.helloDeadline);
        c.script(fixture);
        const auto outcome = c.run(fixture);
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), *c.error);
        } else {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().description();
            // The raw reply is checked by its class name, so a reply of another type cannot pass
            // as a status.
            EXPECT_TRUE(policy::PolicyStatusResponseV1::className == *xpc::archivedClassName(*outcome));
        }
        EXPECT_EQ(fixture.daemon.connections(), c.connections);
        EXPECT_EQ(fixture.daemon.hellos(), c.hellos);
        EXPECT_EQ(fixture.daemon.calls(S::status), c.statusCalls);
    }
}

TEST(PolicyXPCTransportTest, TheHelloAnnouncesTheClientAndItsBuild) {
    ClientFixture fixture;
    // Asking for the capabilities is enough to open the connection and negotiate; no operation is
    // needed.
    ASSERT_TRUE(fixture.transport->capabilities().has_value());
    const auto hello = fixture.daemon.lastArgument<policy::PolicyClientHelloV1>(S::negotiate);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->wireSchema(), 1);
    EXPECT_EQ(hello->protocolMajor(), 1);
    EXPECT_EQ(hello->minimumMinor(), 0);
    EXPECT_EQ(hello->maximumMinor(), 0);
    EXPECT_EQ(hello->clientBuild(), 12);
    EXPECT_TRUE(policy::PolicyValidation::isCanonicalUUID(hello->requestID()));
    // A second question is answered from the hello already exchanged, as the count of one below
    // confirms.
    EXPECT_EQ(*fixture.transport->capabilities(), ScriptedDaemon::allCapabilities());
    EXPECT_EQ(fixture.daemon.hellos(), 1);
}

// A reply that comes after its deadline is dropped: the caller already has timedOut, and the next
// request gets its own answer, not the late one.
TEST(PolicyXPCTransportTest, ALateReplyIsDropped) {
    ClientFixture fixture;
    // This is the answer to the second request. The one that arrives too late is marked, and the
    // two differ in phase and text, so a mix-up would fail the comparison at the end.
    auto late = ScriptedDaemon::idleStatus();
    const policy::PolicyStatusResponseV1 marked(policy::PolicyResultCode::ok, policy::PolicyPhase::active,
                                                policy::PolicyMode::normal, std::string("late"), 9, 9, 47,
                                                policy::PolicyServiceHealth::ready, 1, 1, true, std::nullopt,
                                                std::nullopt, 0, std::nullopt);
    // The first reply is held back for 400 ms against a deadline of 100 ms, so the caller has its
    // timeout well before the reply is sent.
    fixture.daemon.sequence(S::status, {ScriptedDaemon::reply(marked, 400ms), ScriptedDaemon::reply(late)});
    EXPECT_EQ(statusCall(*fixture.transport, false, 100ms).error(), PolicyClientError::timedOut());
    // Waits until the delayed reply has really gone out. Without this the next request could
    // succeed simply because the late reply had not come yet, and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return fixture.daemon.delayedRepliesSent() == 1; }));
    const auto next = statusCall(*fixture.transport, false);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(xpc::unarchive<policy::PolicyStatusResponseV1>(*next), late);
}

// Several threads waiting for one connection share its one hello.
TEST(PolicyXPCTransportTest, ConcurrentRequestsShareOneHello) {
    ClientFixture fixture;
    // The hello takes 200 ms, which gives the threads time to arrive while it is still under way.
    // With an immediate answer the later ones would just find a finished connection.
    fixture.daemon.on(S::negotiate, [&](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(fixture.daemon.hello(), 200ms); });
    std::vector<std::thread> threads;
    std::atomic<int> replies{0};
    for (int i = 0; i < 6; ++i) {
        // Success is counted rather than asserted inside the thread, and the total is compared
        // after all have been joined. The counter is atomic because the threads add to it at the
        // same time.
        threads.emplace_back([&] { replies += statusCall(*fixture.transport, false).has_value() ? 1 : 0; });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(replies, 6);
    EXPECT_EQ(fixture.daemon.connections(), 1);
    EXPECT_EQ(fixture.daemon.hellos(), 1);
}

// The handler of a dropped connection that runs late leaves the newer connection alone: the timed-out
// connection is invalidated as the next request makes its own, and its handler comes after.
TEST(PolicyXPCTransportTest, ALateInvalidationLeavesTheNewerConnection) {
    ClientFixture fixture;
    // The first connection, held weakly: once it is gone, every handler it had has run.
    std::weak_ptr<xpc::Connection> first;
    // Counts the connections made, so that only the first is remembered; the second must not
    // overwrite it.
    int made = 0;
    // Replaces the fixture's transport before the first request, so that every connection passes
    // through this function and can be observed.
    fixture.transport = std::make_shared<PolicyXPCTransport>(
        [&]() {
            auto connection = fixture.daemon.connect();
            if (connection && made++ == 0) {
                // A weak pointer does not keep the connection alive, so its expiry shows that the
                // transport has let go of it.
                first = *connection;
            }
            return connection;
        },
        [] { return true; }, PolicyXPCTransport::Options{.clientBuild = 12});
    // The silent first answer makes the transport give up its connection, and the next request
    // then opens the second.
    fixture.daemon.sequence(S::status, {ScriptedDaemon::silence(), ScriptedDaemon::reply(ScriptedDaemon::idleStatus())});
    EXPECT_EQ(statusCall(*fixture.transport, false, 100ms).error(), PolicyClientError::timedOut());
    ASSERT_TRUE(statusCall(*fixture.transport, false).has_value());
    // Read once the second connection is in use. If the first one's handler reset the transport's
    // state on running late, this number would no longer match below.
    const auto epoch = fixture.transport->epoch();
    // Has to come before the checks that follow, which would otherwise pass merely because the
    // handler had not run yet.
    ASSERT_TRUE(eventually([&] { return first.expired(); })) << "the first connection was never let go";
    EXPECT_EQ(fixture.transport->epoch(), epoch);
    // The third request still finds the second connection, so the totals stay at 2.
    ASSERT_TRUE(statusCall(*fixture.transport, false).has_value());
    EXPECT_EQ(fixture.daemon.connections(), 2);
    EXPECT_EQ(fixture.daemon.hellos(), 2);
}

// A preparation ties its connection to the owner it was started for. A release by another owner is
// ignored, so that one caller cannot cut off another's preparation; the connection count after
// each status call shows what took effect.
TEST(PolicyXPCTransportTest, OnlyThePreparationOwnerReleasesItsConnection) {
    ClientFixture fixture;
    const std::string owner = "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b";
    auto client = fixture.client();
    ASSERT_TRUE(client->prepareRuntime(owner).has_value());
    // A valid UUID, but not the owner's: the status call after it still runs on the first
    // connection.
    client->releasePreparationConnection("00000000-0000-4000-8000-000000000000");
    ASSERT_TRUE(statusCall(*fixture.transport, false).has_value());
    EXPECT_EQ(fixture.daemon.connections(), 1);
    // The bound owner lets the connection go, and the next status call has to open the second.
    client->releasePreparationConnection(owner);
    ASSERT_TRUE(statusCall(*fixture.transport, false).has_value());
    EXPECT_EQ(fixture.daemon.connections(), 2);
    // No owner is bound any more: releasing again changes nothing.
    client->releasePreparationConnection(owner);
    ASSERT_TRUE(statusCall(*fixture.transport, false).has_value());
    EXPECT_EQ(fixture.daemon.connections(), 2);
}

// The product's own connection demands the daemon's root identity, folder and signature: this test
// process serves unsigned, so it is refused before any hello; with the footprint gone nothing is tried.
TEST(PolicyXPCTransportTest, TheDaemonConnectionRefusesAnUnsignedService) {
    testing::TempRoot root;
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const auto layout = root.layout();
    // Listens at the very socket the layout gives for the service, so the transport does reach a
    // live peer and the refusal is about who that peer is.
    ScriptedDaemon daemon(layout.serviceSocket("com.quenlith.policyd"));
    // One existing path of the service is enough for the transport to try. Without it the service
    // counts as absent and no connection is made, as the end of this test shows.
    std::filesystem::create_directories(layout.resolve("/Library/Application Support/Quenlith"));
    PolicyXPCTransport transport(layout);
    const auto refused = transport.capabilities().error();
    EXPECT_EQ(refused.kind, PolicyClientError::Kind::connectionFailed);
    EXPECT_EQ(refused.transportCode, xpc::error_code::codeSigningRequirementFailure);
    // The sentence names what the connection met, not only its code.
    EXPECT_NE(refused.description().find("code requirement"), std::string::npos) << refused.description();
    // The peer is refused before negotiation, so an unverified service never gets to see the
    // client's hello.
    EXPECT_EQ(daemon.hellos(), 0);

    // The daemon still listens at its socket. That the answer is now unavailable and the count
    // unchanged shows that the footprint is consulted first.
    std::filesystem::remove(layout.resolve("/Library/Application Support/Quenlith"));
    const int before = daemon.connections();
    EXPECT_EQ(transport.capabilities().error(), PolicyClientError::unavailable());
    EXPECT_EQ(daemon.connections(), before);
}

// The controller endpoint answers the daemon's call back on the transport's connection.
TEST(PolicyXPCTransportTest, TheDaemonReachesTheMaintenanceEndpoint) {
    testing::TempRoot root;
    ScriptedDaemon daemon(root.path() / "daemon.sock");
    // Raised from the transport's queue and read by the test, hence atomic.
    std::atomic<int> acts{0};
    auto dispatcher = platform::dispatch::systemDispatcher();
    PolicyXPCTransport::Options options;
    // The queue on which the maintenance action is to run, so the action may follow the reply to
    // the daemon instead of preceding it.
    options.mainQueue = dispatcher->makeSerialQueue("test.main");
    options.maintenanceAct = [&] { ++acts; };
    // Declared last, so that it is destroyed first: its functions refer to the daemon, the counter
    // and the options made above.
    PolicyXPCTransport transport([&] { return daemon.connect(); }, [] { return true; }, options);
    // The daemon can only call back over a connection the client has opened, so negotiation has to
    // come first.
    ASSERT_TRUE(transport.capabilities().has_value());
    // A transaction in upper case is answered with false. That is a proper reply and not an error,
    // which is why the value is there to be compared.
    const auto refused = daemon.callController("3F2B9A4E-8C1D-4E7F-9A6B-2C5D8E1F4A7B");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, xpc::ArchiveValue(false));
    const auto agreed = daemon.callController("3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b");
    ASSERT_TRUE(agreed.has_value());
    EXPECT_EQ(*agreed, xpc::ArchiveValue(true));
    // Waits, because the agreed call's reply may arrive before the action has run on its queue.
    EXPECT_TRUE(testing::eventually([&] { return acts == 1; }));
}

} // namespace
} // namespace quenlith::clients::test
