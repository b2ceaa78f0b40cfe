#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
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

// A process's fork (with its parent) and exit are reported, each with the kernel's time of it and the
// exit with its status; its threads' are not: the kernel's filter keeps a program's threads from costing
// the socket anything.
TEST(ExecReports, AForkAndAnExitAreReportedAndAThreadIsNot) {
    using Report = ExecReports::Report;
    auto reports = ExecReports::listen();
    if (!reports) {
        GTEST_SKIP() << "the kernel's process events are not available here (errno " << reports.error() << ")";
    }
    pid_t thread = 0;
    std::thread([&thread] { thread = ::gettid(); }).join();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto before = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
    const pid_t forked = ::fork();
    if (forked == 0) {
        ::_exit(3);
    }
    ASSERT_GT(forked, 0);
    int status = 0;
    ::waitpid(forked, &status, 0);
    std::vector<Report> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto find = [&](Report::Kind kind, pid_t pid) {
        return std::find_if(seen.begin(), seen.end(), [&](const Report& r) { return r.kind == kind && r.pid == pid; });
    };
    while (find(Report::Kind::exit, forked) == seen.end() && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{reports->descriptor(), POLLIN, 0};
        (void)::poll(&ready, 1, 100);
        (void)reports->readEach(1024, [&](const Report& report) { seen.push_back(report); });
    }
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto after = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
    const auto fork = find(Report::Kind::fork, forked);
    const auto exit = find(Report::Kind::exit, forked);
    ASSERT_NE(fork, seen.end());
    ASSERT_NE(exit, seen.end());
    EXPECT_EQ(fork->parent, ::getpid());
    EXPECT_EQ(exit->parent, 0);
    EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 3) << exit->status;
    EXPECT_LE(before, fork->nanoseconds);
    EXPECT_LE(fork->nanoseconds, exit->nanoseconds);
    EXPECT_LE(exit->nanoseconds, after);
    for (const auto& report : seen) {
        EXPECT_NE(report.pid, thread) << "a thread's start or end";
    }
}

// The kernel names processes by their pids in the first pid namespace: a listener in another one, whose
// pids name other processes or none, is refused rather than handed reports it would misread.
TEST(ExecReports, AListenerInAnotherPidNamespaceIsRefused) {
    const pid_t outer = ::fork();
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0) {
            ::_exit(77);
        }
        const pid_t inner = ::fork();
        if (inner == 0) {
            const auto reports = ExecReports::listen();
            ::_exit(!reports && reports.error() == EXDEV ? 0 : 1);
        }
        int status = 0;
        ::waitpid(inner, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    ASSERT_GT(outer, 0);
    int status = 0;
    ::waitpid(outer, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no pid namespace of a test's own here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "listening from another pid namespace";
}

} // namespace
} // namespace quenlith::platform::proc
