// A program started as "ld.so PROGRAM" runs while its image is the system's ELF interpreter, a file of
// the distribution. The scan judges it as the program the interpreter mapped, so every rule that
// applies to the program applies to it; an interpreter whose program cannot be told is not exempt.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/product_group.hpp"
#include "identity_fixture.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policyd/enforcement/system_policy_enforcement_sink.hpp"
#include "policyd/enforcement/system_policy_process_inventory.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;
using quenlith::policy::PolicyApplicationMode;
using quenlith::policy::PolicyApplicationPolicy;
using quenlith::policy::PolicyProcessIdentity;
using quenlith::policy::PolicyProcessObservation;

namespace {

// The interpreter at its usual places on this machine.
std::vector<stdfs::path> interpreters() {
    std::vector<stdfs::path> out;
    for (const char* path : {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}) {
        if (::access(path, X_OK) == 0) {
            out.emplace_back(path);
        }
    }
    return out;
}


// Starts `program` in "sleep" mode with `options` as the test user, directly or through `interpreter`,
// and waits until it has set itself up.
TestProcess startSleeping(const SigningRoot& root, const stdfs::path& program, const std::vector<std::string>& options,
                          const std::optional<stdfs::path>& interpreter) {
    static int counter = 0;
    const auto shared = root.path("shared");
    root.makeFolders(shared);
    stdfs::permissions(shared, stdfs::perms(0777));
    const auto ready = shared / ("interpreted-ready-" + std::to_string(++counter));
    std::vector<std::string> arguments{"sleep"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("--ready");
    arguments.push_back(ready.string());
    if (interpreter) {
        arguments.insert(arguments.begin(), program.string());
    }
    quenlith::platform::proc::ChildOptions childOptions;
    childOptions.identity = quenlith::platform::proc::ChildIdentity{ownUser(), static_cast<gid_t>(ownUser()), {}};
    childOptions.workingDirectory = "/";
    auto child = quenlith::platform::proc::spawnChild(interpreter ? *interpreter : program, arguments, childOptions);
    if (!child) {
        throw std::runtime_error("cannot start " + program.string());
    }
    TestProcess process(std::move(*child));
    if (!eventually([&] { return stdfs::exists(ready); })) {
        throw std::runtime_error("the test process did not get ready");
    }
    return process;
}

// The process's observation in a scan. A scan that could not read everything (the machine beside it
// starts and ends processes) is taken again a little later, as the daemon's next tick would.
std::optional<PolicyProcessObservation> observed(SystemPolicyProcessInventory& inventory, pid_t pid,
                                                 const std::set<std::string>& requirements,
                                                 const std::set<std::string>& digests, bool allowlistScan) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto coverage = inventory.coverageSnapshot(requirements, digests, allowlistScan);
        if (!coverage) {
            throw std::runtime_error(coverage.error().message);
        }
        for (const auto& observation : coverage->observations) {
            if (observation.pid == pid) {
                return observation;
            }
        }
        if (coverage->complete) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// Every observation of `pid` in a blocklist session's scan (several for a process judged by each of the
// programs it maps), once the process is seen; empty when a complete scan does not see it.
std::vector<PolicyProcessObservation> observedAll(SystemPolicyProcessInventory& inventory, pid_t pid,
                                                  const std::set<std::string>& requirements,
                                                  const std::set<std::string>& digests) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto coverage = inventory.coverageSnapshot(requirements, digests, false);
        if (!coverage) {
            throw std::runtime_error(coverage.error().message);
        }
        std::vector<PolicyProcessObservation> out;
        for (const auto& observation : coverage->observations) {
            if (observation.pid == pid) {
                out.push_back(observation);
            }
        }
        if (!out.empty() || coverage->complete) {
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// The scans run while another user starts and ends processes beside them.
class InterpretedPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        if (interpreters().empty()) {
            GTEST_SKIP() << "no x86-64 interpreter at its usual places";
        }
    }
    BusyMachine busy_;
};

} // namespace

