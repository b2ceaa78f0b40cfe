// The backend forwarding to the control-channel test agent through the real engine client and control
// socket, the daemon scripted. The agent logs every request it receives, so a route that must not
// reach it shows an empty log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "agent/engine_test_agent.hpp"
#include "backend_fixture.hpp"
#include "control_socket_support.hpp"
#include "engine/engine_client.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::app::test {
namespace {

using namespace std::chrono_literals;
using engine::test::EngineTestAgent;
using Answer = EngineTestAgent::Answer;
using testing::ScriptedDaemon;
namespace S = policy::PolicyXPCSelectors;
namespace xpc = platform::xpc;

// A backend fixture whose runtime agent is the test agent behind the real engine client.
struct AgentWorld {
    AgentWorld() {
        const auto root = b.f.root.path();
        EngineTestAgent::Options options;
        options.controlSocket = root / "group" / "runtime-v1.sock";
        options.verifyClient = engine::test::identifiedPeer();
        options.prepareSocket = root / "run" / "runtime.sock";
        options.checkPreparationClients = false;
        options.layout = b.f.root.layout();
        options.deadline = 5000ms;
        options.log = logFile = root / "agent-requests.log";
        agent = std::make_unique<EngineTestAgent>(options);
        const auto failed = agent->start();
        EXPECT_FALSE(failed.has_value()) << *failed;

        engine::EngineClientEnvironment environment;
        environment.layout = b.f.root.layout();
        environment.daemon = b.f.policy;
        environment.clock = b.f.clock;
        environment.dispatcher = b.dispatcher;
        environment.control.socketPath = options.controlSocket;
        environment.control.verifyPeer = engine::test::identifiedPeer();
        environment.control.deadline = 5000ms;
        environment.connectPreparation = [socket = options.prepareSocket] {
            xpc::ConnectOptions connect;
            connect.deadline = 5000ms;
            return xpc::connectToService(socket, connect);
        };
        environment.preparationReplyDeadline = 5000ms;
        environment.readProjection = [] { return std::optional<policy::PolicySessionProjection>(); };
        environment.mutateState = [](const std::function<void(Value&)>&) { return true; };
        client = std::make_shared<engine::EngineClient>(std::move(environment));

        QuenlithBackendNeighbours n;
        n.stateStore = b.f.store;
        n.engineClient = client;
        n.browsers = b.browsers;
        n.engine = b.model;
        n.maintenance = b.maintenance;
        n.clock = b.f.clock;
        n.layout = b.f.root.layout();
        backend = std::make_unique<QuenlithBackend>(b.manager, std::move(n));
        // No receipt waits at the daemon.
        b.f.daemon.on(S::fetchCompletionReceipt, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(xpc::ArchiveValue()); });
    }

    // The requests of the agent's own log (control requests and preparations; not its start-up line).
    std::vector<Value> loggedRequests() const {
        std::ifstream in(logFile);
        std::vector<Value> requests;
        for (std::string line; std::getline(in, line);) {
            auto entry = Value::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("channel", "") != "agent") {
                requests.push_back(std::move(entry));
            }
        }
        return requests;
    }

    BackendFixture b;
    std::filesystem::path logFile;
    std::unique_ptr<EngineTestAgent> agent;
    std::shared_ptr<engine::EngineClient> client;
    std::unique_ptr<QuenlithBackend> backend;
};

TEST(AgentForwardingTest, PreflightReturnsTheAgentsAnswerUnchanged) {
    AgentWorld w;
    w.agent->answerPreparation(Answer::reply(200, Value{{"status", "success"}, {"model", "warming"}}));
    w.b.model->config = Value{{"cpu_percent", 40}, {"gpu_percent", 70}};
    const auto answer = w.backend->handlePOST("/api/session/preflight", "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "success"}, {"model", "warming"}}));
    EXPECT_EQ(w.b.f.daemon.calls(S::prepareRuntime), 1);
    const auto preparations = w.agent->preparations();
    ASSERT_EQ(preparations.size(), 1u);
    EXPECT_EQ(bodyOf({0, "", preparations[0]}),
              (Value{{"cpu_percent", 40}, {"gpu_percent", 70}, {"site_policy", w.b.browsers->sitePolicy()},
                     {"rules", Value::array()}}));
}

TEST(AgentForwardingTest, AnUnimportableReceiptStopsThePreflightBeforeTheDaemonPrepares) {
    AgentWorld w;
    w.b.f.daemon.on(S::fetchCompletionReceipt, [](const xpc::ArchiveValue&) { return ScriptedDaemon::drop(); });
    const auto answer = w.backend->handlePOST("/api/session/preflight", "");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "error"}, {"error", "Could not save the previous session result."}}));
    EXPECT_EQ(w.b.f.daemon.calls(S::prepareRuntime), 0);
    EXPECT_TRUE(w.agent->preparations().empty());
}

