#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/proc/executable_mapping_reports.hpp"

namespace quenlith::platform::proc {
namespace {

using namespace std::chrono_literals;

// A forked child that runs `body` (its exit status) and is waited for; its pid.
pid_t ranInChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return child;
}

// The pids reported to map code until `pid` is among them or `limit` passes.
std::set<pid_t> reportedUntilSeen(ExecutableMappingReports& reports, pid_t pid, std::chrono::milliseconds limit = 20s) {
    std::set<pid_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!seen.contains(pid) && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> ready;
        for (const int descriptor : reports.descriptors()) {
            ready.push_back({descriptor, POLLIN, 0});
        }
        (void)::poll(ready.data(), ready.size(), 100);
        (void)reports.read(4096, [&](const auto& mapped) { seen.insert(mapped.pid); });
    }
    return seen;
}

// Maps the start of a program that exists everywhere with `protection`, then adds `added` with
// mprotect when it is not 0.
int mapProgram(int protection, int added) {
    const int fd = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
    void* at = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, protection, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
        return 1;
    }
    return added != 0 && ::mprotect(at, 4096, protection | added) != 0 ? 1 : 0;
}

TEST(ExecutableMappingReports, EachWayOfMappingCodeIsReportedWithItsProcessAndDataIsNot) {
    auto reports = ExecutableMappingReports::open();
    if (!reports) {
        GTEST_SKIP() << "perf events are not available here (errno " << reports.error() << ")";
    }
    struct Case {
        const char* how;
        std::function<int()> body;
        bool reported;
    };
    const Case cases[] = {
        {"a file mapped readable", [] { return mapProgram(PROT_READ, 0); }, false},
        {"a file mapped readable and executable", [] { return mapProgram(PROT_READ | PROT_EXEC, 0); }, true},
        {"a file mapped readable, then made executable", [] { return mapProgram(PROT_READ, PROT_EXEC); }, true},
        {"an anonymous executable reservation",
         [] {
             return ::mmap(nullptr, 1 << 20, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
                            MAP_FAILED
                        ? 1
                        : 0;
         },
         true},
    };
    std::set<pid_t> quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const pid_t child = ranInChild(c.body);
        if (!c.reported) {
            quiet.insert(child);
            continue;
        }
        const auto seen = reportedUntilSeen(*reports, child);
        EXPECT_TRUE(seen.contains(child));
        for (const pid_t other : quiet) {
            EXPECT_FALSE(seen.contains(other)) << "a mapping that cannot run is not reported";
        }
    }
}

// A helper that maps code and ends at once, before anyone could read /proc, is named with the process
// that started it.
TEST(ExecutableMappingReports, AMappingNamesTheProcessThatStartedItsProcess) {
    auto reports = ExecutableMappingReports::open();
    if (!reports) {
        GTEST_SKIP() << "perf events are not available here (errno " << reports.error() << ")";
    }
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t starter = ranInChild([&] {
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::_exit(mapProgram(PROT_READ | PROT_EXEC, 0));
        }
        int status = 0;
        ::waitpid(helper, &status, 0);
        return ::write(pipe[1], &helper, sizeof helper) == sizeof helper && WIFEXITED(status) && WEXITSTATUS(status) == 0
                   ? 0
                   : 1;
    });
    pid_t helper = 0;
    ASSERT_EQ(::read(pipe[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
    ::close(pipe[0]);
    ::close(pipe[1]);
    std::optional<ExecutableMappingReports::Mapping> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> ready;
        for (const int descriptor : reports->descriptors()) {
            ready.push_back({descriptor, POLLIN, 0});
        }
        (void)::poll(ready.data(), ready.size(), 100);
        (void)reports->read(4096, [&](const auto& mapping) {
            if (mapping.pid == helper) {
                seen = mapping;
            }
        });
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->parent, starter);
}

TEST(ExecutableMappingReports, AReadStopsAtItsLimitAndAFullRingSaysItDroppedRecords) {
    auto reports = ExecutableMappingReports::open(1);
    if (!reports) {
        GTEST_SKIP() << "perf events are not available here (errno " << reports.error() << ")";
    }
    // Far more records than one page holds, none read meanwhile.
    const pid_t child = ranInChild([] {
        for (int i = 0; i < 2000; ++i) {
            if (mapProgram(PROT_READ | PROT_EXEC, 0) != 0) {
                return 1;
            }
        }
        return 0;
    });
    ASSERT_GT(child, 0);
    const auto first = reports->read(1, [](const auto&) {});
    EXPECT_EQ(first.records, 1U);
    EXPECT_TRUE(first.more);
    bool lost = first.lost;
    for (int round = 0; round < 100; ++round) {
        const auto read = reports->read(4096, [](const auto&) {});
        lost = lost || read.lost;
        if (!read.more) {
            break;
        }
    }
    EXPECT_TRUE(lost);
    // The rings go on: what is mapped afterwards is reported.
    const pid_t after = ranInChild([] { return mapProgram(PROT_READ | PROT_EXEC, 0); });
    EXPECT_TRUE(reportedUntilSeen(*reports, after).contains(after));
}

TEST(ExecutableMappingReports, ARingSizeThatIsNotAPowerOfTwoIsRefused) {
    for (const std::size_t pages : {0U, 3U, 12U}) {
        const auto reports = ExecutableMappingReports::open(pages);
        ASSERT_FALSE(reports.has_value()) << pages;
        EXPECT_EQ(reports.error(), EINVAL) << pages;
    }
}

// Without the privilege the kernel refuses a system-wide event, and says so with an errno the caller
// can tell apart from a kernel without perf.
TEST(ExecutableMappingReports, AnUnprivilegedProcessIsRefused) {
    std::ifstream paranoid("/proc/sys/kernel/perf_event_paranoid");
    int level = 2;
    if (!(paranoid >> level) || level < 1 || ::geteuid() != 0) {
        GTEST_SKIP() << "needs root, and a kernel that keeps system-wide events to the privileged";
    }
    if (!ExecutableMappingReports::open()) {
        GTEST_SKIP() << "perf events are not available here";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t kNobodyHere = 61'234'567;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyHere, kNobodyHere, kNobodyHere) != 0 ||
            ::setresuid(kNobodyHere, kNobodyHere, kNobodyHere) != 0) {
            ::_exit(100);
        }
        const auto reports = ExecutableMappingReports::open();
        ::_exit(reports ? 0 : (reports.error() == EACCES || reports.error() == EPERM ? 1 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
} // namespace quenlith::platform::proc