// Each program once directly and once through each of the interpreter's usual paths: the observation is
// the same but for the process, and so is the decision, which the daemon's sink carries out.
TEST_F(InterpretedPrograms, AProgramRunByTheInterpreterIsJudgedAsThatProgram) {
    SigningRoot root;
    judgeOnlyTestUsers(root);
    const auto layout = root.layout();
    const std::string x11 = root.path("tmp/.X11-unix/X7").string();
    const DisplayServer display(x11);

    const auto demo = root.installProgram("opt/demo/demo");
    const auto chrome = root.installProgram("opt/google/chrome/chrome");
    const auto home = layout.homeOf(ownUser()).value();
    const auto viewer = root.installProgram(stdfs::relative(home / "apps/viewer/viewer", root.path("")).string());
    for (const auto& path : {home, home / "apps", home / "apps/viewer", viewer}) {
        ASSERT_EQ(::chown(path.c_str(), ownUser(), ownUser()), 0);
    }
    const auto application = root.makeBundle("opt/Quenlith.app", "com.quenlith.app", "Quenlith") / "Contents/MacOS/Quenlith";
    const auto terminal = root.installProgram("usr/bin/example-terminal");
    root.writeDesktopEntry("org.gnome.Terminal", "example-terminal --window");

    const std::string chromeRequirement = "identifier com.google.Chrome and anchor apple generic";
    const std::string controller(quenlith::policy::PolicyProcessEligibility::controllerRequirement);
    const auto byDigest = [](const stdfs::path& program) {
        return std::vector<PolicyProcessIdentity>{PolicyProcessIdentity(quenlith::policy::PolicyUnsignedIdentity{digestOf(program)})};
    };
    struct Case {
        const char* name;
        stdfs::path program;
        std::vector<std::string> options;
        PolicyApplicationMode mode;
        std::vector<PolicyProcessIdentity> listed;
        bool blockDisablingApps;
        std::set<std::string> requirements;
        bool blocked;
    };
    const std::vector<Case> cases = {
        {"the demo program named by digest", demo, {}, PolicyApplicationMode::blocklist, byDigest(demo), false, {}, true},
        {"a browser at its vendor path", chrome, {}, PolicyApplicationMode::blocklist, {}, false, {chromeRequirement},
         false},
        {"a display client in an allowlist session", viewer, {"--connect", x11}, PolicyApplicationMode::allowlist, {},
         false, {}, true},
        // Readable, it runs without the product's group however it starts: any other program.
        {"the product's application, readable, in an allowlist session", application, {"--connect", x11},
         PolicyApplicationMode::allowlist, {}, false, {controller}, true},
        {"a terminal while applications that switch protection off are blocked", terminal, {},
         PolicyApplicationMode::blocklist, {}, true, {"anchor apple"}, true},
    };

    const auto resolver = std::make_shared<PolicyProcessIdentityResolver>(layout);
    SystemPolicyProcessInventory inventory(resolver);
    SystemPolicyEnforcementSink sink(resolver);
    const quenlith::policy::PolicyProcessEligibility eligibility(layout);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyApplicationPolicy policy;
        policy.mode = c.mode;
        policy.listedIdentities = c.listed;
        policy.blockDisablingApps = c.blockDisablingApps;
        std::set<std::string> digests;
        for (const auto& identity : c.listed) {
            digests.insert(identity.asUnsigned()->executableSHA256);
        }
        const bool allowlist = c.mode == PolicyApplicationMode::allowlist;

        // A display client counts as one once the display has accepted its connection.
        const bool connects = !c.options.empty();
        const auto start = [&](const std::optional<stdfs::path>& interpreter) {
            const auto before = display.connections();
            auto child = startSleeping(root, c.program, c.options, interpreter);
            if (connects && !eventually([&] { return display.connections() > before; })) {
                throw std::runtime_error("the display never accepted the client's connection");
            }
            return child;
        };
        std::optional<PolicyProcessObservation> direct;
        {
            auto child = start(std::nullopt);
            direct = observed(inventory, child.pid(), c.requirements, digests, allowlist);
        }
        ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(direct->executablePath, c.program.string());
        const auto decide = [&](const PolicyProcessObservation& o) {
            return eligibility.shouldBlock(o, policy, quenlith::policy::PolicyMode::normal, ::getpid());
        };
        EXPECT_EQ(decide(*direct), c.blocked);

        for (const auto& interpreter : interpreters()) {
            SCOPED_TRACE(interpreter.string());
            auto child = start(interpreter);
            const auto through = observed(inventory, child.pid(), c.requirements, digests, allowlist);
            ASSERT_TRUE(through.has_value());
            auto same = *through;
            same.pid = direct->pid;
            same.startIdentity = direct->startIdentity;
            EXPECT_EQ(same, *direct) << "the same program, but for the process";
            EXPECT_EQ(decide(*through), c.blocked);
            if (c.blocked) {
                EXPECT_TRUE(sink.signal(*through, false, [](const auto&) { return true; }));
                const auto exit = child.wait(std::chrono::seconds(10));
                ASSERT_TRUE(exit.has_value());
                EXPECT_FALSE(exit->exited);
                EXPECT_EQ(exit->signal, SIGTERM);
            }
        }
    }
}

