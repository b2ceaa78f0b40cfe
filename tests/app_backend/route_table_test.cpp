/*
 * Pins down which path answers from which neighbour, and with what status and body. Some requests
 * are answered locally from the store, the session manager or the recording neighbours; others go
 * to the agent, whose log shows the kind of call, the path and the body. An unknown path and a
 * path whose neighbour was not supplied get the same 501 answer, which names the path. During the
 * saved data freeze a POST is refused before its path is looked up, while GET goes on answering.
 */
#include <gtest/gtest.h>

#include "app_backend/stats_overview.hpp"
#include "backend_fixture.hpp"

namespace quenlith::app::test {
namespace {

// The fixture's agent answers with this text when a test sets nothing else, so finding it in a
// response shows that the answer came from the agent.
const std::string kAgentBody = R"({"status":"error","error":"agent says no"})";

TEST(BackendGetTableTest, EachRouteAnswersFromItsNeighbourAndAnythingElseIsAnUnknownPath) {
    struct Row {
        std::string path;
        int status;
        Value body; // null: checked separately
    };
    BackendFixture b;
    // Expected bodies are taken from the neighbours themselves where possible, so the rows follow
    // the fixture's values. Paths match exactly: a trailing slash, "/API" in capitals, or the POST
    // route for starting a session asked with GET all end in 501.
    const std::vector<Row> rows = {
        {"/api/preferences", 200, *b.f.store->dictionary("preferences")},
        {"/api/llm/config", 200, b.model->config},
        {"/api/models/download/status", 200, b.f.downloads->status},
        {"/api/update/status", 200, Value{{"state", "idle"}}},
        {"/api/update/progress", 200, Value{{"fraction", 0.5}}},
        {"/api/protection/status", 200, b.maintenance->ready},
        {"/api/block-settings", 200, session::SessionManager::blockSettingsSnapshot()},
        {"/api/history", 200, Value{{"history", Value::array()}}},
        {"/api/session/status", 200, nullptr},
        {"/api/stats/overview", 200, emptyStatsOverview()},
        {"/api/apps/installed", 200, Value{{"apps", Value::array()}}},
        // The agent's own answer, status included, not a local status.
        {"/api/models/status", 503, bodyOf({0, "", kAgentBody})},
        {"/api/history/", 501, Value{{"error", "not_implemented"}, {"path", "/api/history/"}}},
        {"/api/session/start", 501, Value{{"error", "not_implemented"}, {"path", "/api/session/start"}}},
        {"/API/history", 501, Value{{"error", "not_implemented"}, {"path", "/API/history"}}},
        {"/api/nothing", 501, Value{{"error", "not_implemented"}, {"path", "/api/nothing"}}},
    };
    for (const auto& row : rows) {
        const auto answer = b.backend->handleGET(row.path, {{"name", "x"}});
        EXPECT_EQ(answer.status, row.status) << row.path;
        EXPECT_EQ(answer.contentType, "application/json") << row.path;
        if (!row.body.is_null()) {
            EXPECT_EQ(bodyOf(answer), row.body) << row.path;
        } else {
            // Only the session status gets here; its content is left open as long as it is an
            // object.
            EXPECT_TRUE(bodyOf(answer).is_object()) << row.path;
        }
    }
    // Of all the rows only the model status reached the agent, as one "passive" call with an empty
    // object as its body. A further entry would mean that a local route had begun to ask the
    // agent.
    EXPECT_EQ(b.agent->log(), (std::vector<RecordingAgent::Call>{{"passive", "/api/models/status", "{}"}}));
}

TEST(BackendGetTableTest, BothResourceRoutesAnswerTheMetersObject) {
    BackendFixture b;
    for (const std::string path : {"/api/stats", "/api/system/resources"}) {
        const auto answer = b.backend->handleGET(path, {});
        EXPECT_EQ(answer.status, 200) << path;
        // Only the shape is checked, eight members with "gpu_pct" among them; the values are left
        // open.
        EXPECT_EQ(bodyOf(answer).size(), 8u) << path;
        EXPECT_TRUE(bodyOf(answer).contains("gpu_pct")) << path;
    }
}

TEST(BackendPostTableTest, ForwardedRoutesPassTheBodyAndTheAgentsAnswerUnchanged) {
    BackendFixture b;
    // The agent's log is compared with this text byte for byte, so a route that parsed the body
    // and wrote it anew could fail on spacing or key order alone.
    const std::string body = R"({"app_name":"Mail","x":[1,2]})";
    for (const std::string path : {"/api/session/stop", "/api/session/acknowledge_blocked", "/api/session/justify_app",
                                   "/api/session/cancel-preparation", "/api/session/block-app"}) {
        // One fixture serves all the paths, so the calls are cleared to make the single expected
        // entry belong to the current path.
        b.agent->calls.clear();
        const auto answer = b.backend->handlePOST(path, body);
        EXPECT_EQ(answer, (APIResponse{503, "application/json", kAgentBody})) << path;
        EXPECT_EQ(b.agent->log(), (std::vector<RecordingAgent::Call>{{"request", path, body}})) << path;
    }
    // The preload is sent newly encoded with the goal alone.
    b.agent->calls.clear();
    b.backend->handlePOST("/api/models/preload", R"({"study_goal":"Write","other":1})");
    b.backend->handlePOST("/api/models/preload", "[1]");
    const auto log = b.agent->log();
    ASSERT_EQ(log.size(), 2u);
    // The bodies are parsed before the comparison, since only their content is fixed. The key
    // "other" is dropped, and "[1]", which is no object, still leads to a call, with an empty
    // goal.
    EXPECT_EQ(bodyOf({0, "", log[0].body}), (Value{{"study_goal", "Write"}}));
    EXPECT_EQ(bodyOf({0, "", log[1].body}), (Value{{"study_goal", ""}}));
}

TEST(BackendPostTableTest, LocalRoutesAnswerFromTheirNeighbours) {
    struct Row {
        std::string path;
        std::string body;
        int status;
        Value expected;
    };
    BackendFixture b;
    // Bodies that are not JSON are no error for the block settings and the model configuration:
    // both answer their current state with 200. An unknown uninstall scope gets a 400 with its own
    // sentence, whereas "data" passes that check and gets the 409 with "No.". A history that is
    // the number 5 imports nothing.
    const std::vector<Row> rows = {
        {"/api/models/download/start", "", 200, b.f.downloads->status},
        {"/api/update/check", "", 200, Value{{"state", "idle"}}},
        {"/api/update/download", "", 200, Value{{"state", "idle"}}},
        {"/api/update/install", "", 200, Value{{"state", "installing"}}},
        {"/api/protection/ensure", "", 200, Value{{"status", "accepted"}}},
        {"/api/protection/remove", "", 409, Value{{"status", "error"}, {"message", "No."}}},
        {"/api/settings/uninstall", R"({"scope":"everything"})", 400,
         Value{{"status", "error"}, {"message", "Choose saved data, installation, or both."}}},
        {"/api/settings/uninstall", R"({"scope":"data"})", 409, Value{{"status", "error"}, {"message", "No."}}},
        {"/api/block-settings", "not json", 200, session::SessionManager::blockSettingsSnapshot()},
        {"/api/llm/config", "not json", 200, b.model->config},
        {"/api/history/delete", "{}", 200, Value{{"history", Value::array()}}},
        {"/api/history/clear", "", 200, Value{{"history", Value::array()}}},
        {"/api/history/import", R"({"history":5})", 200, Value{{"history", Value::array()}}},
        {"/api/session/start/", "{}", 501, Value{{"error", "not_implemented"}, {"path", "/api/session/start/"}}},
        {"/api/unknown", "{}", 501, Value{{"error", "not_implemented"}, {"path", "/api/unknown"}}},
    };
    for (const auto& row : rows) {
        const auto answer = b.backend->handlePOST(row.path, row.body);
        EXPECT_EQ(answer.status, row.status) << row.path << " " << row.body;
        EXPECT_EQ(bodyOf(answer), row.expected) << row.path << " " << row.body;
    }
    // The table holds one check and one download request, so a count above 1 would mean that
    // another route had triggered the same work.
    EXPECT_EQ(b.updates->checks, 1);
    EXPECT_EQ(b.updates->downloads, 1);
    // A non-JSON configuration body changed nothing.
    EXPECT_TRUE(b.model->cpu.empty());
    EXPECT_TRUE(b.model->gpu.empty());
    // No row may reach the agent, not even "/api/session/start/", whose trailing slash keeps it
    // apart from the start route.
    EXPECT_TRUE(b.agent->log().empty());
}

TEST(BackendPostTableTest, ProtectionRepairThatFailsAnswersTheErrorStateOrCancelled) {
    BackendFixture b;
    // After a failed repair the readiness value decides the answer: the state "error" gives 409.
    // The message here is the number 7 and not text, so the general sentence takes its place.
    b.maintenance->ensures = false;
    b.maintenance->ready = Value{{"operation_state", "error"}, {"message", 7}};
    auto answer = b.backend->handlePOST("/api/protection/ensure", "");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "error"}, {"message", "Quenlith could not complete the protection operation."}}));
    // The repair still fails, but without the error state it counts as cancelled and answers 200.
    b.maintenance->ready = Value{{"operation_state", "idle"}};
    answer = b.backend->handlePOST("/api/protection/ensure", "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "cancelled"}}));
}

