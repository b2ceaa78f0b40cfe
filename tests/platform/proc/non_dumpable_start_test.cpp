#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/proc/child_process.hpp"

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

} // namespace
