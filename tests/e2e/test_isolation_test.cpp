// What keeps end-to-end tests apart on a busy machine: each Guardian system runs its session as a user
// of its own, and a program ended by a signal from outside its system says so.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_fixture.hpp"
#include "guardian_system.hpp"
#include "platform/proc/child_process.hpp"
#include "support/private_pid_namespace.hpp"
#include "support/process_image.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace proc = platform::proc;
using namespace std::chrono_literals;

// Whether a signal waits to be handled by process `pid` (or by one of its threads).
bool signalsPending(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
            line.find_first_not_of("0\t ", 7) != std::string::npos) {
            return true;
        }
    }
    return false;
}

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

// A test's Guardian judges the users its test made and nobody else; the product as installed has no
// such scope, and its session ends a blocked program whoever runs it. A daemon without a scope would
// judge the programs of every test on the machine: it runs in a pid namespace of its own, where the
// processes of this test are all it can see.
TEST(TestIsolation, ATestsGuardianJudgesItsOwnUsersAndTheInstalledProductEveryUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "test users are made by root";
    }
    const int status = runInPrivatePidNamespace([]() -> int {
        const auto say = [](int code, const std::string& what) {
            std::fprintf(stderr, "scene: %s\n", what.c_str());
            return code;
        };
        try {
            GuardianSystem system;
            const TestUser stranger;
            system.startSupervisor();
            system.enrollUser();
            auto application = system.startPeer(system.programs().applicationPeer, "app", system.user());
            auto link = application->link(15s);
            if (link.hello().result() != "ok") {
                return say(10, "the daemon refused the application");
            }
            Messages::SessionPlan plan;
            plan.listedExecutables = {system.installedDemoApplication()};
            std::shared_ptr<RemotePeer> agent;
            if (const auto begun = armThroughAgent(system, link, plan, &agent); begun.result() != "ok") {
                return say(11, "the session did not begin: " + begun.result());
            }
            // The stranger's program runs first, then the user's twice: the scan that ends the user's
            // first program sees the stranger's too, and the second one's end comes after every signal
            // that scan's pass sent.
            proc::ChildOptions options;
            options.environment = system.environment();
            options.workingDirectory = "/";
            options.identity = proc::ChildIdentity{stranger.uid(), stranger.gid(), {}};
            auto strangers = proc::spawnChild(system.installedDemoApplication(), {}, options);
            if (!strangers) {
                return say(12, "cannot start the stranger's program");
            }
            if (!waitForImage(strangers->pid(), system.installedDemoApplication())) {
                return say(13, "the stranger's program did not start");
            }
            for (int run = 0; run < 2; ++run) {
                auto users = system.startAsUser(system.installedDemoApplication(), {});
                if (!users.wait(20s)) {
                    return say(14, "the session did not end the user's program");
                }
            }
            if (strangers->wait(0ms) || signalsPending(strangers->pid()) || !system.signalsTo(strangers->pid()).empty()) {
                return say(15, "the test's Guardian signalled the program of a user its test did not list");
            }
            // The product as installed: no scope. The stranger's program is ended too.
            std::filesystem::remove(*system.layout().judgedUsersScope());
            const auto end = strangers->wait(20s);
            if (!end) {
                return say(16, "without a scope the session left another user's blocked program running");
            }
            if (end->signal != SIGTERM && end->signal != SIGKILL) {
                return say(17, "the stranger's program ended otherwise than by the session's signal");
            }
            return 0;
        } catch (const std::exception& error) {
            return say(18, std::string("the scene failed: ") + error.what());
        }
    });
    EXPECT_EQ(status, 0) << "see the scene's line above (1 to 9: the namespace could not be set up)";
}

} // namespace
} // namespace quenlith::testing::guardian
