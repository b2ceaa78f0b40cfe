/*
 * Runs an EngineClient between a scripted policy daemon and an in-process agent and checks what it
 * forwards, what it decides itself and what it shows from its cache. EngineClientWorld joins the
 * three under one temporary root: requests to the agent cross real sockets, while the clock and
 * the default dispatcher move only when a test moves them. A test scripts the answers first, then
 * calls the client, then compares the reply with the requests the agent and the daemon recorded.
 * Status tests take a longer path: a background refresh fills the client's cache, and
 * cachedStatus() combines that cache with the session projection the world supplies. Since
 * refreshes are throttled by the clock, it must advance before a refresh that is meant to reach
 * the agent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>
#include <string>

#include "agent/engine_test_agent.hpp"
#include "control_socket_support.hpp"
#include "engine/engine_client.hpp"
#include "engine/engine_contract.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/xpc/service_client.hpp"
#include "policy_clients/client_fixture.hpp"
#include "support/eventually.hpp"
#include "support/thread_state.hpp"

namespace quenlith::engine::test {
namespace {

using namespace std::chrono_literals;
using Value = platform::json::Value;
using clients::test::ClientFixture;
using policy::PolicyPhase;
using policy::PolicyMode;
using policy::PolicyResultCode;
using testing::ScriptedDaemon;
namespace S = policy::PolicyXPCSelectors;
using Answer = EngineTestAgent::Answer;

// The session the daemon and the projections report unless a test says otherwise. An agent status
// carrying another id, such as "other", therefore counts as a different session.
constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";

// Builds a daemon status that agrees with itself: for idle, the mode and session id passed in are
// dropped and the session's numbers become 0, so a caller cannot describe an idle daemon with a
// session. Passing std::nullopt as sessionID gives a running session without an id, which is not
// the same as leaving the argument out.
policy::PolicyStatusResponseV1 daemonStatus(PolicyPhase phase, std::optional<PolicyMode> mode,
                                            std::optional<std::string> sessionID = kSession) {
    const bool running = phase != PolicyPhase::idle;
    return policy::PolicyStatusResponseV1(PolicyResultCode::ok, phase, running ? mode : std::nullopt,
                                          running ? sessionID : std::nullopt, running ? 3 : 0, 7, 47,
                                          policy::PolicyServiceHealth::ready, running ? 600000 : 0,
                                          running ? 1500000 : 0, true, std::string("Write"), std::nullopt, 0,
                                          std::nullopt);
}

// Wraps a status in the snapshot that the healthSnapshot selector returns. The remaining fields
// are fixed filler, so tests differ by the status alone.
policy::PolicyHealthSnapshotV2 snapshotOf(policy::PolicyStatusResponseV1 status) {
    return policy::PolicyHealthSnapshotV2(std::move(status), std::string(64, 'a'), 100, true, 0, true, true, 0,
                                          std::nullopt, {}, {}, std::nullopt);
}

// Parses with exceptions turned off, so a malformed body shows up as a failed comparison in the
// test instead of an exception that ends it.
Value body(const neighbours::APIResponse& response) { return Value::parse(response.body, nullptr, false); }

// The scripted daemon, an in-process agent and the client between them, in one temporary root.
class EngineClientWorld {
public:
    // Starts the agent before the first client is made, so both of its sockets are being served by
    // the time a test calls anything. The agent's paths must match those that make() gives the
    // client. The product's peer checks are replaced or turned off because both ends run in the
    // unsigned test program.
    EngineClientWorld() {
        EngineTestAgent::Options options;
        options.controlSocket = daemon_.root.path() / "group" / "runtime-v1.sock";
        options.verifyClient = identifiedPeer();
        options.prepareSocket = daemon_.root.path() / "run" / "runtime.sock";
        options.checkPreparationClients = false;
        options.layout = daemon_.root.layout();
        agent = std::make_unique<EngineTestAgent>(options);
        const auto failed = agent->start();
        // The streamed text is evaluated only when the expectation fails, which is exactly when
        // the optional holds an error, so the dereference never meets an empty value.
        EXPECT_FALSE(failed.has_value()) << *failed;
        // Takes the daemon client over from the fixture into shared ownership, because each client
        // that make() builds gets it and a test may replace its client.
        daemon = std::shared_ptr<clients::PolicyClient>(daemon_.client().release());
        client = make();
    }

    // The deadlines are the product's, which hold on a busy machine, unless a test means one to pass.
    std::unique_ptr<EngineClient> make(
        std::chrono::milliseconds preparationDeadline = EngineClientEnvironment{}.preparationReplyDeadline,
        std::shared_ptr<platform::dispatch::Dispatcher> on = nullptr,
        std::chrono::milliseconds controlDeadline = EngineControlSocket::defaultDeadline) {
        // Builds a further client against the same daemon, agent and clock. Without a dispatcher
        // in `on`, background work is queued on the world's virtual dispatcher and runs when the
        // test drains it; with one, the test has to wait for real threads itself.
        EngineClientEnvironment environment;
        environment.layout = daemon_.root.layout();
        environment.daemon = daemon;
        environment.clock = clock;
        environment.dispatcher = on ? std::move(on) : dispatcher;
        environment.control.socketPath = daemon_.root.path() / "group" / "runtime-v1.sock";
        environment.control.verifyPeer = identifiedPeer();
        environment.control.deadline = controlDeadline;
        const auto prepareSocket = daemon_.root.path() / "run" / "runtime.sock";
        // The path is captured by value because the client keeps this function after make() has
        // returned.
        environment.connectPreparation = [prepareSocket] {
            return platform::xpc::connectToService(prepareSocket, platform::xpc::ConnectOptions{});
        };
        environment.preparationReplyDeadline = preparationDeadline;
        // Reads the member at the time of the call, so a test changes what the client sees by
        // assigning `projection`. This and the next callback hold `this`, so the world must
        // outlive its client.
        environment.readProjection = [this] { return projection; };
        environment.mutateState = [this](const std::function<void(Value&)>& change) {
            // Counted before the writable check, so themeWrites is the number of attempts, refused
            // ones included.
            ++themeWrites;
            if (!stateWritable) {
                return false;
            }
            change(state);
            return true;
        };
        return std::make_unique<EngineClient>(std::move(environment));
    }

    ScriptedDaemon& scripted() { return daemon_.daemon; }
    // Identifies the current daemon connection. Tests take it before a call and expect a greater
    // number afterwards where the connection should have been dropped, or the same number where it
    // should have been kept.
    std::uint64_t epoch() const { return daemon_.transport->epoch(); }
    // Scripts the status the daemon reports from now on. The lambda keeps its own copy, since it
    // runs after this call has returned.
    void daemonAnswers(policy::PolicyStatusResponseV1 status) {
        scripted().on(S::healthSnapshot, [status](const platform::xpc::ArchiveValue&) {
            return ScriptedDaemon::reply(snapshotOf(status));
        });
    }
    // One background refresh, run to its end.
    void refresh() {
        // Two seconds is more than the one-second throttle, so the refresh is not skipped even
        // directly after another one.
        clock->advance(2s);
        client->refreshInBackground();
        // Drains the world's own dispatcher. A client made with another dispatcher would not have
        // finished its refresh here.
        dispatcher->runUntilIdle();
    }
    // Stays in force for later refreshes until it is scripted again, which is how tests let
    // several refreshes see the same status.
    void agentStatus(Value payload, int status = 200) { agent->answer("/api/session/status", Answer::reply(status, std::move(payload))); }

    std::shared_ptr<platform::clock::FakeClock> clock = std::make_shared<platform::clock::FakeClock>();
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher =
        std::make_shared<platform::dispatch::VirtualDispatcher>();
    // What the client reads as the current session projection; empty stands for one that cannot be
    // read.
    std::optional<policy::PolicySessionProjection> projection;
    // The stored state the client changes through mutateState. It is left untouched while
    // stateWritable is false.
    Value state = Value::object();
    bool stateWritable = true;
    int themeWrites = 0;

private:
    // Holds the temporary root and the scripted daemon. It is declared before the members below so
    // that it is destroyed after them, while their sockets still lie in its directory.
    ClientFixture daemon_;

public:
    std::shared_ptr<clients::PolicyClient> daemon;
    std::unique_ptr<EngineTestAgent> agent;
    // Declared last and so destroyed first: its callbacks use the members above, and its
    // destructor may wait for a refresh that still needs the agent.
    std::unique_ptr<EngineClient> client;
};

// A client that goes while its background refresh waits on the agent: the going waits for that refresh
// (it reads and writes the client), and a refresh that had not started by then does nothing at all.
TEST(EngineClientBackground, GoingWaitsForARunningRefreshAndARefreshNotStartedDoesNothing) {
    EngineClientWorld world;
    // The refresh waits out its deadline: the product's, long enough that the going is seen waiting for
    // it however busy the machine.
    world.agent->answer("/api/session/status", Answer::never());
    // Real threads are needed here: on the virtual dispatcher the refresh would run inside the
    // test's own thread, and nothing could destroy the client in the meantime.
    const auto threads = std::make_shared<platform::dispatch::SystemDispatcher>(); // outlives the client
    world.client = world.make(EngineClientEnvironment{}.preparationReplyDeadline, threads);
    world.clock->advance(2s);
    world.client->refreshInBackground();
    // Seeing the request at the agent proves that the refresh is under way and waiting for an
    // answer, not merely queued.
    ASSERT_TRUE(quenlith::testing::eventually([&] { return world.agent->requestsFor("/api/session/status") == 1; }));
    // Stays 0 until the destroying thread has published its id, so the wait below does not look up
    // the state of a thread that has not started.
    std::atomic<pid_t> going{0};
    std::atomic<bool> gone{false};
    std::thread destroying([&] {
        going = quenlith::testing::currentThreadID();
        world.client.reset();
        gone = true;
    });
    // Ends in one of two ways: the client has gone, which the next line reports as a failure, or
    // the destroying thread is asleep ('S'), blocked in the client's destructor. Polling every
    // millisecond keeps the look close to the moment it blocks.
    ASSERT_TRUE(quenlith::testing::eventually(
        [&] { return gone || (going != 0 && quenlith::testing::threadState(going) == 'S'); }, 30s, 1ms));
    EXPECT_FALSE(gone) << "the client went while its refresh still ran";
    // Returns once the unanswered refresh has reached its control deadline and let the destructor
    // go on.
    destroying.join();
    EXPECT_TRUE(gone);

    world.agentStatus(Value{{"is_running", false}, {"engine_available", true}});
    // The second half uses the virtual dispatcher, where the refresh stays queued until
    // runUntilIdle(). The client can thus be destroyed with certainty before its refresh starts.
    world.client = world.make();
    world.clock->advance(2s);
    world.client->refreshInBackground();
    world.client.reset();
    world.dispatcher->runUntilIdle();
    // The one request counted is from the first half; a second would mean that the queued refresh
    // still reached the agent.
    EXPECT_EQ(world.agent->requestsFor("/api/session/status"), 1u) << "a refresh ran for a client that had gone";
}

// Covers both ways a call to the agent can fail, a malformed envelope and no agent at all. Each
// gives 503, but with a different error text.
TEST(EngineClientForwarding, RepliesPassThroughAndFailuresAre503) {
    EngineClientWorld world;
    // 202 rather than 200, so the test can tell that the status comes from the agent's envelope
    // and is not a fixed success code.
    world.agent->answer("/api/models/status", Answer::reply(202, Value{{"state", "warming"}}));
    // Sent as raw bytes because Answer::reply() takes the status as an int and could not produce
    // one that is a string.
    world.agent->answer("/api/browser/status", Answer::bytes(R"({"status":"200","payload":{}})"));
    world.agent->answer("/api/decisions", Answer::bytes(R"({"status":200,"payload":[]})"));

    const auto models = world.client->passiveResponse("/api/models/status", "{}");
    EXPECT_EQ(models.status, 202);
    EXPECT_EQ(models.contentType, "application/json");
    EXPECT_EQ(body(models), (Value{{"state", "warming"}}));
    ASSERT_EQ(world.agent->requests().size(), 1u);
    EXPECT_EQ(world.agent->requests()[0], (Value{{"path", "/api/models/status"}, {"body", Value::object()}}));

    // A body reaches the agent as what it is, never as an empty object its route would read as a
    // request with every default: JSON as it is, other text as a JSON string of it (made UTF-8).
    const struct {
        const char* name;
        std::string body;
        // What the agent must find under "body". For example, "{" does not parse and arrives as
        // the string "{", and in "a\xff\xfe{" the two invalid bytes each become U+FFFD, so four
        // bytes turn into eight.
        Value carried;
    } bodies[] = {
        {"an object", R"({"study_goal":"Write"})", Value{{"study_goal", "Write"}}},
        {"an array", "[1,2]", Value::array({1, 2})},
        {"a JSON string", "\"text\"", Value("text")},
        {"a number", "5", Value(5)},
        {"text", "garbage", Value("garbage")},
        {"cut off", "{", Value("{")},
        {"empty", "", Value("")},
        {"bytes that are not UTF-8", "a\xff\xfe{", Value("a\xEF\xBF\xBD\xEF\xBF\xBD{")},
    };
    for (const auto& c : bodies) {
        SCOPED_TRACE(c.name);
        // The reply stays 202 for every row: the form of the body changes what is carried, not
        // whether the request is sent.
        EXPECT_EQ(world.client->passiveResponse("/api/models/status", c.body).status, 202);
        EXPECT_EQ(world.agent->requests().back(), (Value{{"path", "/api/models/status"}, {"body", c.carried}}));
    }

    const Value invalid{{"status", "error"}, {"error", "Invalid engine response."}};
    EXPECT_EQ(world.client->passiveResponse("/api/browser/status", "").status, 503);
    EXPECT_EQ(body(world.client->passiveResponse("/api/browser/status", "")), invalid) << "a status that is no integer";
    EXPECT_EQ(body(world.client->passiveResponse("/api/decisions", "")), invalid) << "a payload that is no object";

    // The path has no script, so the agent answers 400. The reply is ignored because the point is
    // that request() carries the body in the same way as passiveResponse().
    world.client->request("/api/session/justify_app", R"({"app":"Editor"})");
    EXPECT_EQ(world.agent->requests().back(),
              (Value{{"path", "/api/session/justify_app"}, {"body", {{"app", "Editor"}}}}));

    // Comes last because the agent is not started again, so from here on there is nobody to
    // connect to.
    world.agent->stop();
    const auto gone = world.client->passiveResponse("/api/models/status", "");
    EXPECT_EQ(gone.status, 503);
    EXPECT_EQ(body(gone), (Value{{"status", "error"}, {"error", "The background engine is unavailable."}}));
}

// The stop goes to the daemon alone, whatever the agent does. A stop the daemon did not answer in time,
// or whose connection broke, may still happen: it is reported as not confirmed yet, not as failed.
TEST(EngineClientStop, TheDaemonDecides) {
    struct Case {
        const char* name;
        std::optional<policy::PolicyStatusResponseV1> daemon; // none: the daemon cannot be reached
        // The session id the client has learned from an agent status before the stop; none: no
        // refresh runs and the cache stays empty.
        std::optional<std::string> cachedSession;
        std::optional<ScriptedDaemon::Answer> stopAnswer; // none: "ok"
        int status;
        Value answer;
        // How many stop calls the daemon must see: 0 where its status alone settles the answer,
        // otherwise 1, which also shows that an unanswered stop is not repeated.
        int stopRequests;
    };
    const Value success{{"status", "success"}};
    const Value tryAgain{{"status", "error"}, {"error", "Could not end the session. Please try again."}};
    const Value changed{{"status", "error"}, {"error", "The session changed. Please try again."}};
    const Value unknown{{"status", "pending"},
                        {"error_code", "stop_outcome_unknown"},
                        {"error", "Guardian has not confirmed the stop yet. The session may still end; its state shows "
                                  "here once Guardian answers."}};
    // The daemon refuses the stop itself although its status showed a normal session. That gives
    // the general "try again" answer with 503, while a status that already shows unstoppable mode
    // gives 409 and the lock text without a stop being sent.
    const auto refused = ScriptedDaemon::reply(ScriptedDaemon::result(PolicyResultCode::unstoppableLocked));
    const Value locked{{"status", "error"},
                       {"error_code", "focus_lock_active"},
                       {"error", "Unstoppable Mode is active. The session cannot be stopped."}};
    // The rows follow the decision: no session or one already expiring is a success without a
    // stop, a locked one is refused, and a missing id or one that differs from the cache ("other"
    // against kSession) is a changed session. What remains is sent to the daemon. "stop refused"
    // has nothing cached and still sends its stop, so an empty cache is no mismatch.
    const std::vector<Case> cases = {
        {"idle", daemonStatus(PolicyPhase::idle, std::nullopt), std::nullopt, std::nullopt, 200, success, 0},
        {"unstoppable", daemonStatus(PolicyPhase::active, PolicyMode::unstoppable), kSession, std::nullopt, 409, locked, 0},
        {"another session cached", daemonStatus(PolicyPhase::active, PolicyMode::normal), "other", std::nullopt, 409,
         changed, 0},
        {"no session id", daemonStatus(PolicyPhase::active, PolicyMode::normal, std::nullopt), std::nullopt, std::nullopt,
         409, changed, 0},
        {"expiring", daemonStatus(PolicyPhase::expiring, PolicyMode::normal), kSession, std::nullopt, 200, success, 0},
        {"stopped", daemonStatus(PolicyPhase::active, PolicyMode::normal), kSession, std::nullopt, 200, success, 1},
        {"stop refused", daemonStatus(PolicyPhase::active, PolicyMode::normal), std::nullopt, refused, 503, tryAgain, 1},
        {"stop unanswered", daemonStatus(PolicyPhase::active, PolicyMode::normal), kSession, ScriptedDaemon::silence(),
         202, unknown, 1},
        {"connection lost during the stop", daemonStatus(PolicyPhase::active, PolicyMode::normal), kSession,
         ScriptedDaemon::drop(), 202, unknown, 1},
        // The status read fails before any stop: an earlier stop may still end the session.
        {"status read dropped", std::nullopt, std::nullopt, std::nullopt, 202, unknown, 0},
    };
    for (const auto& c : cases) {
        // A new world for each row, so that neither the cached session nor the call counts carry
        // over.
        EngineClientWorld world;
        if (c.cachedSession) {
            world.agentStatus(Value{{"is_running", true}, {"engine_available", true}, {"policy_session_id", *c.cachedSession}});
            world.refresh();
        }
        // Taken after the refresh, which contacts the agent itself, so that the last check sees
        // just what the stop adds.
        const std::size_t agentRequests = world.agent->requests().size();
        if (c.daemon) {
            world.daemonAnswers(*c.daemon);
        } else {
            world.scripted().on(S::healthSnapshot, [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::drop(); });
        }
        if (c.stopAnswer) {
            world.scripted().on(S::stopNormalSession, [answer = *c.stopAnswer](const platform::xpc::ArchiveValue&) {
                return answer;
            });
        }
        const auto answer = world.client->request("/api/session/stop", "{}");
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(body(answer), c.answer) << c.name;
        EXPECT_EQ(world.scripted().calls(S::stopNormalSession), c.stopRequests) << c.name;
        EXPECT_EQ(world.agent->requests().size(), agentRequests) << c.name << ": the agent is not contacted";
    }
}

TEST(EngineClientPreparation, TheEpisodeTable) {
    // The daemon cannot prepare: the agent is never called.
    {
        EngineClientWorld world;
        world.scripted().on(S::prepareRuntime, [](const platform::xpc::ArchiveValue&) {
            return ScriptedDaemon::reply(ScriptedDaemon::result(PolicyResultCode::busy));
        });
        const auto answer = world.client->prepare(R"({"cpu_percent":50})");
        EXPECT_EQ(answer.status, 503);
        const auto text = body(answer)["error"].get<std::string>();
        // Matches the beginning only, since the text goes on with a reason that is not fixed here.
        // rfind with position 0 returns 0 exactly when the string starts with the prefix.
        EXPECT_EQ(text.rfind("Guardian could not prepare the background engine: ", 0), 0u) << text;
        EXPECT_TRUE(world.agent->preparations().empty());
    }
    // Ready or waiting answers pass through; the agent gets the body as it was.
    for (const std::string word : {"success", "waiting_for_browser_protection"}) {
        EngineClientWorld world;
        // Waiting comes with 409, below the 500 at which an answer counts as a failing agent, so
        // it too must reach the caller as it is.
        world.agent->answerPreparation(Answer::reply(word == "success" ? 200 : 409, Value{{"status", word}}));
        const auto generation = world.client->preparationGeneration();
        const auto answer = world.client->prepare(R"({"cpu_percent":50})");
        EXPECT_EQ(body(answer)["status"], word);
        // Compared as text, not as JSON, so a body that had been parsed and written out again with
        // other spacing or key order would fail.
        EXPECT_EQ(world.agent->preparations(), std::vector<std::string>{R"({"cpu_percent":50})"});
        EXPECT_NE(world.client->preparationGeneration(), generation) << "a new episode";
        EXPECT_EQ(world.scripted().calls(S::prepareRuntime), 1);
    }
    // A confirmed cancel after a start attempt ends the episode and releases the daemon connection.
    {
        EngineClientWorld world;
        ASSERT_EQ(world.client->prepare("{}").status, 200);
        // The start fails, yet it still counts as an attempt: the cancel that follows has to be
        // confirmed by the agent before the episode ends.
        world.agent->answer("/api/session/start", Answer::reply(503, Value{{"error", "model_unavailable"}}));
        world.client->request("/api/session/start", "{}");
        world.agent->answer("/api/session/cancel-preparation", Answer::reply(200, Value{{"status", "cancelled"}}));
        // Generation and epoch are read after the start, so a change seen below can come only from
        // the cancel.
        const auto generation = world.client->preparationGeneration();
        const auto epoch = world.epoch();
        EXPECT_EQ(world.client->request("/api/session/cancel-preparation", "{}").status, 200);
        EXPECT_NE(world.client->preparationGeneration(), generation);
        EXPECT_GT(world.epoch(), epoch) << "the preparation connection is dropped";
    }
    // An unconfirmed cancel after a start attempt changes nothing.
    {
        EngineClientWorld world;
        ASSERT_EQ(world.client->prepare("{}").status, 200);
        // Nothing is scripted for the start, so the agent answers 400; the attempt is what matters
        // for the cancel, not its result.
        world.client->request("/api/session/start", "{}");
        world.agent->answer("/api/session/cancel-preparation", Answer::reply(409, Value{{"error", "session_active"}}));
        const auto generation = world.client->preparationGeneration();
        const auto epoch = world.epoch();
        EXPECT_EQ(world.client->request("/api/session/cancel-preparation", "{}").status, 409);
        // The agent refused the cancel with 409, so a session may be using the preparation:
        // neither its generation nor its daemon connection may be given up.
        EXPECT_EQ(world.client->preparationGeneration(), generation);
        EXPECT_EQ(world.epoch(), epoch);
    }
    // A failing agent (500 and more) releases the connection; the episode ends.
    {
        EngineClientWorld world;
        world.agent->answerPreparation(Answer::reply(503, Value{{"error", "browser_runtime_unavailable"}}));
        const auto epoch = world.epoch();
        EXPECT_EQ(world.client->prepare("{}").status, 503);
        EXPECT_GT(world.epoch(), epoch);
        // Ended: a status that shows no session is shown without browsers.
        world.agentStatus(Value{{"is_running", false}, {"engine_available", true}, {"browser", {{{"state", "ready"}}}}});
        world.refresh();
        const auto status = world.client->cachedStatus();
        EXPECT_EQ(status["browser"], Value::array());
        EXPECT_EQ(status["browser_protection"], (Value{{"starting", false}}));
    }
}

// The agent's preparation service never answers: the shortened deadline gives the background-engine
// text, and the daemon connection of the episode is released.
TEST(EngineClientPreparation, AReplyThatNeverComesTimesOut) {
    EngineClientWorld world;
    // Shortens the wait for the preparation reply and leaves the control deadline as it is. The
    // 300 ms pass in real time, not on the world's fake clock.
    world.client = world.make(300ms);
    world.agent->answerPreparation(Answer::never());
    const auto epoch = world.epoch();
    const auto answer = world.client->prepare("{}");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(body(answer), (Value{{"status", "error"},
                                   {"error", "Could not start the background engine. Check Background Items and repair Quenlith."}}));
    EXPECT_GT(world.epoch(), epoch);

    // Nobody serves the preparation at all: the same answer.
    world.agent->stop();
    EXPECT_EQ(world.client->prepare("{}").status, 503);
}

TEST(EngineClientRefresh, AcceptedThrottledMarkedAndOvertaken) {
    EngineClientWorld world;
    // Carries one browser in each of three states and a draining incident, so that the failed
    // refresh below shows which values are rewritten and which are kept. "extra" is a key with no
    // meaning to the tests, used to see that the cached values survive.
    const Value running{{"is_running", false},
                        {"engine_available", true},
                        {"extra", 1},
                        {"browser", {{{"state", "ready"}}, {{"state", "connecting"}}, {{"state", "disconnected"}}}},
                        {"browser_protection", {{"state", "ready"}, {"incidents", {{{"draining", true}}}}}}};
    world.agentStatus(running);
    world.refresh();
    EXPECT_EQ(world.client->cachedStatus()["extra"], 1);
    EXPECT_EQ(world.agent->requests().back(), (Value{{"path", "/api/session/status"}})) << "no body key";

    // At most once a second of uptime.
    const auto asked = world.agent->requestsFor("/api/session/status");
    // The clock has not moved since the last refresh, so this one falls within the same second and
    // must not reach the agent.
    world.client->refreshInBackground();
    world.dispatcher->runUntilIdle();
    EXPECT_EQ(world.agent->requestsFor("/api/session/status"), asked);

    // A failed refresh keeps the values but nothing of them is available.
    world.agentStatus(Value{{"error", "x"}}, 503);
    world.refresh();
    const auto marked = world.client->cachedStatus();
    EXPECT_EQ(marked["extra"], 1);
    EXPECT_EQ(marked["engine_available"], false);
    EXPECT_EQ(marked["browser_protection"]["state"], "unavailable");
    EXPECT_EQ(marked["browser_protection"]["incidents"][0]["draining"], false);
    EXPECT_EQ(marked["browser"][0]["state"], "internal_error");
    EXPECT_EQ(marked["browser"][1]["state"], "internal_error");
    // A browser that was already disconnected keeps its state; the ready and connecting ones
    // become internal_error, because nothing vouches for them any longer.
    EXPECT_EQ(marked["browser"][2]["state"], "disconnected");

    // A refresh overtaken by a new preparation counts only when it shows a running session.
    for (const bool runningSession : {false, true}) {
        world.agentStatus(Value{{"is_running", runningSession}, {"engine_available", true}, {"round", runningSession}});
        world.clock->advance(2s);
        world.client->refreshInBackground(); // queued, not yet run
        world.scripted().on(S::prepareRuntime, [](const platform::xpc::ArchiveValue&) {
            return ScriptedDaemon::reply(ScriptedDaemon::result(PolicyResultCode::busy));
        });
        // Runs between queueing and running the refresh, so the refresh began under an older
        // preparation generation than the one it finds when it stores its result.
        world.client->prepare("{}"); // begins (and ends) an episode
        world.dispatcher->runUntilIdle();
        const auto status = world.client->cachedStatus();
        if (runningSession) {
            EXPECT_EQ(status["round"], true);
        } else {
            EXPECT_FALSE(status.contains("round")) << status.dump();
        }
    }
}

// Builds the projection of an active, unstoppable session. remainingMS is what was left at
// observedNS on the continuous clock of `boot`; the client has to age it to the present itself.
// Without `timing` the session has no fixed finish.
policy::PolicySessionProjection projectionOf(std::string sessionID, std::uint64_t initialMS, std::uint64_t remainingMS,
                                             std::uint64_t observedNS, std::string boot,
                                             std::optional<policy::PolicySessionTiming> timing = std::nullopt) {
    policy::PolicyRecord record;
    record.phase = PolicyPhase::active;
    policy::PolicyActiveSession session;
    session.sessionID = std::move(sessionID);
    session.mode = PolicyMode::unstoppable;
    session.goal = "Write";
    session.initialDurationMS = initialMS;
    session.timing = timing;
    record.active = session;
    return policy::PolicySessionProjection(record, remainingMS, observedNS, std::move(boot),
                                           policy::PolicyServiceHealth::ready);
}

TEST(EngineClientStatus, TheProjectionsSessionFactsWin) {
    EngineClientWorld world;
    const std::string boot = *world.clock->bootSessionValue();
    // The id differs from kSession, so this status stands alone until a projection is set and then
    // counts as another session's.
    world.agentStatus(Value{{"is_running", true}, {"engine_available", true}, {"policy_session_id", "other"},
                            {"elapsed_seconds", 100.0}, {"duration_minutes", 2}});
    world.refresh();

    // Without a projection, the agent's elapsed time is extrapolated on the continuous clock and capped.
    world.clock->advance(10s);
    // 100 s reported plus 10 s on the clock gives 110. After 1000 s more the sum would be 1110,
    // but the planned 2 minutes cap it at 120.
    EXPECT_DOUBLE_EQ(world.client->cachedStatus()["elapsed_seconds"].get<double>(), 110.0);
    world.clock->advance(1000s);
    EXPECT_DOUBLE_EQ(world.client->cachedStatus()["elapsed_seconds"].get<double>(), 120.0);

    // The clock stands still from here on, so the ages in the table are exact.
    const auto now = *world.clock->continuousNanoseconds();
    struct Case {
        const char* name;
        policy::PolicySessionProjection projection;
        double elapsed;
    };
    // Elapsed is planned minus remaining plus age, kept between 0 and the plan. The first row
    // gives 600 - 500 + 30 = 130 s; the second would be 1000 and stops at 600; the third would be
    // -100 and becomes 0. An observation from another boot or from the future has no usable age,
    // so 600 - 500 = 100 s stands.
    const std::vector<Case> cases = {
        {"aged on the same boot", projectionOf(kSession, 600000, 500000, now - 30'000'000'000ULL, boot), 130.0},
        {"aged past its end", projectionOf(kSession, 600000, 500000, now - 900'000'000'000ULL, boot), 600.0},
        {"more remaining than planned", projectionOf(kSession, 600000, 700000, now, boot), 0.0},
        {"another boot session", projectionOf(kSession, 600000, 500000, now - 30'000'000'000ULL, "other-boot"), 100.0},
        {"observed in the future", projectionOf(kSession, 600000, 500000, now + 30'000'000'000ULL, boot), 100.0},
    };
    for (const auto& c : cases) {
        world.projection = c.projection;
        const auto status = world.client->cachedStatus();
        EXPECT_EQ(status["engine_available"], false) << c.name << ": the agent's status is another session's";
        EXPECT_EQ(status["browser_protection"], Value::object()) << c.name;
        EXPECT_EQ(status["is_running"], true) << c.name;
        EXPECT_EQ(status["policy_session_id"], kSession) << c.name;
        EXPECT_EQ(status["focus_lock"], true) << c.name;
        // 600000 ms from the projection is 10 minutes; the 2 that the agent reported for its own
        // session must not show through.
        EXPECT_EQ(status["duration_minutes"], 10) << c.name;
        EXPECT_DOUBLE_EQ(status["elapsed_seconds"].get<double>(), c.elapsed) << c.name;
        EXPECT_EQ(status["timing_mode"], "pause_while_powered_off") << c.name;
        EXPECT_EQ(status["time_source"], "continuous") << c.name;
        EXPECT_EQ(status["finish_at_utc_ms"], 0) << c.name;
        EXPECT_EQ(status["policy_phase"], "active") << c.name;
    }

    // A fixed finish; then an unreadable projection keeps the last good one.
    policy::PolicySessionTiming timing{.finishAtUTCMS = 1700000000000};
    timing.timeSource = policy::PolicyTimeSource::localClockFallback;
    // One millisecond over a minute, the smallest excess that tells rounding up (2) from rounding
    // down or to the nearest (1).
    world.projection = projectionOf(kSession, 60001, 0, now, boot, timing);
    auto status = world.client->cachedStatus();
    EXPECT_EQ(status["timing_mode"], "fixed_finish");
    EXPECT_EQ(status["time_source"], "local_clock_fallback");
    EXPECT_EQ(status["finish_at_utc_ms"], 1700000000000ULL);
    EXPECT_EQ(status["duration_minutes"], 2) << "rounded up to whole minutes";
    world.projection.reset();
    // Compares the whole status, elapsed time included, which works because the clock has not
    // moved between the two reads.
    EXPECT_EQ(world.client->cachedStatus(), status);

    // An idle record: no session, whatever the agent said.
    policy::PolicyRecord idle;
    world.projection = policy::PolicySessionProjection(idle, 0, now, boot, policy::PolicyServiceHealth::ready);
    status = world.client->cachedStatus();
    EXPECT_EQ(status["is_running"], false);
    EXPECT_EQ(status["engine_available"], false) << "the agent's running status is dropped";
    EXPECT_EQ(status["policy_phase"], "idle");
    EXPECT_FALSE(status.contains("policy_session_id"));
}

TEST(EngineClientStatus, PendingThemesAreSavedOncePerValidRequest) {
    struct Case {
        const char* name;
        Value pending;
        bool saved;
    };
    // A well-formed id, so that in the second row the theme word is the sole reason for refusal.
    const std::string id = "0b8f7c52-3d4e-4a1b-9c2d-7e6f5a4b3c2d";
    const std::vector<Case> cases = {
        {"not a UUID", Value{{"id", "theme-1"}, {"theme", "dark"}}, false},
        {"a capitalised word", Value{{"id", id}, {"theme", "Dark"}}, false},
        {"light", Value{{"id", id}, {"theme", "light"}}, true},
    };
    for (const auto& c : cases) {
        EngineClientWorld world;
        // An existing preference that the saved theme must join, not replace.
        world.state = Value{{"preferences", {{"ask_before_blocking", false}}}};
        world.agentStatus(Value{{"is_running", false}, {"engine_available", true}, {"pending_theme_change", c.pending}});
        world.refresh();
        // The agent still reports the same change, so this second refresh shows whether the client
        // remembers the id it has already saved.
        world.refresh();
        EXPECT_EQ(world.themeWrites, c.saved ? 1 : 0) << c.name << ": the same id is saved once";
        if (c.saved) {
            EXPECT_EQ(world.state, (Value{{"preferences", {{"ask_before_blocking", false}, {"theme", "light"}}}})) << c.name;
        }
    }
    // A failed write is tried again by the next refresh that still sees the change.
    EngineClientWorld world;
    world.stateWritable = false;
    world.agentStatus(Value{{"is_running", false}, {"engine_available", true}, {"pending_theme_change", {{"id", id}, {"theme", "dark"}}}});
    world.refresh();
    world.refresh();
    // Both refreshes tried: a change is remembered as saved only once its write has succeeded,
    // otherwise a failed write would lose the theme.
    EXPECT_EQ(world.themeWrites, 2);
}

} // namespace
} // namespace quenlith::engine::test
