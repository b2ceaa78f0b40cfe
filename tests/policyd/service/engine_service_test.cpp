#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "engine_fixture.hpp"
#include "platform/proc/start_identity.hpp"
#include "policyd/service/system_policy_engine_service.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::engine;
namespace proc = quenlith::platform::proc;
using namespace std::chrono_literals;

namespace {

// A stand-in launchctl in the root's tool folder: it logs its arguments, one line per call, prints
// "output_<arguments with ' ' and '/' as '_'>" when it exists, and exits with the status found in
// "status_<...>" (0 when there is none); it never ends when "hang_<...>" exists (until it is ended),
// and waits while "gate_<...>" exists (for a minute at most, far beyond what a test holds it).
struct FakeLaunchctl {
    const SigningRoot& root;
    stdfs::path tools;

    explicit FakeLaunchctl(const SigningRoot& r) : root(r), tools(r.path("tools")) {
        root.writeFile("tools/launchctl",
                       "#!/bin/sh\n"
                       "dir=$(dirname \"$0\")\n"
                       "echo \"$*\" >> \"$dir/calls\"\n"
                       "key=$(echo \"$*\" | tr ' /' '__')\n"
                       "if [ -f \"$dir/hang_$key\" ]; then exec sleep 600; fi\n"
                       "n=0; while [ -f \"$dir/gate_$key\" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                       "if [ -f \"$dir/output_$key\" ]; then cat \"$dir/output_$key\"; fi\n"
                       "if [ -f \"$dir/status_$key\" ]; then exit $(cat \"$dir/status_$key\"); fi\n"
                       "exit 0\n",
                       stdfs::perms(0755));
    }
    quenlith::platform::layout::Layout layout() const { return quenlith::platform::layout::Layout(root.root().path(), tools); }
    void status(const std::string& arguments, int status) const {
        root.writeFile("tools/status_" + key(arguments), std::to_string(status));
    }
    void hang(const std::string& arguments) const { root.writeFile("tools/hang_" + key(arguments), ""); }
    void close(const std::string& arguments) const { root.writeFile("tools/gate_" + key(arguments), ""); }
    void open(const std::string& arguments) const { stdfs::remove(tools / ("gate_" + key(arguments))); }
    bool called(const std::string& arguments) const {
        const auto lines = calls();
        return std::find(lines.begin(), lines.end(), arguments) != lines.end();
    }
    void output(const std::string& arguments, const std::string& text) const {
        root.writeFile("tools/output_" + key(arguments), text);
    }
    // The arguments as the script names its files.
    static std::string key(std::string arguments) {
        std::replace(arguments.begin(), arguments.end(), ' ', '_');
        std::replace(arguments.begin(), arguments.end(), '/', '_');
        return arguments;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(readText(tools / "calls"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

// A callback answering in turn from `answers`, then the last one again.
std::function<bool()> answering(std::vector<bool> answers) {
    auto state = std::make_shared<std::pair<std::vector<bool>, std::size_t>>(std::move(answers), 0);
    return [state] {
        auto& [list, next] = *state;
        const bool answer = list[std::min(next, list.size() - 1)];
        ++next;
        return answer;
    };
}

const auto always = [] { return true; };

// Gives the agent's program `mode` and seals the bundle again as it now is.
std::function<void(const SigningRoot&, const stdfs::path&)> resealedWithMode(unsigned mode) {
    return [mode](const SigningRoot& root, const stdfs::path& bundle) {
        stdfs::permissions(bundle / "Contents/MacOS/QuenlithRuntime", stdfs::perms(mode));
        root.sign(bundle, "com.quenlith.runtime");
    };
}

} // namespace

TEST(EngineInstallation, RefusesAnythingButTheExpectedInstallation) {
    struct Case {
        const char* name;
        std::string plist;
        std::function<void(const SigningRoot&, const stdfs::path& bundle)> spoil;
        bool valid;
    };
    const auto none = [](const SigningRoot&, const stdfs::path&) {};
    const std::string interval = "<key>ThrottleInterval</key><integer>10</integer>";
    const std::vector<Case> cases = {
        {"as expected", agentPlist(), none, true},
        {"a seventh key", agentPlist(interval, interval + "<key>KeepAlive</key><true/>"), none, false},
        {"a missing key", agentPlist(interval, ""), none, false},
        {"throttle interval 5", agentPlist(interval, "<key>ThrottleInterval</key><integer>5</integer>"), none, false},
        {"throttle interval as text", agentPlist(interval, "<key>ThrottleInterval</key><string>10</string>"), none,
         false},
        {"throttle interval as a real", agentPlist(interval, "<key>ThrottleInterval</key><real>10</real>"), none, false},
        {"another process type", agentPlist("Interactive", "Background"), none, false},
        {"another program", agentPlist("QuenlithRuntime</string></array>", "Other</string></array>"), none, false},
        {"more arguments", agentPlist("QuenlithRuntime</string></array>", "QuenlithRuntime</string><string>-v</string></array>"),
         none, false},
        {"a service that is false", agentPlist("<key>com.quenlith.runtime</key><true/>", "<key>com.quenlith.runtime</key><false/>"),
         none, false},
        {"16 385 bytes", agentPlist("</plist>\n", "</plist>\n" + std::string(16385 - agentPlist().size(), ' ')), none,
         false},
        {"16 384 bytes", agentPlist("</plist>\n", "</plist>\n" + std::string(16384 - agentPlist().size(), ' ')), none,
         true},
        {"a group-writable bundle", agentPlist(),
         [](const SigningRoot&, const stdfs::path& bundle) { stdfs::permissions(bundle, stdfs::perms(0775)); }, false},
        {"a group-writable folder above", agentPlist(),
         [](const SigningRoot& root, const stdfs::path&) { stdfs::permissions(root.path("var/lib"), stdfs::perms(0775)); },
         false},
        {"a second link to the job definition", agentPlist(),
         [](const SigningRoot& root, const stdfs::path& bundle) {
             stdfs::create_hard_link(bundle / "Contents/Library/LaunchAgents/com.quenlith.runtime.plist",
                                     root.path("var/lib/second-link"));
         },
         false},
        {"an executable owned by a user", agentPlist(),
         [](const SigningRoot&, const stdfs::path& bundle) {
             (void)!::chown((bundle / "Contents/MacOS/QuenlithRuntime").c_str(), ownUser(), 0);
         },
         false},
        // Sealed again as they are, so that only the mode tells them apart: an agent its user may read
        // starts dumpable, an agent its user may not run does not start at all.
        {"a readable executable (0755)", agentPlist(), resealedWithMode(0755), false},
        {"an executable readable by its group (0751)", agentPlist(), resealedWithMode(0751), false},
        {"an executable of root alone (0700)", agentPlist(), resealedWithMode(0700), false},
        // Set-group-ID in the product's group is how a user's exec of it proves itself ours.
        {"execute-only but not set-group-ID, sealed again (0711)", agentPlist(), resealedWithMode(0711), false},
        {"set-group-ID in the product's group, sealed again (02711)", agentPlist(), resealedWithMode(02711), true},
        {"set-group-ID in root's group", agentPlist(),
         [](const SigningRoot& root, const stdfs::path& bundle) {
             const auto program = bundle / "Contents/MacOS/QuenlithRuntime";
             ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
             stdfs::permissions(program, stdfs::perms(02711));
             root.sign(bundle, "com.quenlith.runtime");
         },
         false},
        {"a file added to the bundle", agentPlist(),
         [](const SigningRoot& root, const stdfs::path&) {
             root.writeFile(std::string(kRuntimeBundle) + "/Contents/Resources/extra", "x");
         },
         false},
    };
    for (const auto& c : cases) {
        SigningRoot root;
        const auto bundle = installAgent(root, c.plist);
        c.spoil(root, bundle);
        const SystemPolicyEngineService service(root.layout());
        const auto valid = service.validateInstallation();
        EXPECT_EQ(valid.has_value(), c.valid) << c.name;
        if (!valid) {
            EXPECT_EQ(valid.error().failure, PolicyEngineServiceFailure::unsafeInstallation) << c.name;
        }
    }
}

TEST(EngineActivation, CommandsForEachAnswer) {
    struct Case {
        const char* name;
        std::uint32_t uid;
        bool installed;
        std::function<void(const FakeLaunchctl&)> configure;
        std::function<bool()> stillRequired;
        std::vector<std::string> calls;
        std::optional<PolicyEngineServiceFailure> failure;
        std::string message = {}; // what the failure's message says, when given
        std::chrono::milliseconds launchctlLimit = SystemPolicyEngineService::defaultLaunchctlTimeLimit;
    };
    const auto none = [](const FakeLaunchctl&) {};
    const std::string domain = "gui/" + std::to_string(ownUser());
    const std::string service = domain + "/com.quenlith.runtime";
    const std::vector<Case> cases = {
        {"a system user", 499, true, none, always, {}, std::nullopt},
        {"no longer required", ownUser(), true, none, answering({false}), {}, std::nullopt},
        {"no session", ownUser(), false, [&](const FakeLaunchctl& f) { f.status("print " + domain, 112); }, always,
         {"print " + domain}, std::nullopt},
        {"not installed", ownUser(), false, none, always, {"print " + domain},
         PolicyEngineServiceFailure::unsafeInstallation},
        {"started", ownUser(), true, none, always,
         {"print " + domain, "bootstrap " + domain, "print " + service, "kickstart " + service, "print " + service},
         std::nullopt},
        {"no longer required before the start", ownUser(), true, none, answering({true, true, false}),
         {"print " + domain, "bootstrap " + domain, "bootout " + service}, std::nullopt},
        {"the start fails", ownUser(), true, [&](const FakeLaunchctl& f) { f.status("kickstart " + service, 1); }, always,
         {"print " + domain, "bootstrap " + domain, "print " + service, "kickstart " + service},
         PolicyEngineServiceFailure::unavailable},
        {"the start hangs", ownUser(), true, [&](const FakeLaunchctl& f) { f.hang("kickstart " + service); }, always,
         {"print " + domain, "bootstrap " + domain, "print " + service, "kickstart " + service},
         PolicyEngineServiceFailure::unavailable, "launchctl kickstart " + service + " did not end within 5 s", 5s},
        {"the session's domain does not answer", ownUser(), true,
         [&](const FakeLaunchctl& f) { f.hang("print " + domain); }, always, {"print " + domain},
         PolicyEngineServiceFailure::unavailable, "launchctl print " + domain + " did not end within 5 s", 5s},
        {"no longer required after the start", ownUser(), true, [&](const FakeLaunchctl& f) { f.status("print " + service, 113); },
         answering({true, true, true, false}),
         {"print " + domain, "bootstrap " + domain, "print " + service, "kickstart " + service, "bootout " + service,
          "print " + service},
         std::nullopt},
        // The job's label loaded by someone else from another definition is loaded again from the
        // installed one.
        {"loaded from another definition", ownUser(), true,
         [&](const FakeLaunchctl& f) { f.output("print " + service, service + " = {\n\tpath = /tmp/other.plist\n}\n"); },
         always,
         {"print " + domain, "bootstrap " + domain, "print " + service, "bootout " + service, "bootstrap " + domain,
          "print " + service, "kickstart " + service, "print " + service},
         std::nullopt},
        // A process the job runs that this service did not start is started anew.
        {"running a process it did not start", ownUser(), true,
         [&](const FakeLaunchctl& f) {
             f.output("print " + service, service + " = {\n\tpath = " +
                                              f.root.path(std::string(kRuntimeBundle) +
                                                          "/Contents/Library/LaunchAgents/com.quenlith.runtime.plist")
                                                  .string() +
                                              "\n\tpid = " + std::to_string(::getpid()) + "\n}\n");
         },
         always,
         {"print " + domain, "bootstrap " + domain, "print " + service, "kickstart -k " + service, "print " + service},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SigningRoot root;
        FakeLaunchctl launchctl(root);
        if (c.installed) {
            installAgent(root);
        }
        c.configure(launchctl);
        const SystemPolicyEngineService engine(launchctl.layout(), nullptr, c.launchctlLimit);
        const auto activated = engine.activate(c.uid, c.stillRequired);
        EXPECT_EQ(activated.has_value(), !c.failure) << c.name;
        if (!activated && c.failure) {
            EXPECT_EQ(activated.error().failure, *c.failure) << c.name;
            EXPECT_NE(activated.error().message.find(c.message), std::string::npos) << c.name << ": " << activated.error().message;
        }
        auto calls = launchctl.calls();
        // The bootstrap names the job definition's path on this machine.
        for (auto& call : calls) {
            if (call.starts_with("bootstrap ")) {
                EXPECT_EQ(call, "bootstrap " + domain + " " +
                                    root.path(std::string(kRuntimeBundle) +
                                              "/Contents/Library/LaunchAgents/com.quenlith.runtime.plist")
                                        .string())
                    << c.name;
                call = "bootstrap " + domain;
            }
        }
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

TEST(EngineStop, UnloadsTheUsersJobAndFailsWhileItStaysLoaded) {
    const std::string service = "gui/501/com.quenlith.runtime";
    {
        SigningRoot root;
        FakeLaunchctl launchctl(root);
        SystemPolicyEngineService engine(launchctl.layout());
        EXPECT_TRUE(engine.stopForMaintenance(std::nullopt).has_value());
        EXPECT_TRUE(launchctl.calls().empty());
        EXPECT_TRUE(engine.stopForMaintenance(499u).has_value());
        EXPECT_TRUE(launchctl.calls().empty());
    }
    {
        SigningRoot root;
        FakeLaunchctl launchctl(root);
        launchctl.status("print " + service, 113);
        SystemPolicyEngineService engine(launchctl.layout());
        EXPECT_TRUE(engine.stopForMaintenance(501u).has_value());
        EXPECT_EQ(launchctl.calls(), (std::vector<std::string>{"bootout " + service, "print " + service}));
    }
    {
        SigningRoot root;
        FakeLaunchctl launchctl(root);
        SystemPolicyEngineService engine(launchctl.layout());
        const auto stopped = engine.stopForMaintenance(501u);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error().failure, PolicyEngineServiceFailure::failedToStop);
    }
}

// An instance of the job is the process the service manager runs for the user's job; every process of
// the signed agent's code is listed, so that stopping stops them all.
TEST(EngineInstances, TheSignedAgentAndNothingElse) {
    SigningRoot root;
    FakeLaunchctl launchctl(root);
    const auto bundle = installAgent(root);
    const auto executable = bundle / "Contents/MacOS/QuenlithRuntime";
    const SystemPolicyEngineService engine(launchctl.layout());
    auto agent = startProcess(executable, {"sleep"});
    const auto startOf = [](pid_t pid) {
        return static_cast<std::uint64_t>(*quenlith::platform::proc::startIdentity(pid));
    };
    const PolicyEngineInstance expected{ownUser(), agent.pid(), startOf(agent.pid()), PolicyEngineJob::runtime};
    const std::string job = "print gui/" + std::to_string(ownUser()) + "/com.quenlith.runtime";
    EXPECT_EQ(engine.instance(agent.pid(), ownUser(), PolicyEngineJob::runtime), std::nullopt) << "the job is not running";
    launchctl.output(job, "gui/" + std::to_string(ownUser()) + "/com.quenlith.runtime = {\n\tstate = running\n\tpid = " +
                              std::to_string(agent.pid()) + "\n}\n");
    EXPECT_EQ(engine.jobPid(ownUser(), PolicyEngineJob::runtime), agent.pid());
    // The job runs it, but this service did not see it start: not the user's agent (the service
    // manager's instance that this service activated is shown with the supervisor below).
    EXPECT_EQ(engine.instance(agent.pid(), ownUser(), PolicyEngineJob::runtime), std::nullopt);
    // The same signed program started by hand: listed, but not the user's agent.
    auto byHand = startProcess(executable, {"sleep"});
    EXPECT_EQ(engine.instance(byHand.pid(), ownUser(), PolicyEngineJob::runtime), std::nullopt);
    const auto found = engine.instances(PolicyEngineJob::runtime);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, (std::vector<PolicyEngineInstance>{
                          expected, PolicyEngineInstance{ownUser(), byHand.pid(), startOf(byHand.pid()), PolicyEngineJob::runtime}}));
    // A copy elsewhere is not the agent.
    auto copy = startProcess(root.installProgram("opt/tools/copy", executable), {"sleep"});
    EXPECT_EQ(engine.instance(copy.pid(), ownUser(), PolicyEngineJob::runtime), std::nullopt);
    // Nor can the user have the system's ELF interpreter run the agent's program (which would start it
    // dumpable, outside its exec): the program is execute-only, so the loader cannot even read it. The
    // listing is as before.
    if (::access("/lib64/ld-linux-x86-64.so.2", X_OK) == 0) {
        quenlith::platform::proc::ChildOptions options;
        options.identity = quenlith::platform::proc::ChildIdentity{ownUser(), static_cast<gid_t>(ownUser()), {}};
        options.output = quenlith::platform::proc::ChildOutput::discard;
        options.timeLimit = std::chrono::seconds(30);
        const auto interpreted = proc::runChild("/lib64/ld-linux-x86-64.so.2", {executable.string(), "sleep"}, options);
        ASSERT_TRUE(interpreted.exit.has_value());
        EXPECT_NE(interpreted.terminationStatus(), 0);
        EXPECT_EQ(engine.instances(PolicyEngineJob::runtime), found);
    }
    // Once the bundle's seal is broken, a process running the agent's executable is not the agent.
    root.writeFile(std::string(kRuntimeBundle) + "/Contents/Resources/extra", "x");
    const auto unsafe = engine.instances(PolicyEngineJob::runtime);
    ASSERT_FALSE(unsafe.has_value());
    EXPECT_EQ(unsafe.error().failure, PolicyEngineServiceFailure::unsafeInstallation);
    EXPECT_FALSE(engine.stopForMaintenance(std::nullopt).has_value());
}

// The agent connects as soon as it runs, which may be before the activation that started it has read
// the job's pid back. While that activation runs, the job's process that started after the start was
// asked for is the user's agent (and remembered as such); one that started before is not.
TEST(EngineInstances, AnAgentConnectingWhileItsActivationRunsIsTheUsersAgent) {
    SigningRoot root;
    FakeLaunchctl launchctl(root);
    const auto executable = installAgent(root) / "Contents/MacOS/QuenlithRuntime";
    const SystemPolicyEngineService engine(launchctl.layout());
    const std::string service = "gui/" + std::to_string(ownUser()) + "/com.quenlith.runtime";
    const auto jobRuns = [&](pid_t pid) {
        launchctl.output("print " + service,
                         service + " = {\n\tstate = running\n\tpid = " + std::to_string(pid) + "\n}\n");
    };
    auto earlier = startProcess(executable, {"sleep"});
    // Past the clock tick by which a start identity may lie before the start request.
    const auto tick = 1'000'000 / std::max(1L, ::sysconf(_SC_CLK_TCK));
    const auto earlierStart = *quenlith::platform::proc::startIdentity(earlier.pid());
    ASSERT_TRUE(eventually([&] { return quenlith::platform::proc::bootClockMicroseconds() > earlierStart + 2 * tick; }));
    launchctl.close("kickstart " + service);
    std::atomic<bool> finished{false};
    std::thread activation([&] {
        EXPECT_TRUE(engine.activate(ownUser(), always).has_value());
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return launchctl.called("kickstart " + service); }));
    jobRuns(earlier.pid());
    EXPECT_EQ(engine.instance(earlier.pid(), ownUser(), PolicyEngineJob::runtime), std::nullopt)
        << "it started before the activation asked for the start";
    auto agent = startProcess(executable, {"sleep"});
    jobRuns(agent.pid());
    const auto found = engine.instance(agent.pid(), ownUser(), PolicyEngineJob::runtime);
    // The start is held until the test lets it go, however long the steps above took.
    EXPECT_FALSE(finished) << "the activation ended before the agent was asked for";
    launchctl.open("kickstart " + service);
    activation.join();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pid, agent.pid());
    EXPECT_EQ(engine.activatedInstance(ownUser()), found);
    EXPECT_EQ(engine.instance(agent.pid(), ownUser(), PolicyEngineJob::runtime), found);
    // With no activation running, a process of the job this service did not see start is not the agent.
    auto later = startProcess(executable, {"sleep"});
    jobRuns(later.pid());
    EXPECT_EQ(engine.instance(later.pid(), ownUser(), PolicyEngineJob::runtime), std::nullopt);
}

TEST(EngineRetire, TerminatesAndEscalatesToKill) {
    SigningRoot root;
    const auto executable = installAgent(root) / "Contents/MacOS/QuenlithRuntime";
    const SystemPolicyEngineService engine(root.layout());

    // Retiring concerns every process of the agent's code, whoever started it.
    const auto instanceOf = [](const auto& child) -> std::optional<PolicyEngineInstance> {
        const auto start = quenlith::platform::proc::startIdentity(child.pid());
        if (!start) {
            return std::nullopt;
        }
        return PolicyEngineInstance{ownUser(), child.pid(), static_cast<std::uint64_t>(*start), PolicyEngineJob::runtime};
    };
    auto polite = startSleeper(root, executable);
    const auto politeInstance = instanceOf(polite);
    ASSERT_TRUE(politeInstance.has_value());
    EXPECT_TRUE(engine.retire(*politeInstance, always).has_value());
    auto exit = polite.wait(std::chrono::seconds(5));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGTERM);

    auto stubborn = startSleeper(root, executable, {"--ignore-term"});
    const auto stubbornInstance = instanceOf(stubborn);
    ASSERT_TRUE(stubbornInstance.has_value());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine.retire(*stubbornInstance, always).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    exit = stubborn.wait(std::chrono::seconds(5));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGKILL);

    // Not wanted any more, or not the instance any more: nothing is sent.
    auto kept = startProcess(executable, {"sleep"});
    auto keptInstance = *instanceOf(kept);
    EXPECT_TRUE(engine.retire(keptInstance, [] { return false; }).has_value());
    keptInstance.start += 1;
    EXPECT_TRUE(engine.retire(keptInstance, always).has_value());
    EXPECT_FALSE(kept.wait(std::chrono::milliseconds(100)).has_value());
}

// The engine service over the real service manager: the supervisor under the test's root, reached
// through the launchctl stand-in.
TEST(EngineWithSupervisor, ActivatesTheSignedAgentAsTheUserAndStopsIt) {
    SigningRoot root;
    root.makeFolders(root.path("run/user/" + std::to_string(ownUser())));
    const auto bundle = installAgent(root);
    const quenlith::platform::layout::Layout layout(root.root().path(), stdfs::path(LAUNCHCTL).parent_path());
    const SystemPolicyEngineService engine(layout);

    proc::ChildOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUENLITH_ROOT=" + root.root().path().string()};
    options.output = proc::ChildOutput::discard;
    auto supervisor = proc::spawnChild(SUPERVISOR, {}, options);
    ASSERT_TRUE(supervisor.has_value());
    struct Stop {
        proc::Child& child;
        ~Stop() {
            child.signal(SIGTERM);
            child.wait(std::chrono::seconds(10));
        }
    } stop{*supervisor};
    ASSERT_TRUE(eventually([&] { return engine.launchctl({"print", "system"}) == 0; }));
    const std::string service = "gui/" + std::to_string(ownUser()) + "/com.quenlith.runtime";

    // An unsafe installation is refused before anything is loaded or started.
    stdfs::permissions(bundle, stdfs::perms(0775));
    const auto refused = engine.activate(ownUser(), always);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().failure, PolicyEngineServiceFailure::unsafeInstallation);
    EXPECT_EQ(engine.launchctl({"print", service}), 113);
    stdfs::permissions(bundle, stdfs::perms(0755));

