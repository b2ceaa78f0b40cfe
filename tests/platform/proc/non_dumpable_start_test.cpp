#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/proc/child_process.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

namespace {

// How a program that makes itself non-dumpable from its start ended when a tracer held it from its
// exec on (PTRACE_TRACEME, then let go on with every stop): its exit status, or -1.
int exitUnderTracer(const char* program) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execl(program, program, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0) {
        return -1;
    }
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, 0) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            return -1;
        }
        const int pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
    }
}

// Started plainly, the program runs not dumpable; started under a tracer, which stays attached to it
// after it has made itself non-dumpable and could write into it at any time, it ends before its own
// code runs.
TEST(NonDumpableStart, AProgramStartedUnderATracerEndsAtOnce) {
    const auto plain = quenlith::platform::proc::runChild(NON_DUMPABLE_PROBE, {},
                                                          {.output = quenlith::platform::proc::ChildOutput::captureStandardOutput});
    ASSERT_TRUE(plain.exit.has_value());
    EXPECT_EQ(plain.terminationStatus(), 0);
    EXPECT_EQ(plain.output, "dumpable=0\n");
    EXPECT_EQ(exitUnderTracer(NON_DUMPABLE_PROBE), 70);
}

// A program its user runs ends at once when exec left it dumpable, that is when it was started as a
// user from a file that user may read; from an execute-only file of root's it runs, not dumpable from
// its first instruction on. Its first check comes before any other: a readable copy ends with the line
// that says why, and nothing of its own runs. Root, whom no user can reach, runs either.
TEST(NonDumpableStart, AProgramAUserRunsStartsOnlyFromAnExecuteOnlyFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the copies are root's and the program is started as a test user";
    }
    namespace stdfs = std::filesystem;
    namespace proc = quenlith::platform::proc;
    const quenlith::testing::TestUser user;
    quenlith::testing::TempRoot folder;
    stdfs::permissions(folder.path(), stdfs::perms(0755));
    const struct {
        const char* name;
        unsigned mode;
        bool asUser;
        int status;
        std::string output;
    } cases[] = {
        {"execute-only, as a user", 0711, true, 0, "dumpable=0\n"},
        {"readable, as a user", 0755, true, 70, ""},
        {"readable by root's group only, as a user outside it", 0751, true, 0, "dumpable=0\n"},
        {"readable, as root", 0755, false, 0, "dumpable=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copy = folder.path() / (std::string("probe-") + std::to_string(c.mode));
        if (!stdfs::exists(copy)) {
            stdfs::copy_file(NON_DUMPABLE_FROM_EXEC_PROBE, copy);
        }
        stdfs::permissions(copy, stdfs::perms(c.mode));
        proc::ChildOptions options;
        options.output = proc::ChildOutput::captureStandardOutput;
        if (c.asUser) {
            options.identity = proc::ChildIdentity{user.uid(), user.gid(), {}};
        }
        const auto ran = proc::runChild(copy, {}, options);
        ASSERT_TRUE(ran.exit.has_value());
        EXPECT_EQ(ran.terminationStatus(), c.status);
        EXPECT_EQ(ran.output, c.output);
    }
}

} // namespace
