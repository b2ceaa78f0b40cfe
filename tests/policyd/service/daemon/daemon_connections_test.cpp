// The daemon's listener, runtime preparation, controller shutdown and own fingerprint, on virtual time
// (the connections themselves are real socket pairs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../../session_runtime/fixtures.hpp"
#include "daemon_harness.hpp"
#include "platform/crypto/sha256.hpp"
#include "policy_browser_catalog/browser_enforcement_catalog.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policyd/service/policy_daemon_binary_identity.hpp"
#include "support/eventually.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using Role = PolicyPeerRole;
using policy::PolicyResultCode;

using ::quenlith::testing::eventually;

// The limit counts connections of every kind together, so the 64 slots are filled with two roles
// in turn. The enrolment record is seeded before the daemon is made, which exempts this user from
// the smaller per-user limit and leaves the total as the only bound in play.
TEST(DaemonListener, SixtyFourConnectionsAtATimeEachWithItsHandler) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController)); // its own user's connections are not limited
    h.make();
    EXPECT_FALSE(h.accept(std::nullopt).has_value()) << "an unverified peer";
    // The refusal leaves no handler behind, so a refused peer takes none of the 64 slots filled
    // below.
    EXPECT_TRUE(h.daemon->handlers().empty());

    std::vector<ConnectionPair> open;
    for (int i = 0; i < 64; ++i) {
        // Even turns connect a controller and odd turns an update helper, which is why open[0] and
        // open[1] stand for the two roles in the callback checks further down.
        auto pair = h.accept(DaemonHarness::peer(i % 2 == 0 ? Role::controller : Role::updateHelper, kController));
        ASSERT_TRUE(pair.has_value()) << i;
        open.push_back(std::move(*pair));
    }
    // The 65th connection, refused although its user and role were accepted a moment before.
    EXPECT_FALSE(h.accept(DaemonHarness::peer(Role::controller, kController)).has_value());
    // Only controllers can be called back.
    EXPECT_TRUE(open[0].server->remoteObjectProxy().has_value());
    EXPECT_FALSE(open[1].server->remoteObjectProxy().has_value());

    open.front().client.reset(); // the peer goes away: invalidation removes its handler
    // The close travels over a real socket and not through virtual time, so the count is polled:
    // 64 less the closed one is 63. Accepting before the handler is gone would still meet the full
    // limit.
    ASSERT_TRUE(eventually([&] { return h.daemon->handlers().size() == 63; }));
    EXPECT_TRUE(h.accept(DaemonHarness::peer(Role::controller, kController)).has_value());
}

// Any user may run the signed application; a user other than root and the enrolled controller holds
// at most four connections at once, so the controller's application and agent always find a slot.
TEST(DaemonListener, AnotherUserHoldsAtMostFourConnections) {
    // Neither root nor the enrolled user, so this uid falls under the limit of four.
    constexpr std::uint32_t kOther = 600;
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    std::vector<ConnectionPair> open;
    for (int i = 0; i < 4; ++i) {
        // Each connection has its own pid, 5000 to 5003, which shows that the limit is kept per
        // user and not per process.
        auto pair = h.accept(DaemonHarness::peer(Role::controller, kOther, 5000 + i));
        ASSERT_TRUE(pair.has_value()) << i;
        open.push_back(std::move(*pair));
    }
    EXPECT_FALSE(h.accept(DaemonHarness::peer(Role::controller, kOther, 5004)).has_value());
    EXPECT_FALSE(h.accept(DaemonHarness::peer(Role::updateHelper, kOther, 5005)).has_value()) << "any role";
    // 55 connections, far beyond four, show that the enrolled user is exempt. With the other
    // user's 4 that makes 59 slots taken.
    for (int i = 0; i < 55; ++i) {
        auto pair = h.accept(DaemonHarness::peer(i % 2 == 0 ? Role::controller : Role::engine, kController, 6000 + i));
        ASSERT_TRUE(pair.has_value()) << i;
        open.push_back(std::move(*pair));
    }
    // Five root connections are one more than an ordinary user may hold, and they bring the total
    // to 59 + 5 = 64.
    for (int i = 0; i < 5; ++i) {
        auto pair = h.accept(DaemonHarness::peer(Role::lifecycleClient, 0, 7000 + i));
        ASSERT_TRUE(pair.has_value()) << "root " << i;
        open.push_back(std::move(*pair));
    }
    // The exemption covers only the per-user limit: with all 64 slots taken, even the enrolled
    // controller is turned away.
    EXPECT_FALSE(h.accept(DaemonHarness::peer(Role::controller, kController, 6100)).has_value()) << "64 in all";

    // One of the other user's connections closes: that user may open one again.
    open.front().client.reset();
    // The front entry was the first one opened by uid 600. Once its handler is gone there are 63
    // in all and three of that user, so both limits have room for the next accept.
    ASSERT_TRUE(eventually([&] { return h.daemon->handlers().size() == 63; }));
    EXPECT_TRUE(h.accept(DaemonHarness::peer(Role::controller, kOther, 5006)).has_value());

    // Before any enrolment nobody is the controller: every user but root is limited.
    DaemonHarness fresh;
    // No record was seeded here, so kController is an ordinary user to this daemon.
    fresh.make();
    std::vector<ConnectionPair> early;
    for (int i = 0; i < 4; ++i) {
        auto pair = fresh.accept(DaemonHarness::peer(Role::controller, kController, 8000 + i));
        ASSERT_TRUE(pair.has_value()) << i;
        early.push_back(std::move(*pair));
    }
    // Only four of the 64 slots are in use, so this refusal can come only from the per-user limit.
    EXPECT_FALSE(fresh.accept(DaemonHarness::peer(Role::controller, kController, 8004)).has_value());
}

