// The kernel recomputes the boot time it reports in /proc/stat ("btime") whenever the wall clock is set.
// No start identity may move with it: the daemon binds the agent it activated by its start identity, so
// a moved identity would turn the genuine agent away. Shown with the real daemon, agent and supervisor
// inside namespaces of their own, whose /proc/stat is a copy the test rewrites between the runtime
// preparation and the agent's connection and begin.
#include <fstream>
#include <sstream>

#include "escape_fixture.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

std::string readFile(const stdfs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

long bootTimeIn(const std::string& stat) {
    std::istringstream in(stat);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("btime ")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// `stat` with its boot time moved by `seconds`.
std::string moved(const std::string& stat, long seconds) {
    std::istringstream in(stat);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("btime ")) {
            line = "btime " + std::to_string(std::stol(line.substr(6)) + seconds);
        }
        out << line << "\n";
    }
    return out.str();
}

TEST(BootTimeStep, TheDaemonsAgentStaysItsEngineWhenTheBootTimeMoves) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
    }
    std::optional<stdfs::path> copy;
    if (std::getenv(kInsideMarker) == nullptr) {
        copy = stdfs::temp_directory_path() / ("quenlith-proc-stat-" + std::to_string(::getpid()));
        std::ofstream(*copy) << readFile("/proc/stat");
    }
    const auto run = ownNamespaces(copy);
    if (copy) {
        stdfs::remove(*copy);
    }
    QUENLITH_ONLY_INSIDE_OWN_NAMESPACES(run);
    const char* file = std::getenv(kStatFileVariable);
    ASSERT_NE(file, nullptr);
    const stdfs::path statCopy(file);
    const long bootTime = bootTimeIn(readFile("/proc/stat"));
    ASSERT_NE(bootTime, 0);

    GuardianSystem system;
    system.startSupervisor();
    system.enrollUser();
    auto app = system.startPeer(system.programs().applicationPeer, "app", system.user());
    auto link = app->link(15s);
    ASSERT_EQ(link.hello().result(), "ok");
    ASSERT_EQ(link.prepareRuntime().result(), "ok");
    auto agent = system.agent();

    // The wall clock was set an hour ahead: the kernel's boot time moves with it.
    const std::string later = moved(readFile(statCopy), 3600);
    std::ofstream(statCopy, std::ios::trunc) << later; // the same file, bound over /proc/stat
    ASSERT_EQ(bootTimeIn(readFile("/proc/stat")), bootTime + 3600);

    // A connection the agent opens now is still the engine's, and its begin arms the session.
    auto engine = agent->connect(10s);
    ASSERT_TRUE(engine.has_value()) << engine.error().message << "\n" << system.supervisorLog();
    ASSERT_EQ(engine->hello().result(), "ok");
    Messages::SessionPlan plan;
    plan.listedExecutables = {system.installedDemoApplication()};
    const auto begun = engine->begin(Messages::begin(plan));
    EXPECT_EQ(begun.result(), "ok");
    // And the session enforces.
    const auto end = runAsUser(system, {"directly", std::nullopt}, system.installedDemoApplication(), {}, 15s);
    EXPECT_TRUE(endedBy(end, SIGTERM)) << describe(end);
}

} // namespace
} // namespace quenlith::testing::guardian::escapes
