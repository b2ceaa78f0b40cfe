#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/proc/pidfd.hpp"

namespace p = quenlith::platform::proc;

namespace {

// A child that waits until it is signalled.
pid_t pausedChild() {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    return child;
}

} // namespace

// A pidfd names one process: after that process is reaped its pidfd answers ESRCH, so a signal meant
// for it can never reach a process that took its pid meanwhile.
TEST(Pidfd, SignalsItsOwnProcessAndNoLaterOne) {
    const pid_t child = pausedChild();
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

// A wait on a pidfd ends when its process does, however long the limit, and says so; while the
// process lives it ends at the limit and says it did not end.
TEST(Pidfd, AWaitEndsWithTheProcessOrAtItsLimit) {
    const pid_t child = pausedChild();
    ASSERT_GT(child, 0);
    auto pidfd = p::openPidfd(child);
    ASSERT_TRUE(pidfd) << pidfd.error();

    EXPECT_FALSE(p::waitForPidfdEnd(pidfd->get(), std::chrono::milliseconds(0))) << "alive: no wait";
    EXPECT_FALSE(p::waitForPidfdEnd(pidfd->get(), std::chrono::milliseconds(50))) << "alive at the limit";

    // Woken from another thread's kill: an end seen by looking again would come late, never not at all,
    // so the limit is far beyond any wait this needs.
    std::thread killer([pid = child] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(pid, SIGKILL);
    });
    EXPECT_TRUE(p::waitForPidfdEnd(pidfd->get(), std::chrono::minutes(10)));
    killer.join();
    EXPECT_TRUE(p::waitForPidfdEnd(pidfd->get(), std::chrono::milliseconds(0))) << "a zombie has ended";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(p::waitForPidfdEnd(pidfd->get(), std::chrono::milliseconds(0))) << "reaped, still ended";

    EXPECT_FALSE(p::waitForPidfdEnd(-1, std::chrono::milliseconds(0))) << "no descriptor: nothing ended";
}
