// The user's own launchctl may load and start the installed agent definition in the user's domain: the
// service manager then runs the genuine signed agent. It must not be the engine (it could arm a session
// that no runtime preparation asked for); the agent the daemon activates from the same definition is.
#include "escape_fixture.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

class OwnAgentTest : public SessionTest {
protected:
    // launchctl run as the test user, from a copy in the root (the build folder may be closed to it).
    int userLaunchctl(const std::vector<std::string>& arguments) {
        const auto copy = system().root() / "programs/launchctl-of-the-user";
        if (!stdfs::exists(copy)) {
            installRootOwned(system(), system().programs().toolDirectory / "launchctl", copy);
        }
        proc::ChildOptions options;
        options.environment = system().environment();
        options.identity = proc::ChildIdentity{system().user(), static_cast<gid_t>(system().user()), {}};
        options.timeLimit = 30s;
        return proc::runChild(copy, arguments, options).terminationStatus();
    }
};

TEST_F(OwnAgentTest, AnAgentTheUserStartedIsNoEngineTheOneTheDaemonActivatedIs) {
    const std::string domain = "gui/" + std::to_string(system().user());
    const auto definition =
        system().installedAgentBundle() / "Contents/Library/LaunchAgents/com.quenlith.runtime.plist";
    ASSERT_EQ(userLaunchctl({"bootstrap", domain, definition.string()}), 0);
    ASSERT_EQ(userLaunchctl({"kickstart", domain + "/com.quenlith.runtime"}), 0);
    std::vector<pid_t> running;
    ASSERT_TRUE(eventually([&] { return (running = system().agentProcesses()).size() == 1; }, 15s, 50ms));
    const pid_t own = running.front();

    // It runs, signed, as the service manager's instance of the job; its daemon connection is refused,
    // so it cannot begin a session with no preparation.
    const std::size_t before = refusals("code");
    const auto refused = system().agent()->request({{"op", "begin"}, {"listed", {system().installedDemoApplication().string()}}});
    EXPECT_FALSE(refused.contains("value")) << refused.dump();
    EXPECT_GT(refusals("code"), before) << system_->supervisorLog();
    EXPECT_EQ(link().status().phase(), "idle");

    // The daemon's own activation of the same definition starts the job anew: the agent it saw start is
    // the engine, and begins the session.
    const auto begun = armSession(demoPlan());
    EXPECT_EQ(begun.result(), "ok");
    running = system().agentProcesses();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_NE(running.front(), own) << "the user's instance was kept";
    EXPECT_EQ(link().status().phase(), "active");
}

} // namespace
} // namespace quenlith::testing::guardian::escapes
