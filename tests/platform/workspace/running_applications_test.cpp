/*
 * Checks that SystemWorkspace finds running browsers and announces their starts and exits, using
 * real processes. The fixture copies /bin/sh to Chrome's place under a temporary root, and Blocked
 * runs it until its input pipe is closed. Each instance starts a helper of the same image, so a
 * test can tell an application's root process from its children. What the workspace sees depends
 * on other processes and on its poll, so the tests wait with eventually or waitForImage before
 * they judge.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/workspace/running_applications.hpp"
#include "support/eventually.hpp"
#include "support/process_image.hpp"
#include "support/temp_root.hpp"

namespace quenlith::platform::workspace {
namespace {

using testing::eventually;

// A process that blocks reading its standard input (as does the helper it starts); both end when the
// pipe closes, the helper first.
class Blocked {
public:
    // The program's path goes in front as argv[0], so callers pass only the arguments after it.
    Blocked(const std::filesystem::path& program, std::vector<std::string> arguments) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); // no other child inherits the write end
        arguments.insert(arguments.begin(), program.string());
        pid_ = ::fork();
        // dup2 gives the child a standard input without close-on-exec, so it survives execv while
        // the pipe's original descriptors close.
        if (pid_ == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[1]);
            // execv wants writable strings and a null pointer at the end; the pointers refer to
            // the strings in arguments, which stay in place until then.
            std::vector<char*> argv;
            for (auto& a : arguments) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        // With the read end closed here, the parent keeps just the write end. Closing that is what
        // ends the processes reading from the pipe.
        input_ = fds[1];
    }
    ~Blocked() { stop(); }
    pid_t pid() const { return pid_; }
    // May be called more than once: the first call sets pid_ to -1, so the destructor does nothing
    // after an explicit stop. Callers that need the pid afterwards must save it first.
    void stop() {
        if (pid_ > 0) {
            ::close(input_);
            // The child normally ends by itself at end of input. If it does not in time, it is
            // killed, and the wait that follows blocks until it is reaped.
            if (!eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

class RunningApplications : public ::testing::Test {
protected:
    testing::TempRoot root;
    // Built from root, so it must be declared after it.
    std::filesystem::path chrome = root.path() / "opt/google/chrome/chrome";

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "browsers are vouched for only when root owns their installation";
        }
        // The fake browser is a shell: it starts a helper of its own image, as browsers do.
        std::filesystem::create_directories(chrome.parent_path());
        // A copy, so that the running process's image is the browser's path and not /bin/sh.
        std::filesystem::copy_file("/bin/sh", chrome);
        ::chmod(chrome.c_str(), 0755);
    }

    // The instance runs the helper first and then its own read, so it has to start the helper as a
    // child and outlive it. Both wait on the same pipe.
    std::unique_ptr<Blocked> startChrome() {
        return std::make_unique<Blocked>(chrome, std::vector<std::string>{"-c", chrome.string() + " -c 'read x'; read x"});
    }

    // The short poll of 20 ms lets changes show up well within the time a test waits.
    std::shared_ptr<SystemWorkspace> workspace(std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
        return std::make_shared<SystemWorkspace>(root.layout(), dispatch::systemDispatcher(), poll);
    }

    static std::vector<pid_t> pids(const std::vector<RunningApplication>& apps) {
        std::vector<pid_t> out;
        for (const auto& app : apps) {
            out.push_back(app.pid);
        }
        return out;
    }
};

// Two instances with a helper each make four processes of the same image; only the two that were
// started directly may be listed.
TEST_F(RunningApplications, ApplicationRootsOfVouchedBrowsersInPidOrder) {
    auto first = startChrome();
    auto second = startChrome();
    auto ws = workspace();
    // Each instance has started its helper once the process count settles at two per instance.
    std::vector<RunningApplication> apps;
    ASSERT_TRUE(eventually([&] {
        apps = ws->runningApplications();
        return pids(apps).size() == 2;
    }));
    std::vector<pid_t> expected{first->pid(), second->pid()};
    // Sorted rather than taken in start order, because process numbers wrap around and the second
    // may be the lower one.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids(apps), expected);
    for (const auto& app : apps) {
        EXPECT_EQ(app.bundleIdentifier, "com.google.Chrome");
        EXPECT_EQ(app.bundleURL, chrome);
        EXPECT_FALSE(app.terminated);
        const auto start = proc::startIdentity(app.pid);
        ASSERT_TRUE(start);
        EXPECT_EQ(app.startIdentity, *start);
        // The start identity counts microseconds and the launch date seconds: 1,500,000 becomes
        // 1.5.
        EXPECT_EQ(app.launchDate, static_cast<double>(*start) / 1e6);
    }
}

// Started as "ld.so <browser>", the process's image is the system's ELF interpreter, but the program it
// runs is the browser: it is the browser's application root (its helper, started directly, is not).
TEST_F(RunningApplications, ABrowserRunThroughTheInterpreterIsTheBrowser) {
    // The interpreter's place differs between systems, so each path that exists is tried and a
    // missing one is passed over.
    for (const char* interpreter : {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}) {
        if (::access(interpreter, X_OK) != 0) {
            continue;
        }
        SCOPED_TRACE(interpreter);
        Blocked through(interpreter, {chrome.string(), "-c", chrome.string() + " -c 'read x'; read x"});
        auto ws = workspace();
        std::vector<RunningApplication> apps;
        ASSERT_TRUE(eventually([&] {
            apps = ws->runningApplications();
            return !apps.empty();
        }));
        // Exactly one process, the one started through the interpreter; its helper has the browser
        // as its direct image but is still a child.
        ASSERT_EQ(pids(apps), std::vector<pid_t>{through.pid()});
        EXPECT_EQ(apps[0].bundleIdentifier, "com.google.Chrome");
        EXPECT_EQ(apps[0].bundleURL, chrome);
    }
}

// The same bytes in another folder are no browser: the place decides. An installed browser also
// stops counting once its folder is writable by the group, both for the lookup by identifier and
// for processes already running from it.
TEST_F(RunningApplications, OtherCopiesAndUnsafeInstallationsAreNotBrowsers) {
    const auto copy = root.path() / "home/chrome";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(chrome, copy);
    ::chmod(copy.c_str(), 0755);
    Blocked elsewhere(copy, {"-c", "read x"});
    auto ws = workspace();
    EXPECT_EQ(ws->urlForApplication("com.google.Chrome"), chrome);
    EXPECT_EQ(ws->urlForApplication("org.mozilla.firefox"), std::nullopt);
    // Give the copy time to be a process of its own image before looking.
    ASSERT_TRUE(quenlith::testing::waitForImage(elsewhere.pid(), copy));
    EXPECT_TRUE(ws->runningApplications().empty());

    ::chmod(chrome.parent_path().c_str(), 0775);
    EXPECT_EQ(ws->urlForApplication("com.google.Chrome"), std::nullopt);
    auto instance = startChrome();
    // Without this wait an empty list could merely mean that the child had not yet reached execv.
    ASSERT_TRUE(quenlith::testing::waitForImage(instance->pid(), chrome));
    EXPECT_TRUE(ws->runningApplications().empty());
}

TEST_F(RunningApplications, LaunchesAndExitsAreAnnouncedByThePoll) {
    auto ws = workspace();
    std::mutex mutex;
    std::vector<pid_t> launched;
    std::vector<pid_t> terminated;
    auto running = startChrome();
    // The first instance must be known before anyone observes, so that it is not later announced
    // as a launch.
    ASSERT_TRUE(eventually([&] { return ws->runningApplications().size() == 1; }));
    // The callbacks may run on another thread than the test, so the lists are shared under the
    // mutex.
    const auto launchToken = ws->addObserver(WorkspaceEvent::didLaunchApplication, [&](const RunningApplication& app) {
        std::lock_guard guard(mutex);
        launched.push_back(app.pid);
    });
    const auto exitToken = ws->addObserver(WorkspaceEvent::didTerminateApplication, [&](const RunningApplication& app) {
        std::lock_guard guard(mutex);
        EXPECT_TRUE(app.terminated);
        terminated.push_back(app.pid);
    });
    auto later = startChrome();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(mutex);
        // Compares the whole list, so an announcement of the instance that was already running
        // would fail it.
        return launched == std::vector<pid_t>{later->pid()};
    })) << "only the instance started after observing is announced";
    // Saved now, as stop() resets the pid.
    const pid_t ended = running->pid();
    running->stop();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(mutex);
        return terminated == std::vector<pid_t>{ended};
    }));
    // An observer that stays tells when the next exit has been announced.
    std::vector<pid_t> announcedLater;
    const auto stayingToken = ws->addObserver(WorkspaceEvent::didTerminateApplication, [&](const RunningApplication& app) {
        std::lock_guard guard(mutex);
        announcedLater.push_back(app.pid);
    });
    ws->removeObserver(launchToken);
    ws->removeObserver(exitToken);
    const pid_t laterPid = later->pid();
    later->stop();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(mutex);
        return announcedLater == std::vector<pid_t>{laterPid};
    }));
    // The callback refers to local variables of this test, so it is removed before they go.
    ws->removeObserver(stayingToken);
    std::lock_guard guard(mutex);
    // The second exit reached the staying observer, so a list still holding one pid shows that the
    // removed observer was not called for it.
    EXPECT_EQ(terminated.size(), 1u) << "no announcements after the observers are gone";
}

} // namespace
} // namespace quenlith::platform::workspace
