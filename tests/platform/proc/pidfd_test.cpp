#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/proc/pidfd.hpp"

namespace p = quenlith::platform::proc;

// A pidfd names one process: after that process is reaped its pidfd answers ESRCH, so a signal meant
// for it can never reach a process that took its pid meanwhile.
TEST(Pidfd, SignalsItsOwnProcessAndNoLaterOne) {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    auto pidfd = p::openPidfd(child);
    ASSERT_TRUE(pidfd) << pidfd.error();
    EXPECT_NE(fcntl(pidfd->get(), F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(p::signalPidfd(pidfd->get(), SIGKILL), 0);
    pollfd ended{.fd = pidfd->get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&ended, 1, 10'000), 1) << "the pidfd reports the end";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_EQ(p::signalPidfd(pidfd->get(), 0), ESRCH) << "reaped: nothing answers to it any more";
}

TEST(Pidfd, RefusesWhatNamesNoSingleProcess) {
    for (const pid_t pid : {0, -1}) {
        const auto opened = p::openPidfd(pid);
        ASSERT_FALSE(opened) << pid << ": never a process group";
        EXPECT_EQ(opened.error(), EINVAL) << pid;
    }
    EXPECT_EQ(p::signalPidfd(-1, 0), EBADF);
    auto self = p::openPidfd(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(p::signalPidfd(self->get(), 0), 0);
}
