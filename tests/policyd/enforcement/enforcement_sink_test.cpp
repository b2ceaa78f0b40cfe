#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <poll.h>

#include "identity_fixture.hpp"
#include "platform/proc/exec_reports.hpp"
#include "policyd/enforcement/system_policy_enforcement_sink.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;
using quenlith::policy::PolicyProcessObservation;

namespace {

struct SinkRoot {
    SigningRoot root;
    stdfs::path program = root.installProgram("opt/tools/target");
    stdfs::path other = root.installProgram("opt/tools/other");
    std::shared_ptr<PolicyProcessIdentityResolver> resolver = std::make_shared<PolicyProcessIdentityResolver>(root.layout());
    SystemPolicyEnforcementSink sink{resolver};

    PolicyProcessObservation observe(pid_t pid, const std::set<std::string>& requirements = {}) const {
        auto observation = resolver->resolve(pid, requirements);
        if (!observation) {
            throw std::runtime_error("cannot observe " + std::to_string(pid));
        }
        return *observation;
    }
};

// An authorisation callback that counts its calls and keeps what it was asked about.
struct Authorisation {
    bool answer = true;
    int calls = 0;
    std::vector<PolicyProcessObservation> asked;
    std::function<bool(const PolicyProcessObservation&)> callback() {
        return [this](const PolicyProcessObservation& current) {
            ++calls;
            asked.push_back(current);
            return answer;
        };
    }
    // For a quit request, which is asked about the observed process only.
    std::function<bool()> plain() {
        return [this] {
            ++calls;
            return answer;
        };
    }
};

// A table of the machine's processes kept from the kernel's process reports, read on a thread of its
// own while it lives, as Guardian keeps it.
class ReportedTable {
public:
    ReportedTable() : reports_(quenlith::platform::proc::ExecReports::listen()) {
        if (!reports_) {
            return;
        }
        live->listening(true);
        const auto pass = live->beginPass(PolicyLiveProcesses::Clock::now());
        live->walked(pass, std::vector<pid_t>{}, PolicyLiveProcesses::Clock::now()); // nothing before matters here
        reader_ = std::thread([this] { read(); });
    }
    ~ReportedTable() {
        done_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    bool listening() const { return reports_.has_value(); }
    std::string skipReason() const {
        return "the kernel's process events are not available here (errno " + std::to_string(reports_.error()) + ")";
    }

    const std::shared_ptr<PolicyLiveProcesses> live = std::make_shared<PolicyLiveProcesses>(std::chrono::hours(1));

private:
    void read() {
        using Report = quenlith::platform::proc::ExecReports::Report;
        while (!done_) {
            pollfd ready{reports_->descriptor(), POLLIN, 0};
            (void)::poll(&ready, 1, 50);
            const auto read = reports_->readEach(1024, [&](const Report& report) {
                if (report.kind == Report::Kind::fork) {
                    live->forked(report.pid, report.parent);
                } else if (report.kind == Report::Kind::exit) {
                    live->exited(report.pid);
                } else {
                    live->changed(report.pid);
                }
            });
            if (read.lost) {
                live->lost();
            }
        }
    }

    std::expected<quenlith::platform::proc::ExecReports, int> reports_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

// Whether process `pid` sleeps with no signal pending: a program that acts on its signals has acted on
// all it was sent.
bool settled(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool sleeping = false;
    int pendingLines = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:")) {
            sleeping = line.find("(sleeping)") != std::string::npos;
        } else if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            if (line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos) {
                return false;
            }
            ++pendingLines;
        }
    }
    return sleeping && pendingLines == 2;
}

int endingSignal(TestProcess& child) {
    const auto exit = child.wait(std::chrono::seconds(10));
    return exit && !exit->exited ? exit->signal : -1;
}

bool stillRunning(TestProcess& child) { return !child.wait(std::chrono::milliseconds(50)); }

} // namespace

TEST(EnforcementSink, SignalsAnUnchangedProcess) {
    struct Case {
        bool force;
        int expected;
    };
    for (const auto& c : {Case{false, SIGTERM}, Case{true, SIGKILL}}) {
        SinkRoot s;
        auto child = startProcess(s.program, {"sleep"});
        Authorisation authorisation;
        EXPECT_TRUE(s.sink.signal(s.observe(child.pid()), c.force, authorisation.callback()));
        EXPECT_EQ(authorisation.calls, 1);
        EXPECT_EQ(endingSignal(child), c.expected);
    }
}

