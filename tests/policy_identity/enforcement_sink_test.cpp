/*
 * Checks that the enforcement sink acts on a process only while it is still the one that was
 * observed. A test starts a real process under a temporary root, observes it through the resolver
 * the sink shares, may then change the process, its code or the observation, and calls the sink.
 * The return value, the fate of the process and the number of authorisation calls together show
 * how far the sink got. An observation is taken before the change, because the sink compares the
 * process with it.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "identity_fixture.hpp"
#include "policy_identity/system_policy_enforcement_sink.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;
using quenlith::policy::PolicyProcessObservation;

namespace {

// Member order matters: the two programs and the resolver are initialised from `root`, and the
// sink from the resolver. Both programs are copies of one test executable, so the path tells them
// apart.
struct SinkRoot {
    SigningRoot root;
    stdfs::path program = root.installProgram("opt/tools/target");
    stdfs::path other = root.installProgram("opt/tools/other");
    std::shared_ptr<PolicyProcessIdentityResolver> resolver = std::make_shared<PolicyProcessIdentityResolver>(root.layout());
    SystemPolicyEnforcementSink sink{resolver};

    // Throws where a test would use ASSERT, which cannot be used in a function that returns a
    // value. The process must still be running here.
    PolicyProcessObservation observe(pid_t pid, const std::set<std::string>& requirements = {}) const {
        auto observation = resolver->resolve(pid, requirements);
        if (!observation) {
            throw std::runtime_error("cannot observe " + std::to_string(pid));
        }
        return *observation;
    }
};

// An authorisation callback that counts its calls.
struct Authorisation {
    bool answer = true;
    int calls = 0;
    // The callback holds a pointer to this object, so the object must outlive it.
    std::function<bool()> callback() {
        return [this] {
            ++calls;
            return answer;
        };
    }
};

// Gives -1 both for a timeout and for a process that exited by itself, so neither can match an
// expected signal.
int endingSignal(TestProcess& child) {
    const auto exit = child.wait(std::chrono::seconds(10));
    return exit && !exit->exited ? exit->signal : -1;
}

// The 50 ms give a signal sent by mistake time to end the process before it is counted as running.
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
    // Observed before the exec, so it still names the first program while the pid stays the same.
    const auto before = s.observe(execed.pid());
    ::kill(execed.pid(), SIGUSR1);
    // The exec happens some time after SIGUSR1; without this wait the sink could meet the old
    // image and rightly signal it.
    ASSERT_TRUE(eventually([&] { return imageOf(execed.pid()) == s.other.string(); }));
    // A stale start identity: the pid now names another process.
    auto stale = startProcess(s.program, {"sleep"});
    auto staleObservation = s.observe(stale.pid());
    staleObservation.startIdentity += 1;

    for (auto* target : {&execed, &stale}) {
        const auto& observation = target == &execed ? before : staleObservation;
        Authorisation authorisation;
        EXPECT_FALSE(s.sink.signal(observation, true, authorisation.callback()));
        EXPECT_FALSE(s.sink.requestBrowserQuit(observation, authorisation.callback()));
        // The identity is compared before the callback is asked, so a refused target costs no
        // authorisation.
        EXPECT_EQ(authorisation.calls, 0);
        EXPECT_TRUE(stillRunning(*target));
    }
    // These two take only a pid and a start identity, so only the stale process can be told apart
    // here; an exec under the same pid is not visible to them.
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
    // The observation needs a live process, so it comes before the kill.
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

    // Success with no authorisation call: nothing is left to signal, so there is nothing to ask
    // about.
    for (const auto* observation : {&gone, &ended}) {
        Authorisation authorisation;
        EXPECT_TRUE(s.sink.signal(*observation, false, authorisation.callback()));
        EXPECT_TRUE(s.sink.requestBrowserQuit(*observation, authorisation.callback()));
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
    // Exactly one call shows that the sink got as far as asking and took the refusal as final.
    EXPECT_EQ(authorisation.calls, 1);
    EXPECT_TRUE(stillRunning(child));
}

TEST(EnforcementSink, CodeThatNoLongerMeetsItsRequirementsIsNotSignalled) {
    SinkRoot s;
    const auto bundle = s.root.makeBundle("opt/Tool.app", "com.example.tool", "Tool");
    auto child = startProcess(bundle / "Contents/MacOS/Tool", {"sleep"});
    const auto requirement = productRequirement("com.example.tool");
    const auto observation = s.observe(child.pid(), {requirement});
    // Without this the refusal below would prove nothing, since the requirement might never have
    // held.
    ASSERT_EQ(observation.satisfiedDesignatedRequirements, std::set<std::string>{requirement});
    // A file added to the bundle breaks its seal.
    s.root.writeFile("opt/Tool.app/Contents/Resources/added", "x");
    Authorisation authorisation;
    // Pid, start and program are unchanged; the sink has to check the recorded requirement against
    // the code again to refuse.
    EXPECT_FALSE(s.sink.signal(observation, true, authorisation.callback()));
    EXPECT_EQ(authorisation.calls, 0);
    EXPECT_TRUE(stillRunning(child));
}

TEST(EnforcementSink, AQuitRequestGoesToAnApplicationsRootProcessOnly) {
    SinkRoot s;
    const auto browser = s.root.installProgram("opt/browser/browser");
    // The entry's Exec names this browser and no entry names `s.program`, which is what sets the
    // two processes apart.
    s.root.writeDesktopEntry("org.example.Browser", browser.string());
    auto application = startProcess(browser, {"sleep"});
    auto loose = startProcess(s.program, {"sleep"});

    Authorisation refused;
    EXPECT_FALSE(s.sink.requestBrowserQuit(s.observe(loose.pid()), refused.callback()));
    EXPECT_TRUE(stillRunning(loose));

    const auto observation = s.observe(application.pid());
    ASSERT_TRUE(observation.isApplicationRoot);
    Authorisation authorisation;
    EXPECT_TRUE(s.sink.requestBrowserQuit(observation, authorisation.callback()));
    EXPECT_EQ(authorisation.calls, 1);
    // A quit request arrives as SIGTERM, like a signal that is not forced.
    EXPECT_EQ(endingSignal(application), SIGTERM);
}