// A connection that never says hello gives its slot back after ten seconds; one that did keeps it.
TEST(DaemonListener, AConnectionWhoseHelloDoesNotArriveIsClosedAfterTenSeconds) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    auto silent = h.accept(DaemonHarness::peer(Role::controller, kController, 4242));
    auto greeted = h.accept(DaemonHarness::peer(Role::controller, kController, 4243));
    ASSERT_TRUE(silent && greeted);
    // Looks a handler up by its peer's pid, because the order of the daemon's handler list is not
    // relied on. Returns null once the handler has been removed; a handler without a peer is
    // skipped.
    const auto handlerOf = [&](std::int32_t pid) -> std::shared_ptr<PolicyConnectionHandler> {
        for (const auto& handler : h.daemon->handlers()) {
            if (handler->peer() && handler->peer()->pid == pid) {
                return handler;
            }
        }
        return nullptr;
    };
    ASSERT_NE(handlerOf(4243), nullptr);
    // Only pid 4243 says hello. Both connections were accepted at the same virtual time, so the
    // greeting is the one difference between them that matters to the deadline.
    EXPECT_EQ(negotiate(*handlerOf(4243)), "ok");

    // The deadline's work runs on virtual time, during advance: what it closes is closed on return.
    h.advance(9900ms);
    EXPECT_TRUE(silent->server->isValid()) << "closed before its ten seconds";
    EXPECT_EQ(h.daemon->handlers().size(), 2u);
    // 9900 ms + 100 ms lands exactly on the ten-second deadline, so the two steps pin it from both
    // sides.
    h.advance(100ms);
    EXPECT_FALSE(silent->server->isValid());
    EXPECT_TRUE(greeted->server->isValid());
    // The server end is already invalid when advance returns, while the removal of its handler is
    // waited for separately.
    ASSERT_TRUE(eventually([&] { return h.daemon->handlers().size() == 1; }));
    EXPECT_NE(handlerOf(4243), nullptr);
    EXPECT_EQ(handlerOf(4242), nullptr);
}

// A refused peer leaves a log line that names why.
TEST(DaemonListener, ARefusedPeerIsLoggedWithTheReason) {
    DaemonHarness h;
    h.make(false);
    EXPECT_FALSE(h.accept(std::nullopt).has_value());
    const auto log = h.log();
    ASSERT_FALSE(log.empty());
    // The peer is refused before it has a handler, so this line is the only trace of it. It
    // carries the pid and uid of the connecting process along with the reason.
    EXPECT_EQ(log.back(), "event=peer_refused reason=code pid=4242 uid=501");
}

