#include <gtest/gtest.h>

#include "backend_fixture.hpp"

namespace quenlith::app::test {
namespace {

const std::string kUnreachable = R"({"status":"error","error":"The background engine is not running."})";

TEST(BrowserReadTest, AgentFirstLocalAnswersWhileIdle) {
    struct Row {
        const char* name;
        std::string path;
        bool running;
        APIResponse agent;
        APIResponse expected; // contentType "" = the agent's answer unchanged
    };
    const APIResponse down{503, "application/json", kUnreachable};
    const APIResponse statusOK{200, "application/json", R"({"profiles":[{"browser":"chrome"}],"rules":[{"id":"agent"}],"k":1})"};
    const APIResponse notObject{200, "application/json", "[1]"};
    const APIResponse decisions{200, "application/json", R"({"decisions":[{"id":"d"}]})"};
    const Value rules = Value::array({Value{{"id", "r1"}, {"host", "x.org"}, {"include_subdomains", false}, {"action", "allow"}}});
    const std::vector<Row> rows = {
        {"idle status, agent down", "/api/browser/status", false, down,
         APIResponse::json(Value{{"profiles", Value::array()}, {"state", "not_checked"}, {"engine_available", false}, {"rules", rules}})},
        {"idle debug, agent down", "/api/browser/debug", false, down, APIResponse::json(Value{{"view", "local"}})},
        {"idle decisions, agent down", "/api/decisions", false, down, APIResponse::json(Value{{"decisions", Value::array()}})},
        {"running status, agent down", "/api/browser/status", true, down, down},
        {"running debug, agent down", "/api/browser/debug", true, down, down},
        {"running decisions, agent down", "/api/decisions", true, down, down},
        {"idle status, agent answers", "/api/browser/status", false, statusOK,
         APIResponse::json(Value{{"profiles", Value::array({Value{{"browser", "chrome"}}})}, {"rules", rules}, {"k", 1}})},
        {"running status, agent answers", "/api/browser/status", true, statusOK, statusOK},
        {"idle status, not an object", "/api/browser/status", false, notObject, notObject},
        {"idle decisions, agent answers", "/api/decisions", false, decisions, decisions},
    };
    for (const auto& row : rows) {
        BackendFixture b;
        b.browsers->stored = {{"r1", "x.org", false, "allow"}};
        b.agent->cached = Value{{"is_running", row.running}};
        b.agent->answer = row.agent;
        b.browsers->debug = Value{{"view", "local"}};
        const auto answer = b.backend->handleGET(row.path, {});
        EXPECT_EQ(answer.status, row.expected.status) << row.name;
        EXPECT_EQ(bodyOf(answer), bodyOf(row.expected)) << row.name;
        EXPECT_EQ(b.agent->log(), (std::vector<RecordingAgent::Call>{{"passive", row.path, "{}"}})) << row.name;
    }
}

TEST(BrowserFixTest, TheStateComesFromTheAgentsProfileOfThatBrowser) {
    struct Row {
        const char* name;
        std::string agentBody;
        std::string requestBody;
        std::optional<std::string> state;
    };
    const std::vector<Row> rows = {
        {"listed", R"({"profiles":[{"browser":"firefox","state":"x"},{"browser":"chrome","state":"needs_install"}]})",
         R"({"browser":"chrome"})", "needs_install"},
        {"not listed", R"({"profiles":[{"browser":"firefox","state":"x"}]})", R"({"browser":"chrome"})", std::nullopt},
        {"a non-object voids the list", R"({"profiles":[{"browser":"chrome","state":"x"},1]})", R"({"browser":"chrome"})",
         std::nullopt},
        {"state not a string", R"({"profiles":[{"browser":"chrome","state":1}]})", R"({"browser":"chrome"})", std::nullopt},
        {"no browser named", R"({"profiles":[{"browser":"","state":"y"}]})", "{}", "y"},
        {"agent body not JSON", "oops", R"({"browser":"chrome"})", std::nullopt},
    };
    for (const auto& row : rows) {
        BackendFixture b;
        b.agent->answer = {503, "application/json", row.agentBody}; // decoded whatever the status
        const auto answer = b.backend->handlePOST("/api/browser/fix", row.requestBody);
        EXPECT_EQ(answer.status, 200) << row.name;
        EXPECT_EQ(bodyOf(answer), (Value{{"status", "opened"}})) << row.name;
        ASSERT_EQ(b.browsers->fixes.size(), 1u) << row.name;
        EXPECT_EQ(b.browsers->fixes[0].second, row.state) << row.name;
        EXPECT_EQ(b.agent->log(), (std::vector<RecordingAgent::Call>{{"request", "/api/browser/status", "{}"}})) << row.name;
    }
    BackendFixture b;
    b.browsers->fixOpens = false;
    const auto answer = b.backend->handlePOST("/api/browser/fix", "{}");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "error"}, {"error", "browser_fix_unavailable"}}));
}

} // namespace
} // namespace quenlith::app::test
