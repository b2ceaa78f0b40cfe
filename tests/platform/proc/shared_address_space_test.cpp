/*
 * Checks shareAddressSpace against one child cloned with CLONE_VM, which shares this process's
 * memory, and one plain fork, which has its own copy.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/proc/shared_address_space.hpp"

namespace quenlith::platform::proc {
namespace {

alignas(64) char helperStack[64 * 1024];
volatile int helperGo = 0;

int waitUntilTold(void*) {
    while (helperGo == 0) {
        ::usleep(1000);
    }
    return 0;
}

TEST(SharedAddressSpace, OnlyAProcessClonedWithTheAddressSpaceSharesIt) {
    helperGo = 0;
    // clone takes the top of the stack, which grows downwards; SIGCHLD lets a plain waitpid reap
    // the helper.
    const pid_t shared = ::clone(waitUntilTold, helperStack + sizeof helperStack, CLONE_VM | SIGCHLD, nullptr);
    ASSERT_GT(shared, 0);
    const pid_t forked = ::fork();
    if (forked == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(forked, 0);
    // value_or supplies the wrong answer, so an empty result fails too.
    EXPECT_TRUE(shareAddressSpace(::getpid(), shared).value_or(false));
    EXPECT_TRUE(shareAddressSpace(shared, ::getpid()).value_or(false));
    EXPECT_FALSE(shareAddressSpace(::getpid(), forked).value_or(true));
    // The helper sees this write because it shares the variable; without it the first waitpid
    // would never return.
    helperGo = 1;
    ::kill(forked, SIGKILL);
    int status = 0;
    ::waitpid(shared, &status, 0);
    ::waitpid(forked, &status, 0);
    // Both reaped: nothing left to compare.
    EXPECT_FALSE(shareAddressSpace(::getpid(), forked).has_value());
    EXPECT_FALSE(shareAddressSpace(0, ::getpid()).has_value());
}

} // namespace
} // namespace quenlith::platform::proc