TEST(DaemonListener, AnEngineConnectionCarriesItsAgentInstance) {
    DaemonHarness h;
    // One running agent: user kController, pid 77, with 5 as the third part of its identity. The
    // daemon matches a connecting engine against this list.
    h.engine->running = {PolicyEngineInstance{kController, 77, 5, PolicyEngineJob::runtime}};
    h.make(false);
    auto found = h.accept(DaemonHarness::peer(Role::engine, kController, 77));
    // Pid 78 is not among the running instances. The connection is still accepted, but its handler
    // has no engine identity.
    auto lost = h.accept(DaemonHarness::peer(Role::engine, kController, 78));
    ASSERT_TRUE(found && lost);
    std::vector<std::optional<PolicyPreparationEngineIdentity>> identities;
    for (const auto& handler : h.daemon->handlers()) {
        identities.push_back(handler->engineIdentity());
    }
    // Counting instead of indexing keeps the check independent of the handlers' order: one must
    // carry the full identity, with the 5 taken from the running instance, since the peer gave
    // only its uid and pid.
    EXPECT_EQ(std::count(identities.begin(), identities.end(), PolicyPreparationEngineIdentity{kController, 77, 5}), 1);
    EXPECT_EQ(std::count(identities.begin(), identities.end(), std::nullopt), 1);
}

// ---- Runtime preparation ---------------------------------------------------------------------------

struct Preparation {
    // Empty until the daemon calls back, so a test can tell "not answered yet" from any result
    // code.
    std::optional<PolicyResultCode> answer;
};

// Starts a preparation and returns without waiting: the caller must run the dispatcher before
// reading the answer. `open` tells the daemon whether the asking connection still exists. The
// callback shares ownership of the result, so a late answer never writes to a dead object. The
// same ids are passed on every call, so a second call counts as coming from the same connection.
std::shared_ptr<Preparation> prepare(DaemonHarness& h, std::function<bool()> open = [] { return true; }) {
    auto preparation = std::make_shared<Preparation>();
    h.daemon->prepareRuntime(policy::PolicyStatusRequestV1(uuid(40)), kController, uuid(41), std::move(open),
                             [preparation](PolicyResultCode code) { preparation->answer = code; });
    return preparation;
}

TEST(DaemonPreparation, AClosedConnectionIsAnsweredAtOnce) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    // The connection reports itself closed from the start, so the request is answered with a
    // failure and nothing stays pending.
    const auto preparation = prepare(h, [] { return false; });
    h.dispatcher->runUntilIdle();
    EXPECT_EQ(preparation->answer, std::optional<PolicyResultCode>(PolicyResultCode::enforcementUnhealthy));
    EXPECT_EQ(h.daemon->pendingRuntimePreparations(), 0);
}

TEST(DaemonPreparation, TheActivatedAgentIsBound) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    std::vector<std::uint32_t> activated;
    // Stands in for the default activator and records each uid it is asked for. It returns the
    // identity of a started agent, which the daemon then binds to the connection.
    h.make(true, [&](std::uint32_t uid, const std::function<bool()>& stillWanted)
                     -> std::expected<std::optional<PolicyPreparationEngineIdentity>, PolicyEngineServiceError> {
        activated.push_back(uid);
        // The request is still open at this point, so the daemon must report that its result is
        // wanted.
        EXPECT_TRUE(stillWanted());
        return PolicyPreparationEngineIdentity{uid, 77, 5};
    });
    const auto preparation = prepare(h);
    h.dispatcher->runUntilIdle();
    EXPECT_EQ(activated, std::vector<std::uint32_t>{kController});
    EXPECT_EQ(preparation->answer, std::optional<PolicyResultCode>(PolicyResultCode::ok));
    EXPECT_EQ(h.daemon->pendingRuntimePreparations(), 0);
    EXPECT_FALSE(h.daemon->recoveringEngine());
    // Asked again on the same connection: already bound, no new activation.
    const auto again = prepare(h);
    h.dispatcher->runUntilIdle();
    EXPECT_EQ(again->answer, std::optional<PolicyResultCode>(PolicyResultCode::ok));
    // Still one entry after the second request: the ok came from the existing binding.
    EXPECT_EQ(activated.size(), 1u);
}

