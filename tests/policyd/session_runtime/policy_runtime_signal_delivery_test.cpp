#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "platform/proc/child_process.hpp"
#include "platform/proc/pidfd.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"
#include "session_fixtures.hpp"

// The scheduled signals reach real processes: a small sink in the manner of the daemon's (re-resolve
// the process by pid and start identity, ask the runtime, then signal) that signals through the
// pidfds of children this test started.
namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using Access = PolicyRuntimeTestAccess;

class PidfdSink final : public PolicyEnforcementSink {
public:
    void track(const platform::proc::Child& child) {
        std::lock_guard lock(mutex_);
        pidfds_[child.pid()] = child.pidfd();
    }
    std::vector<int> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    bool terminate(pid_t, std::uint64_t) override { return false; }
    bool closeBrowser(pid_t, std::uint64_t) override { return false; }
    bool requestBrowserQuit(const policy::PolicyProcessObservation&, const std::function<bool()>&) override {
        return false;
    }

    bool signal(const policy::PolicyProcessObservation& observation, bool force,
                const std::function<bool(const policy::PolicyProcessObservation&)>& authorized) override {
        const auto stat = platform::proc::readProcessStat(observation.pid);
        const auto identity = platform::proc::startIdentity(observation.pid);
        if (!stat || stat->isZombie() || !identity ||
            static_cast<std::uint64_t>(*identity) != observation.startIdentity) {
            return false; // not the observed process (any more)
        }
        if (!authorized(observation)) {
            return false;
        }
        int pidfd = -1;
        {
            std::lock_guard lock(mutex_);
            const auto found = pidfds_.find(observation.pid);
            if (found == pidfds_.end()) {
                return false;
            }
            pidfd = found->second;
        }
        const int number = force ? SIGKILL : SIGTERM;
        const int error = platform::proc::signalPidfd(pidfd, number);
        if (error == 0) {
            std::lock_guard lock(mutex_);
            sent_.push_back(number);
        }
        return error == 0 || error == ESRCH;
    }

private:
    mutable std::mutex mutex_;
    std::map<pid_t, int> pidfds_;
    std::vector<int> sent_;
};

// A sleeping child; with `ignoreTerm` it ignores SIGTERM (kept across its exec of sleep).
platform::proc::Child sleeper(bool ignoreTerm) {
    const std::string script = ignoreTerm ? "trap '' TERM; exec /bin/sleep 60" : "exec /bin/sleep 60";
    auto child = platform::proc::spawnChild("/bin/sh", {"-c", script});
    EXPECT_TRUE(child.has_value());
    // Wait (bounded) until the shell has become sleep, its signal disposition set.
    for (int i = 0; i < 5000; ++i) {
        const auto stat = platform::proc::readProcessStat(child->pid());
        if (stat && stat->command == "sleep") {
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    return std::move(*child);
}

// The fixture's session over the harness's parts, signalling through `sink`; the inventory reports
// `child` as a blocked application of the session's owner.
PolicyRuntime& startWith(RuntimeHarness& h, const std::shared_ptr<PidfdSink>& sink,
                         const platform::proc::Child& child) {
    sink->track(child);
    const auto identity = platform::proc::startIdentity(child.pid());
    EXPECT_TRUE(identity.has_value());
    // The observation is the scan's view (the session's owner runs it); the sink resolves only the
    // pid and the start identity, which are the child's own.
    const auto start = static_cast<std::uint64_t>(identity.value_or(0));
    h.seed(activeRecord());
    h.inventory->setCoverage(PolicyProcessCoverage{{blockedApp(child.pid(), start)}, true, false});
    PolicyRuntimeDependencies d;
    d.dispatcher = h.dispatcher;
    d.persistence = h.persistence;
    d.clock = std::make_shared<SystemPolicyClockSource>(h.clock);
    d.trustedTime = h.trustedTime;
    d.processes = h.inventory;
    d.enforcement = sink;
    d.browserGuard = h.guard;
    d.systemClock = h.clock;
    d.logSink = h.log;
    h.runtime = PolicyRuntimeUnderTest::make(std::move(d));
    h.runtime->start();
    return *h.runtime;
}

TEST(PolicyRuntimeSignalDelivery, AChildThatIgnoresSigtermIsGoneAfterTheForcedStep) {
    RuntimeHarness h;
    auto sink = std::make_shared<PidfdSink>();
    platform::proc::Child child = sleeper(true);
    PolicyRuntime& runtime = startWith(h, sink, child);

    h.dispatcher->runUntilIdle(); // scan, SIGTERM
    EXPECT_EQ(sink->sent(), std::vector<int>{SIGTERM});
    h.advance(1'499ms);
    EXPECT_FALSE(child.wait(50ms).has_value()) << "SIGTERM is ignored";

    h.advance(1ms); // the forced step
    EXPECT_EQ(sink->sent(), (std::vector<int>{SIGTERM, SIGKILL}));
    const auto exit = child.wait(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->exited);
    EXPECT_EQ(exit->signal, SIGKILL);

    h.inventory->setCoverage(PolicyProcessCoverage{{}, true, false});
    h.advance(600ms);
    Access::locked(runtime, [&] {
        EXPECT_TRUE(Access::termination(runtime).pendingTargets.empty());
        EXPECT_EQ(Access::termination(runtime).failedEnforcementCount, 0);
        EXPECT_EQ(Access::enforcement(runtime).blockedApplicationCount, 1);
    });
}

TEST(PolicyRuntimeSignalDelivery, AForcedStepThatFindsTheProcessGoneIsNoFailure) {
    RuntimeHarness h;
    auto sink = std::make_shared<PidfdSink>();
    platform::proc::Child child = sleeper(false);
    PolicyRuntime& runtime = startWith(h, sink, child);

    h.dispatcher->runUntilIdle(); // scan, SIGTERM
    const auto exit = child.wait(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGTERM);
    // The following scans are incomplete and do not see it, so its entry waits for the forced step.
    h.inventory->setCoverage(PolicyProcessCoverage{{}, false, false});
    h.advance(1'500ms);
    EXPECT_EQ(sink->sent(), std::vector<int>{SIGTERM}) << "nothing left to kill";
    Access::locked(runtime, [&] {
        ASSERT_EQ(Access::termination(runtime).pendingTargets.size(), 1u);
        EXPECT_TRUE(Access::termination(runtime).pendingTargets.begin()->second.killSent);
        EXPECT_EQ(Access::termination(runtime).failedEnforcementCount, 0);
    });
    const auto codes = runtime.snapshot().reasonCodes;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "termination_failed"), 0);
}

} // namespace
} // namespace quenlith::policyd::testing
