// The real runtime agent under the real daemon and service supervisor: the daemon starts it as the
// session's user when the application prepares the runtime; it recovers against the daemon, serves
// its preparation service and control socket, runs the session's model, announces itself through the
// availability marker, and ends itself when it is no longer needed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "../e2e_fixture.hpp"
#include "peer_engine_commands.hpp"
#include "support/model_fixtures/model_fixtures.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using platform::json::Value;

class RuntimeAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
        }
        system_ = std::make_unique<GuardianSystem>(
            GuardianPrograms::withRealAgent(RUNTIME_TEST_CLOCK_AGENT, modelFixtureDirectory()));
        // The demo program's desktop entry, by whose name a session blocks it.
        const auto folder = system_->root() / "usr/share/applications";
        stdfs::create_directories(folder);
        for (auto p = folder; p != system_->root(); p = p.parent_path()) {
            stdfs::permissions(p, stdfs::perms(0755));
        }
        std::ofstream(folder / "quenlith-demo.desktop")
            << "[Desktop Entry]\nType=Application\nName=Quenlith Demo\nExec=/opt/demo/quenlith-demo-app --window\n";
        system_->startSupervisor();
        // An idle daemon ends itself (right after the enrolment too) and is started again only after
        // its restart interval: the application keeps it up from the start.
        app_ = system_->startPeer(system_->programs().applicationPeer, "app", system_->user());
        keeper_ = std::make_unique<DaemonKeeper>(app_);
        system_->enrollUser();
    }
    void TearDown() override {
        keeper_.reset();
        if (HasFailure() && system_) {
            std::cerr << "---- supervisor, daemon and agent log ----\n" << system_->supervisorLog() << std::endl;
        }
        system_.reset();
    }

    // The application's engine client: a route of the control socket, or the preparation.
    Value engine(const std::string& path, const Value& body = Value::object()) {
        auto answer = app_->request({{"op", "engine"}, {"path", path}, {"body", body.dump()}});
        return Value{{"status", answer.value("status", 0)},
                     {"body", Value::parse(answer.value("body", "null"), nullptr, false)}};
    }
    Value prepare(const Value& body = Value::object()) {
        auto answer = app_->request({{"op", "engine"}, {"prepare", true}, {"body", body.dump()}});
        return Value{{"status", answer.value("status", 0)},
                     {"body", Value::parse(answer.value("body", "null"), nullptr, false)}};
    }
    // The agent's one process, once the daemon started it.
    pid_t agentPid(std::chrono::milliseconds limit = 15s) {
        std::vector<pid_t> agents;
        waitFor([&] { return (agents = system_->agentProcesses()).size() == 1; }, limit, 20ms);
        return agents.size() == 1 ? agents.front() : 0;
    }
    // How the supervisor saw process `pid` of the agent end ("status=0", "signal=9"), once it ended.
    std::optional<std::string> agentEnd(pid_t pid, std::chrono::milliseconds limit = 10s) {
        const std::regex line("event=job_exited target=\\S*com\\.quenlith\\.runtime pid=" + std::to_string(pid) +
                              " (status=\\d+|signal=\\d+)");
        std::smatch match;
        std::string log;
        if (!waitFor([&] { return std::regex_search(log = system_->supervisorLog(), match, line); }, limit, 50ms)) {
            return std::nullopt;
        }
        return match[1].str();
    }
    void moveUptime(std::chrono::milliseconds offset) {
        const auto file = system_->root() / "uptime-offset-ms";
        std::ofstream(file) << offset.count();
        ::chmod(file.c_str(), 0644);
    }
    stdfs::path groupContainer() const {
        return *system_->layout().resolveForUser(system_->user(),
                                                "~/Library/Group Containers/group.com.quenlith.app");
    }
    // The availability marker's inode, 0 while there is none; it must be empty whenever it is there.
    ino_t marker() const {
        struct stat st {};
        if (::stat((groupContainer() / "browser-v1.available").c_str(), &st) != 0) {
            return 0;
        }
        EXPECT_EQ(st.st_size, 0);
        return st.st_ino;
    }
    // Waits for a marker other than `before` (written anew: a new inode).
    bool markerRewritten(ino_t before, std::chrono::milliseconds limit = 10s) {
        return waitFor([&] { return marker() != 0 && marker() != before; }, limit, 10ms);
    }
    // Prepares the runtime with no site rules; the agent's process.
    pid_t prepared() {
        const auto answer = prepare();
        const auto status = answer["body"].value("status", "");
        EXPECT_TRUE(status == "success" || status == "waiting_for_browser_protection") << answer.dump();
        return agentPid();
    }
    // Warms the fixture model through the agent, until it reports it ready.
    void warmed() {
        const auto preload = engine("/api/models/preload", {{"study_goal", "Write the report"}});
        ASSERT_EQ(preload["status"], 200) << preload.dump();
        ASSERT_TRUE(waitFor([&] { return engine("/api/models/status")["body"].value("ready", false); }, 30s, 50ms))
            << engine("/api/models/status").dump();
    }
    Value startSession() {
        return engine("/api/session/start", {{"study_goal", "Write the report"},
                                             {"duration_minutes", 5},
                                             {"timing_mode", "pause_while_powered_off"},
                                             {"app_list_mode", "blocklist"},
                                             {"blocked_list", {"Quenlith Demo"}}});
    }

    std::unique_ptr<GuardianSystem> system_;
    std::shared_ptr<RemotePeer> app_;
    std::unique_ptr<DaemonKeeper> keeper_;
};

