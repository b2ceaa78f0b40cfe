// The application's real engine client and the agent's real request handling, control socket,
// backend and session manager, with a scripted daemon behind them: what a start body the agent cannot
// read does on its way through.
#include <gtest/gtest.h>

#include <future>

#include "../app_backend/backend_fixture.hpp"
#include "engine/engine_client.hpp"
#include "engine/engine_contract.hpp"
#include "engine/engine_control_socket.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "agent/composed_runtime_neighbours.hpp"
#include "runtime_fixture.hpp"
#include "support/hostile_json.hpp"

namespace quenlith::agent::test {
namespace {

namespace S = policy::PolicyXPCSelectors;
using session::test::beginReply;
using session::test::daemonStatus;

class AgentBehindTheEngineClient {
public:
    AgentBehindTheEngineClient() {
        backendWorld.f.answerStatus(daemonStatus(policy::PolicyPhase::idle, std::nullopt, 0, 7));
        backendWorld.f.daemon.on(S::begin, [](const platform::xpc::ArchiveValue&) {
            return testing::ScriptedDaemon::reply(beginReply(session::test::kSession, 1, 8));
        });
        const std::shared_ptr<app::QuenlithBackend> backend(std::shared_ptr<void>(), backendWorld.backend.get());
        agent = std::make_unique<RuntimeFixture>([&](EngineRuntimeOptions& options) {
            options.neighbours = std::make_shared<ComposedRuntimeNeighbours>(backendWorld.f.policy, backendWorld.manager,
                                                                            backend, [] {});
        });
        agent->run();
        EXPECT_EQ(agent->prepare("{}")["status"], 200);

        engine::EngineClientEnvironment environment;
        environment.layout = agent->root.layout();
        environment.daemon = backendWorld.f.policy;
        environment.clock = backendWorld.f.clock;
        environment.dispatcher = backendWorld.dispatcher;
        environment.control.socketPath = agent->root.path() / "group" / "runtime-v1.sock";
        environment.control.verifyPeer = [](int socket) -> std::optional<platform::xpc::PeerTrust> {
            auto peer = platform::xpc::peerOfConnectedSocket(socket);
            if (!peer) {
                return std::nullopt;
            }
            return platform::xpc::PeerTrust(std::move(*peer));
        };
        environment.control.deadline = 10s;
        control = environment.control;
        environment.readProjection = [] { return std::optional<policy::PolicySessionProjection>(); };
        environment.mutateState = [](const std::function<void(Value&)>&) { return true; };
        client = std::make_unique<engine::EngineClient>(std::move(environment));
    }

    // One forwarded request; the agent's work runs on its virtual queues, turned here until the
    // answer is in (the client's own deadline bounds the wait).
    neighbours::APIResponse request(const std::string& path, const std::string& body) {
        auto answer = std::async(std::launch::async, [&] { return client->request(path, body); });
        while (answer.wait_for(2ms) != std::future_status::ready) {
            agent->dispatcher->runUntilIdle();
        }
        return answer.get();
    }

    int begins() const { return backendWorld.f.daemon.calls(S::begin); }

    app::test::BackendFixture backendWorld{session::SessionManagerRole::runtimeAgent};
    std::unique_ptr<RuntimeFixture> agent;
    std::unique_ptr<engine::EngineClient> client;
    engine::EngineControlSocket::ClientOptions control;
};

// With the browsers approved and the model warm, a start whose body is not a JSON object is refused
// with "bad_json" and never reaches the daemon; an object does.
TEST(UnreadableRequests, AStartBodyThatIsNoObjectArmsNothing) {
    AgentBehindTheEngineClient world;
    const struct {
        const char* name;
        std::string body;
    } unreadable[] = {
        {"text", "garbage"},
        {"an array", "[1,2]"},
        {"a JSON string", "\"text\""},
        {"cut off", "{"},
        {"empty", ""},
        {"bytes that are not UTF-8", "\xff\xfe{"},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.name);
        const auto answer = world.request("/api/session/start", c.body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(Value::parse(answer.body, nullptr, false), (Value{{"status", "error"}, {"error", "bad_json"}}));
        EXPECT_EQ(world.begins(), 0);
        EXPECT_FALSE(world.backendWorld.manager->state().isRunning);
    }
    const auto started = world.request("/api/session/start", R"({"study_goal":"Write"})");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(Value::parse(started.body, nullptr, false).value("status", ""), "success") << started.body;
    EXPECT_EQ(world.begins(), 1);
}

// Nesting deep enough to exhaust a recursive writer's stack, sent as a start body to the application's
// engine client, and as a raw frame straight to the agent's control socket: each is answered as
// unreadable, arms nothing, and both programs keep answering.
TEST(UnreadableRequests, DeepNestingIsUnreadableAndKillsNeither) {
    AgentBehindTheEngineClient world;
    // Every case fits the control socket's frame, so each reaches the reader rather than the size check.
    for (const auto& c : quenlith::testing::hostileNesting(engine::EngineContract::maximumBytes - 64)) {
        SCOPED_TRACE(c.name);
        const auto answer = world.request("/api/session/start", c.text);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(Value::parse(answer.body, nullptr, false), (Value{{"status", "error"}, {"error", "bad_json"}}));

        const std::string frame = R"({"path":"/api/session/status","body":)" + c.text + "}";
        auto raw = std::async(std::launch::async, [&] { return engine::EngineControlSocket::request(frame, world.control); });
        while (raw.wait_for(2ms) != std::future_status::ready) {
            world.agent->dispatcher->runUntilIdle();
        }
        const auto reply = raw.get();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(Value::parse(*reply, nullptr, false),
                  (Value{{"status", 400}, {"payload", {{"error", "invalid_request"}}}}));
    }
    EXPECT_EQ(world.begins(), 0);
    EXPECT_EQ(world.request("/api/session/status", "").status, 200);
    EXPECT_EQ(Value::parse(world.request("/api/session/start", R"({"study_goal":"Write"})").body, nullptr, false)
                  .value("status", ""),
              "success");
}

// A body larger than a control frame can carry is the request's fault: the application says so (413)
// rather than calling the agent unavailable, and the agent stays reachable.
TEST(UnreadableRequests, ABodyTooLargeForAFrameIsRefusedAsTooLarge) {
    AgentBehindTheEngineClient world;
    const struct {
        const char* name;
        std::string body;
    } large[] = {
        {"10 MB of text", std::string(10'000'000, 'x')},
        {"a 10 MB goal", R"({"study_goal":")" + std::string(10'000'000, 'a') + R"("})"},
        {"16 MB of nesting", quenlith::testing::nestedArrays(8'000'000)},
        {"just over a frame", R"({"study_goal":")" + std::string(engine::EngineContract::maximumBytes, 'a') + R"("})"},
    };
    for (const auto& c : large) {
        SCOPED_TRACE(c.name);
        for (const char* path : {"/api/session/start", "/api/session/justify_app"}) {
            const auto answer = world.request(path, c.body);
            EXPECT_EQ(answer.status, 413);
            EXPECT_EQ(Value::parse(answer.body, nullptr, false),
                      (Value{{"status", "error"}, {"error", "The request body is too large."}}));
        }
    }
    EXPECT_EQ(world.begins(), 0);
    EXPECT_EQ(world.request("/api/session/status", "").status, 200);
}

} // namespace
} // namespace quenlith::agent::test
