/*
 * Checks process stat reading and the start identity built on it, first on the test process itself
 * and then on a child that goes from zombie to reaped.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"

namespace p = quenlith::platform::proc;

TEST(Proc, OwnStatAndStartIdentity) {
    const auto stat = p::readProcessStat(getpid());
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->parentPid, getppid());
    EXPECT_EQ(stat->effectiveUID, geteuid());
    EXPECT_FALSE(stat->isZombie());
    const auto id = p::startIdentity(getpid());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(p::startIdentity(getpid()), id); // stable
    // The start on the boot clock in microseconds, plus one: never 0, never after now.
    EXPECT_EQ(*id, static_cast<std::int64_t>(stat->startTicks) * (1'000'000 / sysconf(_SC_CLK_TCK)) + 1);
    EXPECT_LE(*id, p::bootClockMicroseconds() + 1);
    EXPECT_EQ(p::startIdentityFromTicks(0), 1);
    EXPECT_EQ(p::readStartTicks(getpid()), stat->startTicks);
}

TEST(Proc, ZombieAndGone) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    ASSERT_GT(child, 0);
    std::optional<p::ProcessStat> stat;
    // The child exits at its own pace, so its stat is polled up to 200 times, 5 ms apart, for
    // about a second. It is not reaped meanwhile, which keeps the entry readable.
    for (int i = 0; i < 200; ++i) {
        stat = p::readProcessStat(child);
        if (stat && stat->isZombie()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(stat.has_value());
    EXPECT_TRUE(stat->isZombie());
    // Equality is allowed because parent and child can start within the same clock tick.
    EXPECT_GE(p::startIdentity(child).value_or(0), p::startIdentity(getpid()).value_or(0));
    waitpid(child, nullptr, 0);
    // Reaping removes the entry, so stat and identity both become empty.
    EXPECT_FALSE(p::readProcessStat(child).has_value());
    EXPECT_FALSE(p::startIdentity(child).has_value());
    EXPECT_FALSE(p::readProcessStat(0).has_value());
}