    ASSERT_TRUE(engine.activate(ownUser(), always).has_value());
    std::vector<PolicyEngineInstance> running;
    ASSERT_TRUE(eventually([&] {
        const auto found = engine.instances(PolicyEngineJob::runtime);
        running = found ? *found : std::vector<PolicyEngineInstance>{};
        return running.size() == 1;
    }));
    EXPECT_EQ(running[0].uid, ownUser());
    EXPECT_EQ(engine.launchctl({"print", service}), 0);
    // The supervisor's "pid = N" names it, and this service saw it start: it is the user's agent.
    EXPECT_EQ(engine.instance(running[0].pid, ownUser(), PolicyEngineJob::runtime), running[0]);
    // Activated again while it runs, it stays the user's agent.
    ASSERT_TRUE(engine.activate(ownUser(), always).has_value());
    EXPECT_EQ(engine.instances(PolicyEngineJob::runtime).value(), running);
    EXPECT_EQ(engine.instance(running[0].pid, ownUser(), PolicyEngineJob::runtime), running[0]);

    ASSERT_TRUE(engine.stopForMaintenance(std::nullopt).has_value());
    EXPECT_EQ(engine.launchctl({"print", service}), 113);
    EXPECT_TRUE(engine.instances(PolicyEngineJob::runtime).value().empty());