TEST(DaemonPreparation, AFailedActivationIsLoggedWithItsCodeAndAnsweredByTheRuntime) {
    struct Case {
        const char* name;
        // An activation can fall short in two ways: it succeeds but names no instance (an empty
        // optional), or it returns an error. Both must end in the same answer to the client.
        std::expected<std::optional<PolicyPreparationEngineIdentity>, PolicyEngineServiceError> outcome;
        const char* code;
    };
    const Case cases[] = {
        {"no instance", std::optional<PolicyPreparationEngineIdentity>(), "instance_unavailable"},
        {"unsafe installation",
         std::unexpected(PolicyEngineServiceError{"x", PolicyEngineServiceFailure::unsafeInstallation}),
         "unsafeInstallation"},
    };
    for (const auto& c : cases) {
        DaemonHarness h;
        h.seed(policy::PolicyRecord::initial(kController));
        h.make(true, [&](std::uint32_t, const std::function<bool()>&) { return c.outcome; });
        const auto preparation = prepare(h);
        h.dispatcher->runUntilIdle();
        // The client sees the same code for both cases; only the log tells them apart.
        EXPECT_EQ(preparation->answer, std::optional<PolicyResultCode>(PolicyResultCode::enforcementUnhealthy))
            << c.name;
        const auto log = h.log();
        // The whole log is searched, since the failure need not be the last line written. The code
        // comes from the kind of failure; the error's own text "x" does not appear in it.
        EXPECT_NE(std::find(log.begin(), log.end(), std::string("event=engine_preparation_failed code=") + c.code),
                  log.end())
            << c.name;
    }
}

TEST(DaemonPreparation, TheDefaultActivatorBindsOnlyAnUnambiguousAgent) {
    for (const bool twice : {false, true}) {
        DaemonHarness h;
        h.seed(policy::PolicyRecord::initial(kController));
        // The second instance belongs to the next uid, 502. It must not make the choice ambiguous
        // for 501, so the first round still binds pid 77.
        h.engine->running = {PolicyEngineInstance{kController, 77, 5, PolicyEngineJob::runtime},
                             PolicyEngineInstance{kController + 1, 78, 6, PolicyEngineJob::runtime}};
        if (twice) {
            // Now pids 77 and 79 both run for uid 501, and the activator cannot tell which one to
            // bind.
            h.engine->running.push_back(PolicyEngineInstance{kController, 79, 7, PolicyEngineJob::runtime});
        }
        h.make();
        const auto preparation = prepare(h);
        h.dispatcher->runUntilIdle();
        const auto calls = h.engine->calls();
        // Activation is requested exactly once in both rounds, so the ambiguity changes the answer
        // and not the launch.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("activate 501")), 1);
        EXPECT_EQ(preparation->answer,
                  std::optional<PolicyResultCode>(twice ? PolicyResultCode::enforcementUnhealthy : PolicyResultCode::ok))
            << (twice ? "two agents of the user" : "one agent of the user");
    }
}

// ---- Controller shutdown -----------------------------------------------------------------------------

// The application's end of an accepted connection: answers the maintenance callback with `answer`
// (never, when none).
struct Controller {
    std::shared_ptr<platform::xpc::Connection> connection;
    // Shared with the exported object and atomic, because calls arrive over a real socket while
    // the test polls the count.
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
};

class Answer final : public platform::xpc::ExportedObject {
public:
    Answer(std::optional<bool> answer, std::shared_ptr<std::atomic<int>> asked)
        : answer_(answer), asked_(std::move(asked)) {}
    // Method and argument are ignored: any call counts as being asked, and it is counted before
    // the reply goes out.
    void handleCall(const platform::xpc::MethodDescription&, platform::xpc::ArchiveValue,
                    platform::xpc::ReplyBlock reply) override {
        ++*asked_;
        if (answer_) {
            reply(platform::xpc::ArchiveValue(*answer_));
        } else {
            // The reply block is kept, not dropped, so the call stays open and unanswered as long
            // as this object lives.
            kept_.push_back(std::move(reply));
        }
    }

private:
    std::optional<bool> answer_;
    std::shared_ptr<std::atomic<int>> asked_;
    std::vector<platform::xpc::ReplyBlock> kept_;
};

// Connects a controller to the daemon and returns its client end, ready to be called back.
// Failures throw because gtest's ASSERT macros work only in functions returning void.
Controller controller(DaemonHarness& h, std::optional<bool> answer, bool sealed = false) {
    auto verified = DaemonHarness::peer(Role::controller, kController);
    if (sealed) {
        // A product manifest digest on the verified peer is all that sets a sealed controller
        // apart; role and user stay the same.
        verified.sealedProductManifestSHA256 = sha('f');
    }
    auto pair = h.accept(verified);
    if (!pair) {
        throw std::runtime_error("not accepted");
    }
    // The accepting side sends eight bytes first. They are read from the bare descriptor before
    // the Connection takes it over and starts reading messages.
    char greeting[8];
    if (::read(pair->client.get(), greeting, sizeof greeting) != static_cast<ssize_t>(sizeof greeting)) {
        throw std::runtime_error("no greeting");
    }
    Controller c;
    c.connection = platform::xpc::Connection::make(std::move(pair->client), platform::xpc::Peer(),
                                                   platform::xpc::Connection::Side::client);
    c.connection->setExportedInterface(policy::PolicyXPCInterfaces::controller());
    // The exported object is in place before resume, so a callback cannot arrive while there is
    // nothing to handle it.
    c.connection->setExportedObject(std::make_shared<Answer>(answer, c.asked));
    c.connection->resume();
    return c;
}

