#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "flow_fixture.hpp"
#include "policy_lifecycle/policy_lifecycle_processes.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "support/eventually.hpp"

namespace quenlith::testing::lifecycle {
namespace {

namespace processes = quenlith::lifecycle::PolicyLifecycleProcesses;
using quenlith::lifecycle::PolicyCommandLimits;
using quenlith::lifecycle::PolicyServiceProcessIdentity;

// A running copy of sleep started as `program`, optionally deaf to SIGTERM; killed and reaped at the end.
class Sleeper {
public:
    Sleeper(const fs::path& program, bool ignoreTerminate) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (ignoreTerminate) {
                ::signal(SIGTERM, SIG_IGN); // kept across exec
            }
            ::execl(program.c_str(), "Quenlith", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the child runs the program itself.
        for (int i = 0; i < 500 && processes::executablePath(pid_) != program.lexically_normal(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~Sleeper() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // The signal that ended it, 0 while it runs.
    int endedBy() {
        int status = 0;
        if (ended_ == 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        }
        return ended_;
    }
    // The same once it has ended: its program leaves the process table a moment before the exit
    // reaches its parent, so a process the code under test saw gone is given a little time.
    int endedByOnceGone() {
        for (int i = 0; i < 500 && endedBy() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ended_;
    }

private:
    pid_t pid_ = -1;
    int ended_ = 0;
};

TEST(LifecycleProcesses, CommandsReportHowTheyEnded) {
    const TempRoot root;
    // The tools meant to end do so within the product's limits, which hold on a busy machine.
    const PolicyCommandLimits limits;
    EXPECT_EQ(processes::runCommand("/bin/sh", {"-c", "exit 3"}, root.layout(), limits), 3);
    EXPECT_EQ(processes::runCommand(root.path() / "missing-tool", {}, root.layout(), limits), -1);
    // A tool that outlives its limit, even one deaf to SIGTERM, is killed and reported as -2. Its limit
    // outlasts the shell's start up to its trap; the graces are meant to pass.
    const PolicyCommandLimits outlived{std::chrono::milliseconds(3000), std::chrono::milliseconds(100),
                                       std::chrono::milliseconds(100)};
    EXPECT_EQ(processes::runCommand("/bin/sh", {"-c", "trap '' TERM; sleep 30"}, root.layout(), outlived), -2);
    const auto captured = processes::runCommandCapturing("/bin/sh", {"-c", "echo pid = 12"}, limits.timeLimit, root.layout());
    EXPECT_EQ(captured.status, 0);
    EXPECT_EQ(captured.output, "pid = 12\n");
}

TEST(LifecycleProcesses, TheDaemonsPidIsReadFromItsJobPrintOnly) {
    struct Case {
        int status;
        const char* output;
        const char* expected; // the pid, "none", or the error code
    };
    const std::vector<Case> cases = {
        {113, "Could not find service", "none"},
        {0, "system/com.quenlith.policyd = {\n\tstate = running\n\tpid = 4242\n}\n", "4242"},
        {0, "system/com.quenlith.policyd = {\n\tstate = not running\n}\n", "none"},
        {0, "system/com.quenlith.policyd = {\n\tstate = running\n}\n", "unsafeState"},
        {0, "\tpid = 0\n", "unsafeState"},
        {0, "\tpid = 12x\n", "unsafeState"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto pid = processes::daemonPidFromPrint(c.status, c.output);
        const std::string got = !pid ? codeOf(pid) : *pid ? std::to_string(**pid) : "none";
        EXPECT_EQ(got, c.expected);
    }
}

TEST(LifecycleProcesses, AProcessWithAnotherStartIdentityIsNeverSignalled) {
    const TempRoot root;
    const auto program = root.path() / "Quenlith";
    fs::copy_file("/bin/sleep", program);
    Sleeper sleeper(program, false);
    const auto start = processes::processStartIdentity(sleeper.pid());
    ASSERT_TRUE(start);
    const auto accept = [](pid_t) { return true; };
    // Each refused attempt asks for a signal of its own that would end the sleeper, and every one of
    // them comes before the SIGTERM of the last attempt: a signal that was sent after all is the one
    // that ended it, however late it arrived.
    EXPECT_EQ(*processes::signalVerified({sleeper.pid(), *start + 1}, program, accept, SIGUSR1), false);
    EXPECT_EQ(codeOf(processes::signalVerified({sleeper.pid(), *start}, program, [](pid_t) { return false; }, SIGUSR2)),
              "unsafeState");
    EXPECT_EQ(*processes::signalVerified({sleeper.pid(), *start}, program, accept, SIGTERM), true);
    ASSERT_TRUE(quenlith::testing::eventually([&] { return sleeper.endedBy() != 0; }));
    EXPECT_EQ(sleeper.endedBy(), SIGTERM);
}

// The application of an update is asked to quit; one that ignores the request is sent SIGTERM once
// the health time-out has passed, and one deaf to SIGTERM too fails the wait.
TEST(LifecycleProcesses, AnApplicationIgnoringTheQuitRequestIsTerminated) {
    for (const bool deaf : {false, true}) {
        SCOPED_TRACE(deaf ? "deaf to SIGTERM" : "ignores the request");
        FlowFixture f({quenlith::lifecycle::PolicyLifecycleOperation::update, true, true, std::nullopt});
        const auto executable = f.paths.installedApplication / "Contents/MacOS/Quenlith";
        fs::remove(executable);
        fs::copy_file("/bin/sleep", executable);
        quenlith::testing::shipAsProductProgram(executable);
        f.adjust = [](PolicyServiceTransactionConfiguration& c) {
            c.applicationProcessVerifier = [](pid_t) { return true; };
            // The wait for the quit is spent in full (nobody quits); the wait after SIGTERM is the
            // product's own (its default limit), which a busy machine needs for even a program that
            // ends at once.
            c.healthTimeoutSeconds = 5.0;
        };
        auto t = f.flowTransaction();
        ASSERT_EQ(codeOf(t->preparation().beginPreparation(
                      quenlith::lifecycle::PolicyLifecycleOperation::update, f.transactionID,
                      {f.candidateDaemonSHA256, f.candidatePlistSHA256}, std::nullopt, std::nullopt, std::nullopt)),
                  "ok");
        Sleeper application(executable, deaf);
        std::vector<pid_t> asked;
        int authorized = 0;
        const auto result = t->application().waitForRequestedApplicationExit(
            f.transactionID, [&](pid_t pid) { return asked.push_back(pid), true; },
            [&]() -> quenlith::lifecycle::PolicyLifecycleResult<void> { return ++authorized, quenlith::lifecycle::PolicyLifecycleResult<void>(); });
        EXPECT_EQ(asked, std::vector<pid_t>{application.pid()});
        EXPECT_EQ(authorized, 2); // before the request and before the signal
        if (deaf) {
            EXPECT_EQ(codeOf(result), "healthFailed");
        } else {
            EXPECT_EQ(codeOf(result), "ok");
            EXPECT_EQ(application.endedByOnceGone(), SIGTERM);
        }
        // Another transaction id is not this transaction's to stop.
        EXPECT_EQ(codeOf(t->application().waitForRequestedApplicationExit(
                      "1b7c8f9e-3d1a-4c2b-9e8f-1a2b3c4d5e6f", [](pid_t) { return true; },
                      [] { return quenlith::lifecycle::PolicyLifecycleResult<void>(); })),
                  "unsafeState");
    }
}

} // namespace
} // namespace quenlith::testing::lifecycle

namespace quenlith::testing::lifecycle {
namespace {

// Native hosts of an application copy are stopped before the copy goes; one that ignores SIGTERM
// fails the step and stays for a later run.
TEST(LifecycleProcesses, NativeHostsOfACopyAreRetired) {
    for (const bool deaf : {false, true}) {
        SCOPED_TRACE(deaf ? "deaf to SIGTERM" : "stops at SIGTERM");
        FlowFixture f({quenlith::lifecycle::PolicyLifecycleOperation::update, true, true, std::nullopt});
        const auto copy = f.root.path() / "copy.app";
        const auto host = copy / "Contents/Helpers/QuenlithNativeHost";
        makeDirectory(host.parent_path(), 0755);
        fs::copy_file("/bin/sleep", host);
        f.adjust = [](PolicyServiceTransactionConfiguration& c) {
            c.nativeHostProcessVerifier = [](pid_t) { return true; };
            // The wait after SIGTERM is the product's own limit, which a busy machine needs for even a
            // program that ends at once.
            c.healthTimeoutSeconds = 5.0;
        };
        Sleeper running(host, deaf);
        EXPECT_EQ(codeOf(f.flowTransaction()->bundles().retireNativeHosts(copy)), deaf ? "healthFailed" : "ok");
        if (!deaf) {
            EXPECT_EQ(running.endedByOnceGone(), SIGTERM);
        }
    }
}

} // namespace
} // namespace quenlith::testing::lifecycle

namespace quenlith::testing::lifecycle {
namespace {

// A product update whose candidate bootstrap fails while a native host of the staged candidate copy
// ignores SIGTERM: the prior state is back and the bootstrap's error is the one reported; the staging
// folder with the copy stays until a later run finds the host gone and finishes the clean-up.
TEST(LifecycleProcesses, ADeafNativeHostKeepsOnlyTheStagingOfARolledBackUpdate) {
    using quenlith::lifecycle::PolicyLifecycleOperation;
    FlowFixture f({PolicyLifecycleOperation::update, true, true, std::nullopt});
    const auto candidate = f.root.path() / "resources/Candidate/Quenlith.app";
    fs::copy_file("/bin/sleep", candidate / "Contents/Helpers/QuenlithNativeHost");
    quenlith::testing::shipAsProductProgram(candidate / "Contents/Helpers/QuenlithNativeHost");
    f.manifest->applicationTreeSHA256 = *quenlith::lifecycle::PolicyProductTree::treeDigest(candidate);
    const auto prior = f.state();
    auto bootstraps = std::make_shared<int>(0);
    f.adjust = [bootstraps](PolicyServiceTransactionConfiguration& c) {
        c.nativeHostProcessVerifier = [](pid_t) { return true; };
        c.healthTimeoutSeconds = 0.3;
        c.commandRunner = [runner = c.commandRunner, bootstraps](const fs::path& tool, const std::vector<std::string>& arguments) {
            if (!arguments.empty() && arguments[0] == "bootstrap" && (*bootstraps)++ == 0) {
                return 5;
            }
            return runner(tool, arguments);
        };
    };
    auto t = f.flowTransaction();
    const std::optional<std::string> daemon = f.candidateDaemonSHA256, plist = f.candidatePlistSHA256;
    ASSERT_EQ(
        codeOf(t->preparation().beginPreparation(quenlith::lifecycle::PolicyLifecycleOperation::update, f.transactionID,
                                                 {daemon, plist}, std::nullopt, std::nullopt, std::nullopt)),
        "ok");
    ASSERT_EQ(codeOf(t->preparation().completePreparation()), "ok");
    const auto host =
        t->staging().stagingDirectory(f.transactionID) / "candidate.app/Contents/Helpers/QuenlithNativeHost";
    {
        Sleeper deaf(host, true);
        EXPECT_EQ(codeOf(t->apply().applyAndCommit(nullptr, {daemon, plist})), "commandFailed");
        EXPECT_EQ(deaf.endedBy(), 0);
        EXPECT_EQ(f.state(), prior);
        EXPECT_TRUE(fs::exists(host));
        EXPECT_EQ(t->journal().load()->phase, quenlith::lifecycle::PolicyLifecyclePhase::rolledBack);
    }
    EXPECT_EQ(f.recover(), "ok");
    EXPECT_EQ(f.state(), prior);
    EXPECT_FALSE(f.leftovers());
    EXPECT_EQ(f.system->authorityCalls.back(), "rolled_back");
}

} // namespace
} // namespace quenlith::testing::lifecycle
