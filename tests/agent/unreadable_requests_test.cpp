// The application's real engine client and the agent's real request handling, control socket,
// backend and session manager, with a scripted daemon behind them: what a start body the agent cannot
// read does on its way through.
#include <gtest/gtest.h>

#include "agent_behind_engine_client.hpp"
#include "support/hostile_json.hpp"

namespace quenlith::agent::test {
namespace {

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