TEST(ControllerShutdown, EveryGuiControllerOfTheUserMustAgreeWithinFiveSeconds) {
    DaemonHarness h;
    h.make(false);
    std::optional<bool> combined;
    // With no controllers connected the answer is given during the call itself, without moving the
    // clock.
    h.daemon->shutdownControllers(kController, uuid(60), [&](bool agreed) { combined = agreed; });
    EXPECT_EQ(combined, std::optional<bool>(true)) << "nobody to ask";

    auto agreeing = controller(h, true);
    auto silent = controller(h, std::nullopt);
    // This one would answer false, so asking it by mistake would spoil the result as well as raise
    // its count.
    auto sealed = controller(h, false, true); // a lifecycle build signed as the application: not asked
    // Clears the true left by the first call, which would otherwise pass for an early answer
    // below.
    combined.reset();
    h.daemon->shutdownControllers(kController, uuid(61), [&](bool agreed) { combined = agreed; });
    ASSERT_TRUE(eventually([&] { return *agreeing.asked == 1 && *silent.asked == 1; }));
    // A real pause, not virtual time: it lets the agreeing answer cross its socket, so the next
    // check shows that one yes does not settle the matter while another controller is silent.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(combined.has_value());
    EXPECT_EQ(*sealed.asked, 0);
    h.advance(4900ms);
    EXPECT_FALSE(combined.has_value());
    // 4900 ms + 100 ms reaches the five seconds, and a controller that has not answered by then
    // counts as a refusal.
    h.advance(100ms);
    EXPECT_EQ(combined, std::optional<bool>(false));

    // All agreeing: true as soon as the answers are in.
    DaemonHarness h2;
    h2.make(false);
    auto one = controller(h2, true);
    auto two = controller(h2, true);
    // The completion may run on another thread, as the answers come in from the sockets. `result`
    // is stored before `answered`, so whoever sees `answered` true reads the final result.
    std::atomic<bool> answered{false};
    std::atomic<bool> result{false};
    h2.daemon->shutdownControllers(kController, uuid(62), [&](bool agreed) {
        result = agreed;
        answered = true;
    });
    // The clock is never advanced here, so the answer cannot come from the five-second deadline.
    EXPECT_TRUE(eventually([&] { return answered.load(); }));
    EXPECT_TRUE(result.load());
}

// ---- The daemon's own fingerprint ----------------------------------------------------------------------

TEST(DaemonBinaryIdentity, AFileThatCannotBeReadIsUnknownNotAZeroDigest) {
    ::quenlith::testing::TempRoot root;
    const auto file = root.path() / "daemon";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(file, std::ios::binary) << "daemon image";
    EXPECT_EQ(PolicyDaemonBinaryIdentity::sha256(file), platform::crypto::sha256Hex("daemon image"));
    EXPECT_EQ(PolicyDaemonBinaryIdentity::sha256(root.path() / "missing"), "unknown");
    // Kept apart from the missing file because on Linux a folder can be opened for reading and
    // fails only at the read.
    EXPECT_EQ(PolicyDaemonBinaryIdentity::sha256(root.path()), "unknown") << "a folder";
}

