// Connections that say nothing cost the daemon no thread: through the real socket of a daemon started on
// demand, a user holds as many silent connections as it may and tries many more, and the daemon's
// threads stay within its dispatcher's pools while the controller is still answered.
#include <fstream>
#include <string>

#include "e2e_fixture.hpp"

namespace quenlith::testing::guardian {
namespace {

// The "Threads:" line of a process's status; 0 when it cannot be read.
int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return 0;
}

// The global pool's cap (SystemDispatcher::Options::maximumWorkers): whatever the connections, the
// daemon never needs more threads than its idle ones and a full pool.
constexpr int kPoolCap = 64;

TEST_F(EnrolledGuardianTest, TwoHundredSilentConnectionsKeepTheDaemonsThreadsWithinItsPools) {
    auto app = startApplication();
    auto controller = greeted(app); // starts the daemon
    const pid_t daemon = system().daemonPid();
    ASSERT_GT(daemon, 0);
    const int idle = threadsOf(daemon);
    ASSERT_GT(idle, 0);

    // Greeted and then silent: no hello, no call. The daemon keeps what the user may hold and refuses
    // the rest at once.
    std::vector<DaemonLink> silent;
    int peak = idle;
    for (int i = 0; i < 200; ++i) {
        if (auto link = app->connect(2s)) {
            silent.push_back(std::move(*link));
        }
        peak = std::max(peak, threadsOf(daemon));
    }
    ASSERT_GE(silent.size(), 60u) << "the controller may hold 64 connections";

    peak = std::max(peak, threadsOf(daemon));
    RecordProperty("idle_threads", idle);
    RecordProperty("peak_threads", peak);
    RecordProperty("silent_connections", static_cast<int>(silent.size()));
    EXPECT_LE(peak, idle + kPoolCap) << "idle " << idle << ", with " << silent.size() << " silent connections";
    // Each silent connection used to keep two threads of its own.
    EXPECT_LT(peak, idle + 2 * static_cast<int>(silent.size()));

    // The controller is answered as usual (its link's own deadline) while they all stay open.
    EXPECT_EQ(controller.status().result(), "ok");
    EXPECT_EQ(system().daemonPid(), daemon) << "the daemon restarted during the test";
}

} // namespace
} // namespace quenlith::testing::guardian