    // The user loads and starts the installed definition on their own: the service manager runs the
    // signed agent, listed like any instance, but it is not the user's agent. The service's next
    // activation starts the job anew, and the process it sees start is.
    // The build folder may be closed to the user: the user's launchctl runs from a copy in the root.
    const auto userLaunchctl = root.installProgram("usr/local/bin/launchctl", LAUNCHCTL);
    const auto asUser = [&](std::vector<std::string> arguments) {
        proc::ChildOptions userOptions;
        userOptions.environment = options.environment;
        userOptions.identity = proc::ChildIdentity{ownUser(), static_cast<gid_t>(ownUser()), {}};
        userOptions.timeLimit = std::chrono::seconds(10);
        return proc::runChild(userLaunchctl, arguments, userOptions).terminationStatus();
    };
    const auto definition = bundle / "Contents/Library/LaunchAgents/com.quenlith.runtime.plist";
    ASSERT_EQ(asUser({"bootstrap", "gui/" + std::to_string(ownUser()), definition.string()}), 0);
    ASSERT_EQ(asUser({"kickstart", service}), 0);
    std::optional<PolicyEngineInstance> own;
    ASSERT_TRUE(eventually([&] {
        const auto found = engine.instances(PolicyEngineJob::runtime);
        if (found && found->size() == 1) {
            own = found->front();
        }
        return own.has_value();
    }));
    EXPECT_EQ(engine.jobPid(ownUser(), PolicyEngineJob::runtime), own->pid);
    EXPECT_EQ(engine.instance(own->pid, ownUser(), PolicyEngineJob::runtime), std::nullopt);
    ASSERT_TRUE(engine.activate(ownUser(), always).has_value());
    std::optional<PolicyEngineInstance> activated;
    ASSERT_TRUE(eventually([&] {
        const auto found = engine.instances(PolicyEngineJob::runtime);
        if (found && found->size() == 1 && found->front() != *own) {
            activated = found->front();
        }
        return activated.has_value();
    }));
    EXPECT_EQ(engine.instance(activated->pid, ownUser(), PolicyEngineJob::runtime), activated);
    EXPECT_EQ(engine.instance(own->pid, ownUser(), PolicyEngineJob::runtime), std::nullopt);
    // Once the bundle's seal is broken, the activated process is not the agent any more.
    root.writeFile(std::string(kRuntimeBundle) + "/Contents/Resources/extra", "x");
    EXPECT_EQ(engine.instance(activated->pid, ownUser(), PolicyEngineJob::runtime), std::nullopt);
    stdfs::remove(root.path(std::string(kRuntimeBundle) + "/Contents/Resources/extra"));
    stdfs::remove(root.path(std::string(kRuntimeBundle) + "/Contents/Resources"));
    ASSERT_TRUE(engine.stopForMaintenance(std::nullopt).has_value());
}
