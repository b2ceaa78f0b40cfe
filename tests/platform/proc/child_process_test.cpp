#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/proc/child_process.hpp"
#include "support/test_user.hpp"

namespace p = quenlith::platform::proc;
using namespace std::chrono_literals;

namespace {

p::ChildOptions capturing() {
    p::ChildOptions options;
    options.output = p::ChildOutput::capture;
    options.timeLimit = 10s;
    return options;
}

} // namespace

TEST(ChildProcess, ReducedEnvironmentExitStatusAndCapturedOutput) {
    auto result = p::runChild("/usr/bin/env", {}, capturing());
    ASSERT_TRUE(result.launched);
    EXPECT_EQ(result.terminationStatus(), 0);
    EXPECT_EQ(result.output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n");

    auto locale = capturing();
    locale.environment = p::toolEnvironmentWithLocale();
    EXPECT_EQ(p::runChild("/usr/bin/env", {}, locale).output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\nLC_ALL=C\n");

    // Standard output and standard error share the one pipe; the exit status comes through.
    result = p::runChild("/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, capturing());
    EXPECT_EQ(result.output, "out\nerr\n");
    ASSERT_TRUE(result.exit);
    EXPECT_TRUE(result.exit->exited);
    EXPECT_EQ(result.terminationStatus(), 7);
    EXPECT_FALSE(result.timedOut);
}

TEST(ChildProcess, InheritedEnvironmentWhenAsked) {
    setenv("QUENLITH_CHILD_TEST", "kept", 1);
    auto options = capturing();
    options.environment.reset();
    EXPECT_EQ(p::runChild("/bin/sh", {"-c", "printf %s \"$QUENLITH_CHILD_TEST\""}, options).output, "kept");
    options.environment = p::toolEnvironment();
    EXPECT_EQ(p::runChild("/bin/sh", {"-c", "printf %s \"$QUENLITH_CHILD_TEST\""}, options).output, "");
    unsetenv("QUENLITH_CHILD_TEST");
}

TEST(ChildProcess, LaunchFailuresAreNotExitStatuses) {
    struct Case {
        const char* path;
        int error;
    };
    for (const Case& c : {Case{"/nonexistent/tool", ENOENT}, Case{"relative/tool", ENOENT}, Case{"/etc/passwd", EACCES}}) {
        SCOPED_TRACE(c.path);
        const auto result = p::runChild(c.path, {}, capturing());
        EXPECT_FALSE(result.launched);
        EXPECT_EQ(result.launchError, c.error);
        EXPECT_EQ(result.terminationStatus(), -1);
    }
    auto options = capturing();
    options.workingDirectory = "/nonexistent-folder";
    EXPECT_EQ(p::runChild("/bin/true", {}, options).launchError, ENOENT);
}

TEST(ChildProcess, TimeLimitTerminatesThenKills) {
    // Obeys SIGTERM: ends by that signal, no SIGKILL. The grace is far longer than a loaded machine
    // takes to end a process, so that the SIGKILL is never sent to one already on its way out.
    auto options = capturing();
    options.timeLimit = 100ms;
    options.terminateGrace = 60s;
    auto result = p::runChild("/bin/sleep", {"30"}, options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exit);
    EXPECT_EQ(result.exit->signal, SIGTERM);
    EXPECT_EQ(result.terminationStatus(), SIGTERM);

    // Ignores SIGTERM: killed after the grace. The time limit runs from the start, so it must outlast
    // the shell's start up to its trap on a busy machine (its "ready" says it did); the wait for the
    // killed shell to be reaped is as generous.
    options.timeLimit = 3s;
    options.terminateGrace = 200ms;
    options.killGrace = 60s;
    result = p::runChild("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}, options);
    EXPECT_EQ(result.output.substr(0, 6), "ready\n") << "the shell did not set its trap within the time limit";
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.killed);
    ASSERT_TRUE(result.exit);
    EXPECT_EQ(result.exit->signal, SIGKILL);
}

TEST(ChildProcess, OutputBeyondTheLimitIsReadAndDropped) {
    auto options = capturing();
    options.outputLimit = 1000;
    // 200 000 bytes would block a child whose pipe nobody drains.
    const auto result = p::runChild("/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; exit 3"}, options);
    EXPECT_EQ(result.terminationStatus(), 3);
    EXPECT_EQ(result.output, std::string(1000, 'a'));
    EXPECT_TRUE(result.outputTruncated);
}

TEST(ChildProcess, PassedDescriptorsAndListenEnvironment) {
    int data[2];
    ASSERT_EQ(pipe(data), 0);
    ASSERT_EQ(write(data[1], "payload", 7), 7);
    close(data[1]);
    auto options = capturing();
    options.passedDescriptors = {data[0]};
    options.listenEnvironment = true;
    options.listenNames = {"com.quenlith.example"};
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LISTEN_FDS=9", "LISTEN_PID=1"};
    const auto result = p::runChild(
        "/bin/sh", {"-c", "echo \"$LISTEN_FDS $LISTEN_FDNAMES $([ \"$LISTEN_PID\" = $$ ] && echo own)\"; cat <&3; "
                          "[ -e /proc/$$/fd/4 ] && echo leaked; true"},
        options);
    close(data[0]);
    EXPECT_EQ(result.output, "1 com.quenlith.example own\npayload");
}

TEST(ChildProcess, ChildObjectWaitsAndSignalsThroughItsPidfd) {
    auto child = p::spawnChild("/bin/sleep", {"30"});
    ASSERT_TRUE(child.has_value());
    EXPECT_GT(child->pid(), 0);
    EXPECT_FALSE(child->poll().has_value());
    EXPECT_FALSE(child->wait(20ms).has_value());
    EXPECT_TRUE(child->signal(SIGTERM));
    const auto exit = child->wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGTERM);
    EXPECT_FALSE(child->signal(SIGTERM)); // reaped: nothing can be signalled any more
}

TEST(ChildProcess, RunsAsAnotherUserWithThatUsersGroups) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the child's user needs root";
    }
    const auto& user = quenlith::testing::processTestUser();
    auto identity = p::identityOfUser(user.uid());
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(identity->gid, user.gid());
    auto options = capturing();
    options.identity = *identity;
    const auto result = p::runChild("/bin/sh", {"-c", "echo $(id -u) $(id -ru) $(id -g)"}, options);
    const auto uid = std::to_string(user.uid());
    EXPECT_EQ(result.output, uid + " " + uid + " " + std::to_string(user.gid()) + "\n");
    EXPECT_FALSE(p::identityOfUser(4000000000U).has_value());
}