TEST(BackendPostTableTest, DuringTheSavedDataFreezeEveryPostIsRefusedEvenAnUnknownPath) {
    BackendFixture b;
    b.f.store->freezeForDataRemoval();
    const Value frozen{{"status", "error"}, {"message", "Saved data removal has started. Quit and reopen Quenlith to continue."}};
    // The list mixes a forwarded route, two local ones and a path outside the table. The empty
    // agent log afterwards shows that the stop was held back and not sent first.
    for (const std::string path : {"/api/unknown", "/api/session/stop", "/api/preferences", "/api/history/clear"}) {
        const auto answer = b.backend->handlePOST(path, R"({"theme":"dark"})");
        EXPECT_EQ(answer.status, 409) << path;
        EXPECT_EQ(bodyOf(answer), frozen) << path;
    }
    EXPECT_TRUE(b.agent->log().empty());
    // GET routes never consult the freeze.
    EXPECT_EQ(b.backend->handleGET("/api/block-settings", {}).status, 200);
}

TEST(BackendCompositionTest, RoutesWhoseNeighbourIsNotComposedAnswerAsUnknownPaths) {
    SessionFixture f;
    auto manager = f.manager(session::SessionManagerRole::application);
    // Only the state store is supplied and the other six neighbours are null. Each route has to
    // test its neighbour before using it; a call through a null pointer would bring down the whole
    // test program and not just fail one expectation.
    QuenlithBackend backend(manager, QuenlithBackendNeighbours{f.store, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    for (const std::string path : {"/api/llm/config", "/api/models/status", "/api/models/download/status", "/api/update/status",
                                   "/api/update/progress", "/api/protection/status",
                                   "/api/browser/status", "/api/browser/debug", "/api/decisions"}) {
        const auto answer = backend.handleGET(path, {});
        EXPECT_EQ(answer, APIResponse::notImplemented(path)) << path;
    }
    for (const std::string path :
         {"/api/models/preload", "/api/models/download/start", "/api/browser/fix", "/api/update/check", "/api/update/download",
          "/api/update/install", "/api/protection/ensure", "/api/protection/remove", "/api/settings/uninstall",
          "/api/session/preflight", "/api/session/start", "/api/session/stop", "/api/session/acknowledge_blocked",
          "/api/session/justify_app", "/api/session/cancel-preparation", "/api/browser/rules", "/api/site-policy",
          "/api/session/block-app", "/api/llm/config"}) {
        const auto answer = backend.handlePOST(path, "{}");
        EXPECT_EQ(answer, APIResponse::notImplemented(path)) << path;
    }
    // Routes over the session manager and the state store still answer.
    EXPECT_EQ(backend.handleGET("/api/preferences", {}).status, 200);
    EXPECT_EQ(backend.handleGET("/api/history", {}).status, 200);
    // The theme is stored although the agent and the coordinator are missing, so the route must
    // ask for them only when the ask option is to change.
    EXPECT_EQ(backend.handlePOST("/api/preferences", R"({"theme":"dark"})").status, 200);
    // Changing "ask_before_blocking" needs the maintenance coordinator.
    EXPECT_EQ(backend.handlePOST("/api/preferences", R"({"ask_before_blocking":false})"),
              APIResponse::notImplemented("/api/preferences"));
}

} // namespace
} // namespace quenlith::app::test
