// What keeps end-to-end tests apart on a busy machine: each Guardian system runs its session as a user
// of its own, and a program ended by a signal from outside its system says so.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "guardian_system.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace proc = platform::proc;
using namespace std::chrono_literals;

TEST(TestIsolation, EachSystemHasAUserOfItsOwnThatGoesWithIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "test users are made by root";
    }
    uid_t first = 0;
    {
        GuardianSystem one;
        GuardianSystem two;
        first = one.user();
        EXPECT_NE(one.user(), two.user());
        for (const auto* system : {&one, &two}) {
            const auto* account = ::getpwuid(system->user());
            ASSERT_NE(account, nullptr);
            EXPECT_GE(system->user(), 1000u) << "a normal user, as a desktop user is";
        }
        // A program of the user keeps running until the system goes, and goes with its account.
        auto program = one.startAsUser(one.installedDemoApplication(), {});
        EXPECT_FALSE(program.wait(200ms).has_value());
    }
    EXPECT_EQ(::getpwuid(first), nullptr) << "the account is removed with its system";
}

TEST(TestIsolation, ASignalFromOutsideTheSystemIsNamedWithTheSendersRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "test users are made by root";
    }
    GuardianSystem system; // no supervisor: nothing of its own signals the program
    auto program = system.startAsUser(system.installedDemoApplication(), {});
    ASSERT_FALSE(program.wait(300ms).has_value());
    EXPECT_TRUE(system.foreignSignals().empty());

    // Another root's process (as another test's daemon would be) ends it, and stays a moment.
    proc::ChildOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUENLITH_ROOT=/tmp/another-test-root"};
    auto sender = proc::spawnChild("/bin/sh", {"-c", "kill -TERM \"$0\"; sleep 5", std::to_string(program.pid())},
                                   options);
    ASSERT_TRUE(sender.has_value());
    const auto end = program.wait(10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->signal, SIGTERM);
    const auto foreign = system.foreignSignals();
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_NE(foreign[0].find("pid=" + std::to_string(program.pid()) + " signal=15"), std::string::npos) << foreign[0];
    EXPECT_NE(foreign[0].find("/tmp/another-test-root"), std::string::npos) << foreign[0];
    sender->signal(SIGKILL);
    sender->wait();
}

} // namespace
} // namespace quenlith::testing::guardian
