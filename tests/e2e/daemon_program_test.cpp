// The daemon program's two personalities, run directly under a temporary root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "guardian_system.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace proc = platform::proc;

TEST(DaemonProgram, TheLifecycleOptionRunsOnlyTheLifecycleClientAndNeverASecondDaemon) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the Guardian daemon runs as root; this test needs root";
    }
    GuardianSystem system; // installed, no supervisor
    const auto daemon = system.layout().resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd");
    const auto socket = system.layout().serviceSocket("com.quenlith.policyd");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        bool daemon; // the daemon ran (and logged its start)
    };
    const Case cases[] = {
        // An action runs the lifecycle client, which finds no package declaration beside the daemon.
        {"an action", {"--package-lifecycle-client", "reconcile-and-prepare"}, 70, false},
        // Actions the daemon's build does not take.
        {"an unknown action", {"--package-lifecycle-client", "dance"}, 64, false},
        {"a legacy action", {"--package-lifecycle-client", "probe-product-maintenance"}, 64, false},
        // The option without its one action is refused like the other lifecycle entries refuse it.
        {"the option alone", {"--package-lifecycle-client"}, 64, false},
        {"two actions", {"--package-lifecycle-client", "reconcile-and-prepare", "apply-and-commit-current"}, 64, false},
        // Without the option the daemon runs, finds nothing to do and ends when idle.
        {"no arguments", {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(socket);
        proc::ChildOptions options;
        options.environment = system.environment();
        options.output = proc::ChildOutput::capture;
        options.outputLimit = 1 << 20;
        options.timeLimit = std::chrono::seconds(20);
        const auto result = proc::runChild(daemon, c.arguments, options);
        ASSERT_TRUE(result.exit.has_value());
        EXPECT_TRUE(result.exit->exited);
        EXPECT_EQ(result.exit->status, c.status) << result.output;
        EXPECT_EQ(result.output.find("event=start") != std::string::npos, c.daemon) << result.output;
        // A daemon that listened on a socket of its own (none handed over) removed it when it ended.
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
}

} // namespace
} // namespace quenlith::testing::guardian