TEST(EnforcementSink, RefusesAProcessThatChanged) {
    SinkRoot s;
    // It executed another program under the same pid.
    auto execed = startSleeper(s.root, s.program, {"--exec-on-usr1", s.other.string()});
    const auto before = s.observe(execed.pid());
    ::kill(execed.pid(), SIGUSR1);
    ASSERT_TRUE(quenlith::testing::waitForImage(execed.pid(), s.other));
    // A stale start identity: the pid now names another process.
    auto stale = startProcess(s.program, {"sleep"});
    auto staleObservation = s.observe(stale.pid());
    staleObservation.startIdentity += 1;

    for (auto* target : {&execed, &stale}) {
        const auto& observation = target == &execed ? before : staleObservation;
        Authorisation authorisation;
        EXPECT_FALSE(s.sink.signal(observation, true, authorisation.callback()));
        EXPECT_FALSE(s.sink.requestBrowserQuit(observation, authorisation.plain()));
        EXPECT_EQ(authorisation.calls, 0);
        EXPECT_TRUE(stillRunning(*target));
    }
    EXPECT_FALSE(s.sink.terminate(stale.pid(), staleObservation.startIdentity));
    EXPECT_FALSE(s.sink.closeBrowser(stale.pid(), staleObservation.startIdentity));
    EXPECT_TRUE(stillRunning(stale));
    // With the right identity the plain termination goes through.
    EXPECT_TRUE(s.sink.terminate(stale.pid(), staleObservation.startIdentity - 1));
    EXPECT_EQ(endingSignal(stale), SIGTERM);
}

TEST(EnforcementSink, AnEndedProcessCountsAsHandled) {
    SinkRoot s;
    // Ended and reaped: the pid names no process.
    auto reaped = startProcess(s.program, {"sleep"});
    const auto gone = s.observe(reaped.pid());
    reaped.signal(SIGKILL);
    reaped.wait();
    // Ended but not yet reaped.
    auto zombie = startProcess(s.program, {"sleep"});
    const auto ended = s.observe(zombie.pid());
    ::kill(zombie.pid(), SIGKILL);
    // A zombie, not merely a process whose image is gone: between the two, the process is still exiting
    // and the sink rightly leaves it to the next pass.
    ASSERT_TRUE(eventually([&] { return stateOf(zombie.pid()) == 'Z'; }));

    for (const auto* observation : {&gone, &ended}) {
        Authorisation authorisation;
        EXPECT_TRUE(s.sink.signal(*observation, false, authorisation.callback()));
        EXPECT_TRUE(s.sink.requestBrowserQuit(*observation, authorisation.plain()));
        EXPECT_EQ(authorisation.calls, 0);
    }
    EXPECT_TRUE(s.sink.terminate(gone.pid, gone.startIdentity));
    EXPECT_TRUE(s.sink.terminate(ended.pid, ended.startIdentity));
}

TEST(EnforcementSink, ARefusedAuthorisationLeavesTheProcessAlone) {
    SinkRoot s;
    auto child = startProcess(s.program, {"sleep"});
    Authorisation authorisation{false};
    EXPECT_FALSE(s.sink.signal(s.observe(child.pid()), true, authorisation.callback()));
    EXPECT_EQ(authorisation.calls, 1);
    EXPECT_TRUE(stillRunning(child));
}

// Code whose identity changed since it was observed, while it still runs the same program, is asked
// about as it is now: it goes when that is still to be blocked, and stays when it is not (code that no
// longer meets the requirement it was blocked for).
TEST(EnforcementSink, AProcessWhoseIdentityChangedIsJudgedAsItIsNow) {
    for (const bool stillBlocked : {false, true}) {
        SCOPED_TRACE(stillBlocked ? "still to be blocked" : "no longer to be blocked");
        SinkRoot s;
        const auto bundle = s.root.makeBundle("opt/Tool.app", "com.example.tool", "Tool");
        auto child = startProcess(bundle / "Contents/MacOS/Tool", {"sleep"});
        const auto requirement = productRequirement("com.example.tool");
        const auto observation = s.observe(child.pid(), {requirement});
        ASSERT_EQ(observation.satisfiedDesignatedRequirements, std::set<std::string>{requirement});
        // A file added to the bundle breaks its seal.
        s.root.writeFile("opt/Tool.app/Contents/Resources/added", "x");
        Authorisation authorisation{stillBlocked};
        EXPECT_EQ(s.sink.signal(observation, true, authorisation.callback()), stillBlocked);
        ASSERT_EQ(authorisation.asked.size(), 1u);
        EXPECT_NE(authorisation.asked.front(), observation);
        EXPECT_TRUE(authorisation.asked.front().satisfiedDesignatedRequirements.empty());
        EXPECT_EQ(authorisation.asked.front().startIdentity, observation.startIdentity);
        if (stillBlocked) {
            EXPECT_EQ(endingSignal(child), SIGKILL);
        } else {
            EXPECT_TRUE(stillRunning(child));
        }
    }
}