// The application prepares the agent the daemon starts as the user; the agent serves its routes,
// warms the model, arms the session that ends the blocked program, and ends itself with status 0
// once the session is over. The marker is written anew at each announcement: when browser protection
// starts, after the warm-up, when the session's policy arrives and when the session ends.
TEST_F(RuntimeAgentTest, PreparedByTheApplicationItRunsTheSessionAndEndsWithIt) {
    const pid_t agent = prepared();
    ASSERT_GT(agent, 0);
    struct stat process {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(agent)).c_str(), &process), 0);
    EXPECT_EQ(process.st_uid, system_->user());
    ino_t announced = marker();
    EXPECT_NE(announced, 0u) << "browser protection started: announced";

    const auto status = engine("/api/session/status");
    EXPECT_EQ(status["status"], 200);
    EXPECT_EQ(status["body"].value("engine_available", false), true) << status.dump();
    EXPECT_EQ(status["body"].value("is_running", true), false) << status.dump();
    EXPECT_EQ(engine("/api/no/such/route")["body"], (Value{{"error", "unsupported_runtime_operation"}}));

    warmed();
    EXPECT_TRUE(markerRewritten(announced)) << "a warmed model announces the agent";
    announced = marker();

    const auto started = startSession();
    ASSERT_EQ(started["status"], 200) << started.dump();
    ASSERT_EQ(started["body"].value("status", ""), "success") << started.dump();
    EXPECT_TRUE(markerRewritten(announced)) << "the session's policy announces the agent";
    announced = marker();
    EXPECT_EQ(engine("/api/session/status")["body"].value("is_running", false), true);

    auto program = system_->startAsUser(system_->installedDemoApplication(), {});
    const auto ended = program.wait(10s);
    if (!ended) {
        program.signal(SIGKILL);
        program.wait();
    }
    ASSERT_TRUE(ended.has_value()) << "the program the session blocks kept running";
    EXPECT_EQ(ended->signal, SIGTERM);

    // The application stops the session through the daemon (asked again while the daemon is still
    // busy with the start, as the application's user would); the agent announces the end to the
    // browsers and ends itself in its next check.
    Value stopped;
    EXPECT_TRUE(waitFor([&] {
        stopped = engine("/api/session/stop");
        return stopped["body"].value("status", "") == "success";
    }, 10s, 250ms)) << stopped.dump();
    EXPECT_TRUE(markerRewritten(announced)) << "the session's end announces the agent";
    EXPECT_EQ(agentEnd(agent), "status=0");
}

// Only the user's own process running the application's signed code may prepare the agent: a process
// of another user (root here) and an unsigned program of the user are closed before any call.
TEST_F(RuntimeAgentTest, OnlyTheUsersSignedApplicationIsAccepted) {
    const pid_t agent = prepared();
    ASSERT_GT(agent, 0);
    const auto asRoot = callAgentPreparation(system_->layout(), system_->user(), "{}");
    EXPECT_FALSE(asRoot.contains("reply")) << asRoot.dump();
    auto unsigned_ = system_->startPeer(RUNTIME_UNSIGNED_PEER, "unsigned", system_->user());
    const auto asUnsigned = unsigned_->request({{"op", "engine"}, {"agent_only", true}, {"body", "{}"}});
    EXPECT_FALSE(asUnsigned.contains("reply")) << asUnsigned.dump();
    // The application itself, straight to the agent, is answered.
    const auto asApplication = app_->request({{"op", "engine"}, {"agent_only", true}, {"body", "{}"}});
    ASSERT_TRUE(asApplication.contains("reply")) << asApplication.dump();
    EXPECT_NE(Value::parse(asApplication.value("reply", ""), nullptr, false).value("payload", Value()).value("status", ""), "")
        << asApplication.dump();
    EXPECT_EQ(system_->agentProcesses(), std::vector<pid_t>{agent});
}

// SIGTERM: one last reconciliation with the daemon, then the orderly exit with status 0.
TEST_F(RuntimeAgentTest, SIGTERMEndsThePreparedAgentWithStatusZero) {
    const pid_t agent = prepared();
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, SIGTERM), 0);
    EXPECT_EQ(agentEnd(agent, 5s), "status=0");
}

// Started but never prepared, it ends itself once its 15 s window passed (moved on by the test build's
// uptime offset); prepared and idle, once its 180 s passed. Its control socket goes with it.
TEST_F(RuntimeAgentTest, AnAgentNobodyNeedsEndsItselfAfterItsWindow) {
    // The daemon's preparation alone starts the agent.
    auto link = app_->link(15s);
    ASSERT_EQ(link.hello().result(), "ok");
    ASSERT_EQ(link.prepareRuntime().result(), "ok");
    const pid_t unprepared = agentPid();
    ASSERT_GT(unprepared, 0);
    ASSERT_TRUE(waitFor([&] { return stdfs::exists(groupContainer() / "runtime-v1.sock"); }, 10s, 20ms));
    moveUptime(20s);
    EXPECT_EQ(agentEnd(unprepared), "status=0");
    EXPECT_FALSE(stdfs::exists(groupContainer() / "runtime-v1.sock"));
    link.close();

    moveUptime(0s);
    const pid_t idle = prepared();
    ASSERT_GT(idle, 0);
    ASSERT_NE(idle, unprepared);
    moveUptime(100s);
    EXPECT_FALSE(agentEnd(idle, 2500ms).has_value()) << "prepared: past 15 s it stays";
    moveUptime(200s);
    EXPECT_EQ(agentEnd(idle), "status=0");
}

} // namespace
} // namespace quenlith::testing::guardian