// The product's application as the installer installs it (set-group-ID in the product's group) holds
// the group and is exempt in an allowlist session; the interpreter cannot even read it.
TEST_F(InterpretedPrograms, TheInstalledApplicationIsExemptWithTheProductsGroup) {
    SigningRoot root;
    judgeOnlyTestUsers(root);
    const auto layout = root.layout();
    const std::string x11 = root.path("tmp/.X11-unix/X7").string();
    const DisplayServer display(x11);
    const auto bundle = root.makeBundle("opt/Quenlith.app", "com.quenlith.app", "Quenlith", false);
    quenlith::testing::installAsProductProgram(bundle / "Contents/MacOS/Quenlith", layout);
    root.sign(bundle, "com.quenlith.app");
    const std::string controller(quenlith::policy::PolicyProcessEligibility::controllerRequirement);
    const auto resolver = std::make_shared<PolicyProcessIdentityResolver>(layout);
    SystemPolicyProcessInventory inventory(resolver);
    const quenlith::policy::PolicyProcessEligibility eligibility(layout);
    PolicyApplicationPolicy policy;
    policy.mode = PolicyApplicationMode::allowlist;

    const auto before = display.connections();
    auto child = startSleeping(root, bundle / "Contents/MacOS/Quenlith", {"--connect", x11}, std::nullopt);
    ASSERT_TRUE(eventually([&] { return display.connections() > before; }));
    const auto seen = observed(inventory, child.pid(), {controller}, {}, true);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->satisfiedDesignatedRequirements, std::set<std::string>{controller});
    EXPECT_FALSE(eligibility.shouldBlock(*seen, policy, quenlith::policy::PolicyMode::normal, ::getpid()));
}