TEST(AgentForwardingTest, StartGate) {
    AgentWorld w;
    w.agent->answer("/api/session/start", Answer::reply(202, Value{{"status", "started"}}));

    w.b.maintenance->open = false;
    auto answer = w.backend->handlePOST("/api/session/start", R"({"study_goal":"Write"})");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), (Value{{"error", "An installation or removal operation is in progress."}}));
    EXPECT_TRUE(w.agent->requests().empty());
    EXPECT_TRUE(w.loggedRequests().empty());

    // A change of "ask_before_blocking" while a session runs (the manager's view): refused, gate released.
    w.b.maintenance->open = true;
    w.b.agent->cached = Value{{"is_running", true}};
    answer = w.backend->handlePOST("/api/session/start", R"({"ask_before_blocking":false})");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), (Value{{"error", "Could not save the session option."}}));
    EXPECT_EQ(w.b.maintenance->begins, 1);
    EXPECT_EQ(w.b.maintenance->ends, 1);
    EXPECT_TRUE(w.loggedRequests().empty());

    w.b.agent->cached = Value{{"is_running", false}};
    answer = w.backend->handlePOST("/api/session/start", R"({"study_goal":"Write"})");
    EXPECT_EQ(answer.status, 202);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "started"}}));
    EXPECT_EQ(w.b.maintenance->begins, 2);
    EXPECT_EQ(w.b.maintenance->ends, 2);
    EXPECT_EQ(w.agent->requests(), (std::vector<Value>{Value{{"path", "/api/session/start"}, {"body", {{"study_goal", "Write"}}}}}));
    ASSERT_EQ(w.loggedRequests().size(), 1u);
    EXPECT_EQ(w.loggedRequests()[0]["request"]["path"], "/api/session/start");
}

TEST(AgentForwardingTest, ForwardedRoutesPassTheAgentsAnswerThrough) {
    AgentWorld w;
    struct Row {
        const char* method;
        const char* path;
        std::string body;
        Value forwardedBody; // what the agent receives
    };
    const std::vector<Row> rows = {
        {"POST", "/api/session/acknowledge_blocked", "{}", Value::object()},
        {"POST", "/api/session/justify_app", R"({"app_name":"Editor","explanation":"notes"})",
         Value{{"app_name", "Editor"}, {"explanation", "notes"}}},
        {"POST", "/api/session/cancel-preparation", "{}", Value::object()},
        {"POST", "/api/session/block-app", R"({"app_name":"Game"})", Value{{"app_name", "Game"}}},
        {"POST", "/api/models/preload", R"({"study_goal":"Read","other":1})", Value{{"study_goal", "Read"}}},
        {"GET", "/api/models/status", "", Value::object()},
        {"GET", "/api/decisions", "", Value::object()},
    };
    int status = 200;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const Value payload{{"answered", row.path}};
        // The browser reads take the agent's answer only when it is a 200.
        status = std::string_view(row.path) == "/api/decisions" ? 200 : status + 1;
        w.agent->answer(row.path, Answer::reply(status, payload));
        const auto before = w.agent->requests().size();
        const auto answer = std::string(row.method) == "POST" ? w.backend->handlePOST(row.path, row.body)
                                                              : w.backend->handleGET(row.path, {});
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(bodyOf(answer), payload);
        const auto requests = w.agent->requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back(), (Value{{"path", row.path}, {"body", row.forwardedBody}}));
    }
    EXPECT_EQ(w.loggedRequests().size(), rows.size());

    // Without the agent the client's own answer comes back, not a locally made status.
    w.agent->stop();
    const auto gone = w.backend->handleGET("/api/models/status", {});
    EXPECT_EQ(gone.status, 503);
    EXPECT_EQ(bodyOf(gone), (Value{{"status", "error"}, {"error", "The background engine is unavailable."}}));
}

} // namespace
} // namespace quenlith::app::test
