#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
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
    EXPECT_FALSE(seen.contains(forked)) << "a fork is no exec";
}

// A process's fork (with its parent) and exit are reported; its threads' are not: the kernel's filter
// keeps a program's threads from costing the socket anything.
TEST(ExecReports, AForkAndAnExitAreReportedAndAThreadIsNot) {
    using Report = ExecReports::Report;
    auto reports = ExecReports::listen();
    if (!reports) {
        GTEST_SKIP() << "the kernel's process events are not available here (errno " << reports.error() << ")";
    }
    pid_t thread = 0;
    std::thread([&thread] { thread = ::gettid(); }).join();
    const pid_t forked = ::fork();
    if (forked == 0) {
        ::_exit(0);
    }
    ASSERT_GT(forked, 0);
    int status = 0;
    ::waitpid(forked, &status, 0);
    std::vector<Report> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto has = [&](const Report& report) { return std::find(seen.begin(), seen.end(), report) != seen.end(); };
    while (!has({Report::Kind::exit, forked, 0}) && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{reports->descriptor(), POLLIN, 0};
        (void)::poll(&ready, 1, 100);
        (void)reports->readEach(1024, [&](const Report& report) { seen.push_back(report); });
    }
    EXPECT_TRUE(has({Report::Kind::fork, forked, ::getpid()}));
    EXPECT_TRUE(has({Report::Kind::exit, forked, 0}));
    for (const auto& report : seen) {
        EXPECT_NE(report.pid, thread) << "a thread's start or end";
    }
}

} // namespace
} // namespace quenlith::platform::proc