// A copy touched over and over changes its identity faster than a scan and a signal take: it is asked
// about as it is now, and goes.
TEST(EnforcementSink, AProgramTouchedSinceItWasObservedIsStillSignalled) {
    SinkRoot s;
    auto child = startProcess(s.program, {"sleep"});
    const auto observation = s.observe(child.pid());
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    times[1].tv_sec = 1;
    times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, s.program.c_str(), times, 0), 0);
    Authorisation authorisation;
    EXPECT_TRUE(s.sink.signal(observation, false, authorisation.callback()));
    ASSERT_EQ(authorisation.asked.size(), 1u);
    EXPECT_NE(authorisation.asked.front().executableIdentity, observation.executableIdentity);
    EXPECT_EQ(authorisation.asked.front().executableSHA256, observation.executableSHA256);
    EXPECT_EQ(endingSignal(child), SIGTERM);
}

TEST(EnforcementSink, AQuitRequestGoesToAnApplicationsRootProcessOnly) {
    SinkRoot s;
    const auto browser = s.root.installProgram("opt/browser/browser");
    s.root.writeDesktopEntry("org.example.Browser", browser.string());
    auto application = startProcess(browser, {"sleep"});
    auto loose = startProcess(s.program, {"sleep"});

    Authorisation refused;
    EXPECT_FALSE(s.sink.requestBrowserQuit(s.observe(loose.pid()), refused.plain()));
    EXPECT_TRUE(stillRunning(loose));

    const auto observation = s.observe(application.pid());
    ASSERT_TRUE(observation.isApplicationRoot);
    Authorisation authorisation;
    EXPECT_TRUE(s.sink.requestBrowserQuit(observation, authorisation.plain()));
    EXPECT_EQ(authorisation.calls, 1);
    EXPECT_EQ(endingSignal(application), SIGTERM);
}

// A program that forks every so often and lets each parent exit keeps a step ahead of a signal meant
// for the process it was observed as: once that process has gone, what it left running the same program
// is ended as its family.
TEST(EnforcementSink, AFamilyThatForksAheadOfTheSignalIsEndedAsOne) {
    SinkRoot s;
    const auto runsProgram = [&] { return !processesRunning(s.program).empty(); };
    auto first = startProcess(s.program, {"hop", "200"});
    const auto observation = s.observe(first.pid());
    ASSERT_TRUE(first.wait(std::chrono::seconds(10)).has_value()) << "the first process never handed on";
    ASSERT_TRUE(runsProgram());
    Authorisation authorisation;
    EXPECT_TRUE(s.sink.signal(observation, false, authorisation.callback()));
    EXPECT_GE(authorisation.calls, 1);
    EXPECT_TRUE(eventually([&] { return !runsProgram(); }, std::chrono::seconds(10)));
}

// Where the kernel's reports keep the table of processes, the family is found among what the observed
// process forked, its children outliving it, and theirs in turn: the same family is ended as one
// without a look at the user's other processes.
TEST(EnforcementSink, AFamilyIsFoundAmongWhatTheObservedProcessForked) {
    ReportedTable table;
    if (!table.listening()) {
        GTEST_SKIP() << table.skipReason();
    }
    const auto& live = table.live;
    SinkRoot s;
    SystemPolicyEnforcementSink sink{s.resolver, live};
    auto first = startProcess(s.program, {"hop", "200"});
    const auto observation = s.observe(first.pid());
    ASSERT_TRUE(first.wait(std::chrono::seconds(10)).has_value()) << "the first process never handed on";
    const auto familyRuns = [&] {
        const auto forked = live->descendantsOf(first.pid(), 64);
        return std::any_of(forked.begin(), forked.end(), [&](pid_t pid) { return imageOf(pid) == s.program.string(); });
    };
    EXPECT_TRUE(eventually([&] { return familyRuns(); }, std::chrono::seconds(10)));
    Authorisation authorisation;
    EXPECT_TRUE(sink.signal(observation, false, authorisation.callback()));
    EXPECT_GE(authorisation.calls, 1);
    EXPECT_TRUE(eventually([&] { return !familyRuns(); }, std::chrono::seconds(10)));
}

