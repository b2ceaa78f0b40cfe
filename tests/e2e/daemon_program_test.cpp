// The daemon program's two personalities, run directly under a temporary root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "guardian_system.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace proc = platform::proc;

TEST(DaemonProgram, TheLifecycleOptionWithOneActionRunsOnlyTheLifecycleClient) {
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
    };
    const Case cases[] = {
        // An action runs the lifecycle client, which finds no package declaration beside the daemon.
        {"an action", {"--package-lifecycle-client", "reconcile-and-prepare"}, 70},
        // Actions the daemon's build does not take.
        {"an unknown action", {"--package-lifecycle-client", "dance"}, 64},
        {"a legacy action", {"--package-lifecycle-client", "probe-product-maintenance"}, 64},
        // Anything else runs the daemon, which finds nothing to do and ends when idle.
        {"the option alone", {"--package-lifecycle-client"}, 0},
        {"two actions", {"--package-lifecycle-client", "a", "b"}, 0},
        {"no arguments", {}, 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(socket);
        proc::ChildOptions options;
        options.environment = system.environment();
        options.timeLimit = std::chrono::seconds(20);
        const auto result = proc::runChild(daemon, c.arguments, options);
        ASSERT_TRUE(result.exit.has_value()) << c.name;
        EXPECT_TRUE(result.exit->exited) << c.name;
        EXPECT_EQ(result.exit->status, c.status) << c.name;
        // A daemon that listened on a socket of its own (none handed over) removed it when it ended.
        EXPECT_FALSE(std::filesystem::exists(socket)) << c.name;
    }
}

} // namespace
} // namespace quenlith::testing::guardian