// The digest stands in every session the daemon arms: an unreadable executable arms none.
TEST(DaemonBinaryIdentity, AnUnknownDigestMakesTheBeginRefused) {
    // Taken from the same catalogue as the revision in the request, so the two agree and the
    // request is valid in that respect.
    std::vector<policy::PolicyBrowserIdentityV1> browsers;
    for (const auto& browser : browser::BrowserEnforcementCatalog::browsers()) {
        browsers.emplace_back(browser);
    }
    const policy::PolicyArmRequestV1 arm(uuid(3), sha('3'), "normal", "Goal", 60000, "blocklist", {}, {}, "blocklist",
                                         {}, browser::BrowserEnforcementCatalog::revision, browsers);
    // The same request is sent in both rounds. Its success in the first shows it is well formed,
    // so the refusal in the second is down to the digest alone.
    for (const bool readable : {true, false}) {
        DaemonHarness h;
        h.seed(policy::PolicyRecord::initial(kController));
        // /proc/self/exe is the running test program, a file that is sure to exist and be
        // readable; the other path names a file that was never created.
        h.make(true, nullptr, readable ? std::filesystem::path("/proc/self/exe") : h.root.path() / "missing-daemon");
        EXPECT_EQ(h.daemon->binarySHA256() == "unknown", !readable);
        EXPECT_EQ(h.daemon->launchdPlistSHA256(), "unknown"); // none installed in this root
        auto engine = h.handler(DaemonHarness::peer(Role::engine, kController));
        ASSERT_EQ(negotiate(*engine), "ok");
        std::optional<std::string> result;
        // Either callback ends the wait: a reply stores its result text, an error its message. A
        // reply that does not decode is stored as "undecodable", so it fails the comparison below
        // instead of looking like no answer.
        engine->call(policy::PolicyXPCSelectors::begin,
                     platform::xpc::archive(policy::PolicyBeginRequestV2(arm, {}, true, kBootA, 1)),
                     PolicyCallAnswer{[&](platform::xpc::ArchiveValue value) {
                                          const auto reply = platform::xpc::unarchive<policy::PolicyOperationResultV1>(value);
                                          result = reply ? reply->result() : "undecodable";
                                      },
                                      [&](int, std::string_view message) { result = std::string(message); }});
        // Moves virtual time in steps of 100 ms until an answer is there, for 50 steps or five
        // seconds at most. With no answer the result stays empty and the final check fails.
        for (int i = 0; i < 50 && !result; ++i) {
            h.advance(100ms);
        }
        EXPECT_EQ(result, std::optional<std::string>(readable ? "ok" : "invalid_request"));
    }
}

} // namespace
} // namespace quenlith::policyd::testing

namespace quenlith::policyd::testing {
namespace {

// A bridge host may only greet and ask about the runtime agent it relays to: every other operation is
// refused before its handler runs.
TEST(DaemonListener, ABridgeHostOnlyGreetsAndAsksAboutItsAgent) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make(false);
    auto pair = h.accept(DaemonHarness::peer(Role::bridgeHost, kController));
    ASSERT_TRUE(pair.has_value());
    char greeting[8];
    ASSERT_EQ(::read(pair->client.get(), greeting, sizeof greeting), static_cast<ssize_t>(sizeof greeting));
    auto client = platform::xpc::Connection::make(std::move(pair->client), platform::xpc::Peer(),
                                                  platform::xpc::Connection::Side::client);
    client->setRemoteInterface(policy::PolicyXPCInterfaces::operational());
    client->resume();
    // Blocks for up to five seconds of real time. An empty return means that no reply value came
    // back, which is how a refused operation shows here.
    const auto call = [&](std::string_view selector, platform::xpc::ArchiveValue argument) {
        return client->callSync(selector, std::move(argument), 5s);
    };
    // The hello goes first and succeeds, so the refusals that follow cannot be put down to a
    // connection that has not greeted.
    const auto hello = call(policy::PolicyXPCSelectors::negotiate,
                            platform::xpc::archive(policy::PolicyClientHelloV1(0, 7, uuid(1))));
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(platform::xpc::unarchive<policy::PolicyServiceHelloV1>(*hello)->result(), "ok");

    const auto status = call(policy::PolicyXPCSelectors::status, platform::xpc::archive(policy::PolicyStatusRequestV1(uuid(2))));
    EXPECT_FALSE(status.has_value());
    const auto prepare =
        call(policy::PolicyXPCSelectors::prepareRuntime, platform::xpc::archive(policy::PolicyStatusRequestV1(uuid(3))));
    EXPECT_FALSE(prepare.has_value());

    // Answered: this harness has no verifier, which refuses the process named.
    const auto asked = call(policy::PolicyXPCSelectors::checkUserPeer,
                            platform::xpc::archive(policy::PolicyPeerCheckRequestV1(uuid(4), 4343, 77, "com.quenlith.runtime")));
    ASSERT_TRUE(asked.has_value());
    const auto answer = platform::xpc::unarchive<policy::PolicyPeerCheckResultV1>(*asked);
    ASSERT_TRUE(answer.has_value());
    // Two separate statements: "ok" says the question was allowed and handled, while the verdict
    // on the process is in vouched().
    EXPECT_EQ(answer->result(), "ok");
    EXPECT_FALSE(answer->vouched());
    client->invalidate();
}

} // namespace
} // namespace quenlith::policyd::testing