// When the interpreter has mapped no program yet, or more than one, its program cannot be told: in an
// allowlist session's scan it is an application of its own known by its digest, and terminated; in a
// blocklist session it is judged by what can be read, the interpreter itself and each program it maps.
TEST_F(InterpretedPrograms, AnInterpreterWhoseProgramCannotBeToldIsNotExempt) {
    SigningRoot root;
    judgeOnlyTestUsers(root);
    const auto layout = root.layout();
    const auto demo = root.installProgram("opt/demo/demo");
    const auto other = root.installProgram("opt/tools/other");
    const auto shared = root.path("shared");
    root.makeFolders(shared);
    stdfs::permissions(shared, stdfs::perms(0777));
    const auto fifo = shared / "program-pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const auto interpreter = interpreters().front();
    const std::string interpreterFile = stdfs::canonical(interpreter).string();
    const std::string interpreterDigest = digestOf(interpreterFile);

    const auto resolver = std::make_shared<PolicyProcessIdentityResolver>(layout);
    SystemPolicyProcessInventory inventory(resolver);
    SystemPolicyEnforcementSink sink(resolver);
    const quenlith::policy::PolicyProcessEligibility eligibility(layout);
    const auto policyOf = [](PolicyApplicationMode mode, const std::string& digest) {
        PolicyApplicationPolicy policy;
        policy.mode = mode;
        if (!digest.empty()) {
            policy.listedIdentities = {PolicyProcessIdentity(quenlith::policy::PolicyUnsignedIdentity{digest})};
        }
        return policy;
    };
    const auto decide = [&](const PolicyProcessObservation& o, const PolicyApplicationPolicy& policy) {
        return eligibility.shouldBlock(o, policy, quenlith::policy::PolicyMode::normal, ::getpid());
    };

    struct Case {
        const char* name;
        std::function<TestProcess()> start;
        bool mapsDemo;
    };
    const Case cases[] = {
        {"no program mapped yet (it waits to read one)",
         [&] {
             quenlith::platform::proc::ChildOptions options;
             options.identity = quenlith::platform::proc::ChildIdentity{ownUser(), static_cast<gid_t>(ownUser()), {}};
             auto child = quenlith::platform::proc::spawnChild(interpreter, {fifo.string()}, options);
             if (!child) {
                 throw std::runtime_error("cannot start the interpreter");
             }
             TestProcess process(std::move(*child));
             quenlith::testing::waitForImage(process.pid(), interpreterFile);
             return process;
         },
         false},
        {"two programs mapped", [&] { return startSleeping(root, demo, {"--map", other.string()}, interpreter); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = c.start();
        const auto inAllowlist = observed(inventory, child.pid(), {}, {}, true);
        ASSERT_TRUE(inAllowlist.has_value());
        EXPECT_EQ(inAllowlist->executablePath, interpreterFile);
        EXPECT_EQ(inAllowlist->bundlePath, interpreterFile);
        EXPECT_EQ(inAllowlist->executableSHA256, interpreterDigest);
        EXPECT_TRUE(decide(*inAllowlist, policyOf(PolicyApplicationMode::allowlist, "")));
        EXPECT_FALSE(decide(*inAllowlist, policyOf(PolicyApplicationMode::allowlist, interpreterDigest)))
            << "allowed by its digest";

        // In a blocklist session it is judged by what can be read: the interpreter itself and each
        // program it maps, and blocked when any of them is.
        const auto inBlocklist = observedAll(inventory, child.pid(), {}, {digestOf(demo), interpreterDigest});
        ASSERT_FALSE(inBlocklist.empty());
        EXPECT_EQ(inBlocklist.front().bundlePath, std::nullopt);
        EXPECT_EQ(inBlocklist.front().executableSHA256, interpreterDigest);
        const auto anyBlocked = [&](const PolicyApplicationPolicy& policy) {
            return std::any_of(inBlocklist.begin(), inBlocklist.end(),
                               [&](const auto& observation) { return decide(observation, policy); });
        };
        EXPECT_EQ(anyBlocked(policyOf(PolicyApplicationMode::blocklist, digestOf(demo))), c.mapsDemo);
        EXPECT_TRUE(anyBlocked(policyOf(PolicyApplicationMode::blocklist, interpreterDigest)));
        EXPECT_EQ(inBlocklist.size(), c.mapsDemo ? 3u : 1u);

        EXPECT_TRUE(sink.signal(*inAllowlist, false, [](const auto&) { return true; }));
        const auto exit = child.wait(std::chrono::seconds(10));
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->signal, SIGTERM);
    }
}

// A program removed from its folder while the interpreter runs it is read through the process.
TEST_F(InterpretedPrograms, ARemovedProgramIsStillKnownByItsDigest) {
    SigningRoot root;
    judgeOnlyTestUsers(root);
    const auto doomed = root.installProgram("opt/tools/doomed");
    const auto digest = digestOf(doomed);
    auto child = startSleeping(root, doomed, {}, interpreters().front());
    stdfs::remove(doomed);
    const auto resolver = std::make_shared<PolicyProcessIdentityResolver>(root.layout());
    SystemPolicyProcessInventory inventory(resolver);
    const auto observation = observed(inventory, child.pid(), {}, {digest}, false);
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(observation->executablePath, doomed.string());
    EXPECT_EQ(observation->executableSHA256, digest);
    EXPECT_EQ(resolver->resolve(child.pid(), {}), observation);
}
