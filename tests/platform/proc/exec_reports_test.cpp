#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "platform/proc/child_process.hpp"
#include "platform/proc/exec_reports.hpp"

namespace quenlith::platform::proc {
namespace {

using namespace std::chrono_literals;

// The pids the kernel reports to exec until `done` holds of them or `limit` passes.
template <typename Done>
std::set<pid_t> reportedUntil(ExecReports& reports, Done done, std::chrono::milliseconds limit = 20s) {
    std::set<pid_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{reports.descriptor(), POLLIN, 0};
        (void)::poll(&ready, 1, 100);
        (void)reports.read(1024, [&](pid_t pid) { seen.insert(pid); });
    }
    return seen;
}

TEST(ExecReports, AnExecIsReportedWithItsProcessAndAForkWithoutOneIsNot) {
    auto reports = ExecReports::listen();
    if (!reports) {
        GTEST_SKIP() << "the kernel's process events are not available here (errno " << reports.error() << ")";
    }
    const pid_t forked = ::fork();
    if (forked == 0) {
        ::_exit(0); // a fork that runs no program
    }
    ASSERT_GT(forked, 0);
    int status = 0;
    ::waitpid(forked, &status, 0);
    auto ran = spawnChild("/bin/true", {});
    ASSERT_TRUE(ran.has_value());
    const pid_t program = ran->pid();
    ran->wait();
    const auto seen = reportedUntil(*reports, [&](const std::set<pid_t>& s) { return s.contains(program); });
    EXPECT_TRUE(seen.contains(program));
    EXPECT_FALSE(seen.contains(forked)) << "only execs pass the socket's filter";
}

} // namespace
} // namespace quenlith::platform::proc