// The first process of a pid namespace of its own outlives a SIGTERM sent from outside (the kernel drops
// it without a handler, and a handler's own raise does nothing): it is killed.
TEST(EnforcementSink, TheFirstProcessOfAPidNamespaceOfItsOwnIsKilled) {
    SinkRoot s;
    auto unshare = startProcess("/usr/bin/unshare", {"--pid", "--fork", s.program.string(), "sleep"}, 0);
    pid_t first = 0;
    ASSERT_TRUE(eventually([&] {
        const auto running = processesRunning(s.program);
        first = running.empty() ? 0 : running.front();
        return first != 0;
    }));
    Authorisation authorisation;
    EXPECT_TRUE(s.sink.signal(s.observe(first), false, authorisation.callback()));
    EXPECT_TRUE(eventually([&] { return imageOf(first) != s.program.string(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(unshare.wait(std::chrono::seconds(10)).has_value()) << "unshare, which waits for it, went too";
}

// The check before a signal reads the started image alone only when that image is still the very
// observation. A process judged by a user's code it runs (here a preload the check cannot place) is
// checked whole: by its image alone it would be asked about as a process that runs none, and an
// allowlist that names its program would let it off.
TEST(EnforcementSink, AProcessJudgedByTheUsersCodeItRunsIsCheckedWhole) {
    SinkRoot s;
    quenlith::platform::proc::ChildOptions options;
    options.environment = std::vector<std::string>{"LD_PRELOAD=./libunplaced.so"};
    // Observed once the program runs (it says so): before its exec is complete its environment may
    // still read empty.
    const auto ready = s.root.path("ready-preloaded");
    auto spawned = quenlith::platform::proc::spawnChild(s.program, {"sleep", "--ready", ready.string()}, options);
    ASSERT_TRUE(spawned);
    TestProcess child(std::move(*spawned));
    ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
    const auto observation = s.observe(child.pid());
    ASSERT_TRUE(observation.runsUserWritableCode);
    std::vector<PolicyProcessObservation> asked;
    const auto blockedForUsersCode = [&](const PolicyProcessObservation& current) {
        asked.push_back(current);
        return current.runsUserWritableCode;
    };
    EXPECT_TRUE(s.sink.signal(observation, false, blockedForUsersCode));
    EXPECT_EQ(asked, std::vector<PolicyProcessObservation>{observation});
    EXPECT_EQ(endingSignal(child), SIGTERM);
}

// A program that hands itself on to a child of its own each time it is asked to end outlives every
// SIGTERM, the observed process first. The observed process is left running while its family is held,
// so it may hand on during the family's look or after: either way the step that follows (SIGKILL, once
// a program's grace is over) ends what it handed on, found as its family whether the kernel's reports
// keep the table of processes or every process is listed.
TEST(EnforcementSink, AProgramThatHandsItselfOnWhenAskedToEndIsEndedByTheForcedStep) {
    ReportedTable table;
    for (const bool reported : {false, true}) {
        SCOPED_TRACE(reported ? "the kernel's reports keep the table" : "every process is listed");
        if (reported && !table.listening()) {
            GTEST_SKIP() << table.skipReason();
        }
        SinkRoot s;
        SystemPolicyEnforcementSink sink{s.resolver, reported ? table.live : nullptr};
        // Written by the program as the test's user.
        const auto shared = s.root.path("shared");
        s.root.makeFolders(shared);
        stdfs::permissions(shared, stdfs::perms(0777));
        const auto ready = shared / "ready-hop-on-term";
        auto first = startProcess(s.program, {"hop-on-term", "--ready", ready.string()});
        ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
        const auto observation = s.observe(first.pid());
        const auto cleanup = std::unique_ptr<void, std::function<void(void*)>>(reinterpret_cast<void*>(1), [&](void*) {
            for (const pid_t pid : processesRunning(s.program)) {
                ::kill(pid, SIGKILL);
            }
        });

        Authorisation authorisation;
        EXPECT_TRUE(sink.signal(observation, false, authorisation.callback()));
        const auto handedOn = first.wait(std::chrono::seconds(10));
        ASSERT_TRUE(handedOn && handedOn->exited) << "the observed process did not hand itself on";
        // What it handed on waits for its next signal.
        ASSERT_TRUE(eventually(
            [&] {
                const auto running = processesRunning(s.program);
                return !running.empty() && std::all_of(running.begin(), running.end(), settled);
            },
            std::chrono::seconds(10)));

        EXPECT_TRUE(sink.signal(observation, true, authorisation.callback()));
        EXPECT_TRUE(eventually([&] { return processesRunning(s.program).empty(); }, std::chrono::seconds(10)));
    }
}
