// The application's engine client against the real daemon under the supervisor, with no runtime agent
// running: "/api/session/stop" is answered through the daemon alone.
#include <signal.h>

#include <algorithm>

#include "e2e_fixture.hpp"

namespace quenlith::testing::guardian {
namespace {

using platform::json::Value;

class EngineClientStopTest : public SessionTest {
protected:
    // The answer of the application's engine client to "/api/session/stop".
    Value stop() {
        return app_->request(Value{{"op", "engine"}, {"path", "/api/session/stop"}, {"body", "{}"}});
    }
    // Ends the agents that run now and waits until they are gone. Only those: the daemon starts a new
    // agent for a running session on its own, maybe before a look could see none running.
    void killAgents() {
        const auto killed = system().agentProcesses();
        for (const pid_t pid : killed) {
            ::kill(pid, SIGKILL);
        }
        ASSERT_TRUE(eventually([&] {
            const auto running = system().agentProcesses();
            return std::none_of(killed.begin(), killed.end(), [&](pid_t pid) {
                return std::find(running.begin(), running.end(), pid) != running.end();
            });
        }, 15s, 50ms));
    }
};

TEST_F(EngineClientStopTest, NothingRunningIsAStoppedSession) {
    DaemonKeeper keeper(app_);
    ASSERT_TRUE(system().agentProcesses().empty());
    const auto answer = stop();
    EXPECT_EQ(answer.value("status", 0), 200) << answer.dump();
    EXPECT_EQ(Value::parse(answer.value("body", "")), (Value{{"status", "success"}}));
    EXPECT_TRUE(system().agentProcesses().empty());
}

TEST_F(EngineClientStopTest, ARunningSessionWhoseAgentIsGoneIsStoppedThroughTheDaemon) {
    DaemonKeeper keeper(app_);
    const auto armed = armSession(demoPlan());
    ASSERT_EQ(armed.result(), "ok");
    ASSERT_TRUE(armed.sessionID().has_value());
    killAgents();
    ASSERT_EQ(link().status().phase(), "active");

    // The daemon restarts the agent of a running session on its own; a stop that meets the new agent
    // before it is ready is answered "try again", as a user would.
    Value answer;
    ASSERT_TRUE(eventually([&] {
        answer = stop();
        return answer.value("status", 0) != 503;
    }, 30s, 500ms)) << answer.dump();
    EXPECT_EQ(answer.value("status", 0), 200) << answer.dump();
    EXPECT_EQ(Value::parse(answer.value("body", "")), (Value{{"status", "success"}}));
    // The session ended as a normal stop: its receipt waits for the application.
    std::optional<policy::PolicyCompletionReceiptV1> receipt;
    ASSERT_TRUE(eventually([&] {
        receipt = link().surviving([](DaemonLink& l) { return l.fetchReceipt(); });
        return receipt.has_value();
    }, 30s, 250ms));
    EXPECT_EQ(receipt->sessionID(), *armed.sessionID());
    EXPECT_EQ(receipt->reason(), "normal_stop");
}

} // namespace
} // namespace quenlith::testing::guardian