// A helper started to end with its starter dies with it, also when it runs as another user (the change of
// user would otherwise clear the setting). The scene runs in a process of its own that adopts the
// orphan, so it can tell how the orphan ended.
TEST(ChildProcess, AChildThatEndsWithItsParentDoesNotOutliveAKilledStarter) {
    std::optional<p::ChildIdentity> another;
    if (::geteuid() == 0) {
        const auto& user = quenlith::testing::processTestUser();
        another = p::ChildIdentity{.uid = user.uid(), .gid = user.gid()};
    }
    const pid_t scene = ::fork();
    ASSERT_GE(scene, 0);
    if (scene == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int pipe[2];
        if (::pipe(pipe) != 0) {
            ::_exit(2);
        }
        const pid_t starter = ::fork();
        if (starter == 0) {
            p::ChildOptions options;
            options.endsWithParent = true;
            options.identity = another;
            auto child = p::spawnChild("/bin/sleep", {"30"}, options);
            const pid_t pid = child ? child->pid() : -1;
            if (::write(pipe[1], &pid, sizeof pid) != sizeof pid) {
                ::_exit(2);
            }
            ::pause();
            ::_exit(0);
        }
        pid_t orphan = -1;
        if (starter < 0 || ::read(pipe[0], &orphan, sizeof orphan) != sizeof orphan || orphan <= 0) {
            ::_exit(3);
        }
        ::kill(starter, SIGKILL);
        ::waitpid(starter, nullptr, 0);
        // The orphan is ours now; it should be gone at once, never after its 30 s.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(orphan, &status, WNOHANG) == orphan) {
                ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 4);
            }
            ::usleep(10000);
        }
        ::kill(orphan, SIGKILL);
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(scene, &status, 0), scene);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2/3: the scene failed, 4: the orphan ended otherwise, 5: it outlived its starter";
}
