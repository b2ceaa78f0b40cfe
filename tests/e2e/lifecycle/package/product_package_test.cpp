// The product's packages as a user's machine meets them: built by the project's package builder, run
// by the package installer as root, their scripts running the sealed lifecycle builds against the real
// daemon under the service supervisor, with the console user taken from the seat file.
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include "busy_answer.hpp"
#include "daemon_keeper.hpp"
#include "product_machine.hpp"
#include "platform/bundle/running_bundle.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/packages/receipts.hpp"
#include "platform/privileged/privilege_broker.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "platform/fs/unique_fd.hpp"
#include "storage/quenlith_kept_copy.hpp"
#include "storage/quenlith_update_swap_record.hpp"
#include "support/lock_waiters.hpp"
#include "support/product_group.hpp"

namespace quenlith::testing::product {
namespace {

namespace stdfs = std::filesystem;
namespace tree = lifecycle::PolicyProductTree;
using namespace std::chrono_literals;
using guardian::saysGuardianIsBusy;

std::string marker(const stdfs::path& application) { return readText(application / "Contents/Resources/marker.txt"); }

class ProductPackageTest : public ProductPackagesTest {
protected:
    void SetUp() override {
        ProductPackagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        machine_ = std::make_unique<ProductMachine>();
    }
    void TearDown() override {
        if (HasFailure() && machine_) {
            std::cerr << "---- supervisor and daemon log ----\n" << machine_->supervisorLog() << std::endl;
        }
        machine_.reset();
    }

    ProductMachine& machine() { return *machine_; }

    // Installs `package` and expects the installer to succeed.
    std::string installed(const stdfs::path& package) {
        const auto result = machine().install(package);
        EXPECT_EQ(result.terminationStatus(), 0) << result.output;
        return result.output;
    }

    std::vector<std::string> productState() { return machine().productState(); }

    static bool waitForReady(guardian::RemotePeer& peer) { return product::waitForReady(peer); }
    RemovalRequest requestRemoval(const char* scope) { return machine().requestRemoval(packages(), scope); }

    std::unique_ptr<ProductMachine> machine_;
};

// On a machine without the product the preparation needs no daemon (none is installed or loaded) and
// the console user becomes the controller when the installed daemon starts.
TEST_F(ProductPackageTest, AFirstInstallOnAnEmptyMachineEnrolsTheConsoleUser) {
    ASSERT_FALSE(stdfs::exists(machine().daemonPlist()));
    const auto output = installed(packages().first);
    EXPECT_TRUE(contains(output, "action=journal operation=install phase=prepared")) << output;
    EXPECT_FALSE(contains(output, "action=claim")) << output;
    EXPECT_TRUE(contains(output, "action=apply-and-commit-current result=ok")) << output;
    // Nothing reached for the daemon before the apply loaded its definition.
    const auto log = machine().supervisorLog();
    const auto loaded = log.find("verb=bootstrap");
    ASSERT_NE(loaded, std::string::npos) << log;
    EXPECT_EQ(log.rfind("event=job_started", loaded), std::string::npos) << log;

    EXPECT_EQ(marker(machine().application()), "first\n");
    EXPECT_TRUE(stdfs::exists(machine().runtime() / "Contents/MacOS/QuenlithRuntime"));
    EXPECT_EQ(tree::digest(readText(machine().daemon())),
              tree::digest(readText(guardian::GuardianPrograms::ofThisBuild().daemon)));
    EXPECT_FALSE(stdfs::exists(machine().transactionFolder()));
    EXPECT_EQ(machine().tool("pkgutil", {"--pkg-info", "com.quenlith.pkg.product"}).terminationStatus(), 0);

    // The console user is the controller, and the installed application reaches the ready daemon.
    const auto policy = platform::json::Value::parse(readText(machine().stateFolder() / "Policy.json"));
    EXPECT_EQ(policy.value("controller_uid", 0), machine().user());
    EXPECT_TRUE(waitForReady(*machine().startApplication()));
}

// An update while the user's application runs as the controller: the controller build gets the
// product ticket as the console user, the daemon asks the application to quit before the exchange,
// and the transaction commits with the candidate in place.
TEST_F(ProductPackageTest, AnUpdateAsksTheRunningControllerToQuitAndCommitsTheExchange) {
    installed(packages().first);
    auto application = machine().startApplication();
    ASSERT_TRUE(waitForReady(*application));
    // The application holds its controller connection while the package installs.
    auto link = application->link(5s);
    ASSERT_EQ(link.hello(guardian::Messages::hello(100)).result(), "ok");
    ASSERT_TRUE(machine().applicationPid());
    // An idle daemon would end once that connection is 2 s old (a slow machine gets there before the
    // installer asks), and the application would be ended by signal rather than asked to quit on it.
    // The keeper's connections are the application's too, each asked to prepare: it keeps them open.
    std::optional<guardian::DaemonKeeper> keeper(std::in_place, application,
                                                 guardian::DaemonKeeper::Older::keptThroughMaintenance);

    const auto before = machine().supervisorLog().size();
    const auto output = installed(packages().updateA);
    keeper.reset();
    EXPECT_TRUE(contains(output, "action=journal operation=update phase=prepared")) << output;
    EXPECT_TRUE(contains(output, "action=apply-and-commit-current result=ok")) << output;
    // The ticket the controller build asked for is pending until the root build claims it as a
    // product update (the claim of a ticket that the console user's controller did not ask for fails).
    const auto daemon = machine().supervisorLog().substr(before);
    const auto pending = daemon.find("maintenance=pending");
    EXPECT_NE(pending, std::string::npos) << daemon;
    EXPECT_NE(daemon.find("maintenance=claimed", pending), std::string::npos) << daemon;
    EXPECT_TRUE(contains(machine().applicationLog(), "maintenance requested: ")) << machine().applicationLog();
    EXPECT_FALSE(machine().applicationPid());

    EXPECT_EQ(marker(machine().application()), "a\n");
    EXPECT_FALSE(stdfs::exists(machine().transactionFolder()));
    EXPECT_TRUE(waitForReady(*machine().startApplication()));
}

// The same package installed again on the complete product it made: the installer reports success and
// nothing of the product changes (its files, the daemon's record, no transaction left).
TEST_F(ProductPackageTest, TheSamePackageInstalledAgainSucceedsAndChangesNothing) {
    installed(packages().first);
    ASSERT_TRUE(waitForReady(*machine().startApplication()));
    const auto before = productState();
    const auto record = readText(machine().stateFolder() / "Policy.json");

    const auto output = installed(packages().first);
    EXPECT_TRUE(contains(output, "installer: The install was successful.")) << output;
    EXPECT_EQ(productState(), before);
    EXPECT_EQ(readText(machine().stateFolder() / "Policy.json"), record);
    EXPECT_FALSE(stdfs::exists(machine().transactionFolder()));
    // The status published for the controller is current again without anyone connecting: not
    // "maintenance" (what the daemon restarted by the installation published) until Guardian next
    // starts.
    const auto status = machine().root() / "var/lib/Quenlith Status" / std::to_string(machine().user()) /
                        "session.json";
    std::string health;
    EXPECT_TRUE(eventually(
        [&] {
            health = platform::json::Value::parse(readText(status)).value("health", "");
            return health == "ready";
        },
        15s, 200ms))
        << health;
    EXPECT_TRUE(waitForReady(*machine().startApplication()));
}


// A first installation refused at each of its checks: nobody, root, a system account or a uid without
// an account logged in at the desktop, or a stray application where the product's goes. The installer
// fails, the lifecycle tool says why in words a person can act on, and the machine is left as it was,
// not a file more (the installer's lock and folder, and the state folder the preparation makes,
// included).
TEST_F(ProductPackageTest, AFirstInstallRefusedAtEachCheckSaysWhyAndLeavesNothingBehind) {
    const auto seat = machine().root() / "run/systemd/seats/seat0";
    const auto stray = machine().application();
    const struct {
        const char* name;
        std::optional<uid_t> active; // none: no seat file
        bool strayApplication;
        const char* cause;
        bool sessionFolder = true; // "/run/user/<uid>" of the user at the seat
    } cases[] = {
        {"nobody is logged in", std::nullopt, false,
         "cause=\"No user is logged in at the desktop. Log in at the desktop"},
        {"root is logged in", 0, false, "cause=\"root cannot be the desktop user: the user logged in at the desktop is root"},
        {"root is at the seat without a session folder of its own", 0, false,
         "cause=\"root cannot be the desktop user: the user logged in at the desktop is root", false},
        {"a system account is logged in", 100, false,
         "cause=\"The user logged in at the desktop is a system account (uid 100). Log in at the desktop"},
        {"nobody is the user at the desktop", 65534, false,
         "cause=\"The user logged in at the desktop is a system account (uid 65534). Log in at the desktop"},
        {"a uid without an account is logged in", 3999999, false,
         "cause=\"The user logged in at the desktop (uid 3999999) has no account on this machine."},
        {"a stray application is where the product's goes", machine().user(), true, "cause=\""},
    };
    ASSERT_EQ(::getpwuid(3999999), nullptr) << "the test needs uid 3999999 to have no account";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(seat);
        if (c.active) {
            guardian::writeFile(seat, "ACTIVE_UID=" + std::to_string(*c.active) + "\n");
            const auto session = machine().root() / "run/user" / std::to_string(*c.active);
            if (c.sessionFolder) {
                stdfs::create_directories(session);
            } else {
                stdfs::remove_all(session);
            }
        }
        stdfs::remove_all(stray);
        if (c.strayApplication) {
            stdfs::create_directories(stray / "Contents/MacOS");
            guardian::writeFile(stray / "Contents/MacOS/Quenlith", "#!/bin/sh\n");
        }
        const auto before = machineFiles(machine().root());
        const auto result = machine().install(packages().first);
        EXPECT_EQ(result.terminationStatus(), 1) << result.output;
        EXPECT_TRUE(contains(result.output, "action=reconcile-and-prepare result=failed code=")) << result.output;
        EXPECT_TRUE(contains(result.output, c.cause)) << result.output;
        EXPECT_TRUE(contains(result.output, "installer: The install failed (preinstall failed with status 70)"))
            << result.output;
        EXPECT_EQ(machineFiles(machine().root()), before);
        EXPECT_EQ(machine().groupOfTheProductsName(), std::nullopt) << "a refused installation leaves no group";
    }
}

// A group of the product's name that the product did not make, in each shape it may have (an account's
// primary group with no member listed, a group with a listed member, an empty one), is never taken for
// the product's: the installation is refused before any change, naming the group, who belongs to it and
// how to remove it, and the group stays as it was. Without it, the same package installs and makes the
// product's own group.
TEST_F(ProductPackageTest, AGroupOfItsNameTheProductDidNotMakeRefusesTheInstallationBeforeAnyChange) {
    const auto name = policyd::PolicyProductGroup::name(machine().layout());
    enum class Shape { primary, member, empty };
    const struct {
        const char* name;
        Shape shape;
        const char* said; // followed by the account's name, when there is one
    } cases[] = {
        {"an account's primary group", Shape::primary, "it is the primary group of "},
        {"a group with a listed member", Shape::member, "its member is "},
        {"an empty group", Shape::empty, "it has no members and is no account's primary group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const gid_t gid = productGroup(machine().layout());
        std::optional<TestUser> account;
        if (c.shape == Shape::primary) {
            account.emplace(stdfs::path{}, std::vector<std::string>{}, name);
        } else if (c.shape == Shape::member) {
            account.emplace(stdfs::path{}, std::vector<std::string>{name});
        }
        const auto group = machine().groupOfTheProductsName();
        ASSERT_TRUE(group);
        const auto before = machineFiles(machine().root());
        const auto result = machine().install(packages().first);
        EXPECT_EQ(result.terminationStatus(), 1) << result.output;
        EXPECT_TRUE(contains(result.output, "A group named " + name + " (gid " + std::to_string(gid) +
                                                ") is already on this machine, and Quenlith did not make it"))
            << result.output;
        EXPECT_TRUE(contains(result.output, std::string(c.said) + (account ? account->name() : ""))) << result.output;
        EXPECT_TRUE(contains(result.output, "Remove that group (groupdel " + name + ")")) << result.output;
        EXPECT_TRUE(contains(result.output, "installer: The install failed (preinstall failed with status 70)"))
            << result.output;
        EXPECT_EQ(machineFiles(machine().root()), before);
        EXPECT_EQ(machine().groupOfTheProductsName(), group) << "the group is as it was";
        EXPECT_EQ(machine().productGroup(), std::nullopt);
        account.reset();
        removeProductGroup(machine().layout());
        holdProductGroup(machine().layout()); // the one the installation below makes
    }
    installed(packages().first);
    EXPECT_TRUE(machine().productGroup()) << "the group the installation made";
}

// A package cut short on its way, on a machine that trusts no signer yet: the installer calls it
// damaged and changes nothing.
TEST_F(ProductPackageTest, ADamagedPackageOnAMachineWithoutTrustIsCalledDamaged) {
    machine_.reset();
    machine_ = std::make_unique<ProductMachine>(false);
    const std::string whole = readText(packages().whole);
    const auto cut = machine().root() / "incoming/Quenlith.pkg";
    stdfs::create_directories(cut.parent_path());
    guardian::writeFile(cut, whole.substr(0, whole.size() / 2));
    const auto before = machineFiles(machine().root());
    const auto result = machine().install(cut);
    EXPECT_EQ(result.terminationStatus(), 1) << result.output;
    EXPECT_TRUE(contains(result.output, "the package is damaged")) << result.output;
    EXPECT_FALSE(contains(result.output, "carries no trust anchors")) << result.output;
    EXPECT_EQ(machineFiles(machine().root()), before);
}

// The lifecycle tool's refusals as a person running a package meets them: each ends with its status
// and a cause in words (a plain line for the refusals at the entry, a cause line after the failure
// line otherwise), and changes nothing.
TEST_F(ProductPackageTest, EachRefusalOfTheLifecycleToolSaysWhyInWords) {
    const auto expanded = machine().root() / "expanded";
    stdfs::create_directory(expanded);
    std::map<std::string, stdfs::path> tools;
    for (const auto& [name, package] : {std::pair{"first", packages().first}, std::pair{"a", packages().updateA},
                                        std::pair{"b", packages().updateB}}) {
        ASSERT_EQ(machine().tool("pkgutil", {"--expand-full", package.string(), (expanded / name).string()}).terminationStatus(),
                  0);
        tools[name] = expanded / name / "Scripts/QuenlithProductLifecycle";
    }
    const auto asUser = [&](const stdfs::path& program, const std::vector<std::string>& arguments) {
        platform::proc::ChildOptions options;
        options.environment = machine().environment();
        options.output = platform::proc::ChildOutput::capture;
        options.timeLimit = 60s;
        options.identity = platform::proc::ChildIdentity{machine().user(), machine().group(), {}};
        return platform::proc::runChild(program, arguments, options);
    };
    // Before anything is installed: the entry's refusals.
    {
        SCOPED_TRACE("not root");
        // The tool's folder is root's own (0700 as the installer expands it): a copy the user may run.
        const auto copy = machine().root() / "peers/QuenlithProductLifecycle";
        stdfs::copy_file(tools["first"], copy);
        const auto result = asUser(copy, {"reconcile-and-prepare"});
        EXPECT_EQ(result.terminationStatus(), 64) << result.output;
        EXPECT_TRUE(contains(result.output, "lifecycle: this tool runs as root, started by the package installer"))
            << result.output;
    }
    {
        SCOPED_TRACE("an action this build does not take");
        const auto result = machine().run(tools["first"], {"probe-product-maintenance"});
        EXPECT_EQ(result.terminationStatus(), 64) << result.output;
        EXPECT_TRUE(contains(result.output, "lifecycle: this build takes one action: reconcile-and-prepare")) << result.output;
    }
    // With the product installed at build 101: an older package, and another package's pending
    // transaction.
    installed(packages().updateA);
    ASSERT_TRUE(waitForReady(*machine().startApplication()));
    const auto state = productState();
    const struct {
        const char* name;
        std::function<void()> before;
        const char* tool;
        const char* cause;
    } cases[] = {
        {"a newer product is installed", [] {}, "first",
         "action=ticket cause=\"Guardian refuses this package: it is older than the installed Quenlith"},
        {"another package's transaction is pending",
         [&] { ASSERT_EQ(machine().run(tools["a"], {"reconcile-and-prepare"}).terminationStatus(), 0); }, "b",
         "cause=\"An unfinished installation of another Quenlith package is pending. Run that package's installer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const auto result = machine().run(tools[c.tool], {"reconcile-and-prepare"});
        EXPECT_EQ(result.terminationStatus(), 70) << result.output;
        EXPECT_TRUE(contains(result.output, "action=reconcile-and-prepare result=failed code=")) << result.output;
        EXPECT_TRUE(contains(result.output, c.cause)) << result.output;
        EXPECT_EQ(productState(), state);
    }
    // The pending transaction is finished by its own package.
    const auto applied = machine().run(tools["a"], {"apply-and-commit-current"});
    EXPECT_EQ(applied.terminationStatus(), 0) << applied.output;
    EXPECT_FALSE(stdfs::exists(machine().transactionFolder()));
}

// A package of the daemon alone: the daemon's own lifecycle-client mode runs it, no ticket stands for
// it, and of the three kinds a service-only package may claim only the service update is granted.
TEST_F(ProductPackageTest, AServiceOnlyPackageIsClaimedOnlyAsAServiceUpdate) {
    installed(packages().first);
    ASSERT_TRUE(waitForReady(*machine().startApplication()));
    const auto output = installed(packages().service);
    const auto productClaim = output.find("action=claim result=failed code=");
    ASSERT_NE(productClaim, std::string::npos) << output;
    EXPECT_NE(output.find("action=claim result=failed code=", productClaim + 1), std::string::npos) << output;
    EXPECT_TRUE(contains(output, "action=journal operation=update phase=prepared")) << output;
    EXPECT_FALSE(contains(output, "operation=corrupt_state_repair")) << output;
    EXPECT_TRUE(contains(output, "action=apply-and-commit-current result=ok")) << output;
    // The application stays as it was; the service is ready again.
    EXPECT_EQ(marker(machine().application()), "first\n");
    EXPECT_FALSE(stdfs::exists(machine().transactionFolder()));
    EXPECT_TRUE(waitForReady(*machine().startApplication()));
}

// The lifecycle tool killed at 20 random moments of "apply-and-commit-current", five to a test (the
// whole of them in one test outlasts a test's time limit on a busy machine; each test's seed is
// printed; QUENLITH_KILL_TEST_SEED replays a test, QUENLITH_KILL_TEST_AT narrows the moments): the next run of
// both actions, as a second installation of the same package runs them, succeeds, its preparation
// leaves the product exactly as it was before or exactly the candidate (application, runtime agent,
// daemon and its definition together), its apply leaves the candidate, and nothing of the transaction
// stays behind: no staging folder beside the bundles, no temporary beside the daemon's files, no
// transaction folder, and a daemon that is ready.
class KilledApplies : public ProductPackageTest, public ::testing::WithParamInterface<int> {
public:
    static constexpr int trialsPerTest = 5;
    static constexpr int tests = 4;
};

TEST_P(KilledApplies, AToolKilledWhileApplyingLeavesAllPriorOrAllCandidate) {
    installed(packages().first);
    // The daemon grants no ticket until it has noticed the end of the install.
    ASSERT_TRUE(waitForReady(*machine().startApplication()));
    // The two candidates' resources as the installer expands them: the same build, other bytes.
    const auto expanded = machine().root() / "expanded";
    stdfs::create_directory(expanded);
    std::vector<stdfs::path> resources;
    for (const auto& [name, package] : {std::pair{"a", packages().updateA}, std::pair{"b", packages().updateB}}) {
        const auto folder = expanded / name;
        ASSERT_EQ(machine().tool("pkgutil", {"--expand-full", package.string(), folder.string()}).terminationStatus(), 0);
        resources.push_back(folder / "Scripts");
    }
    std::string outputs; // of the runs of the current trial
    const auto run = [&](const stdfs::path& scripts, const char* action) {
        const auto result = machine().run(scripts / "QuenlithProductLifecycle", {action});
        outputs += result.output;
        return result.terminationStatus();
    };
    const auto candidateOf = [](const stdfs::path& scripts) { return candidateState(scripts); };
    // The folders a transaction works in hold nothing but the installed product afterwards.
    const auto leftovers = [&] { return machine().transactionLeftovers(); };

    // An uninterrupted run first: how long "apply-and-commit-current" takes here.
    ASSERT_EQ(run(resources[0], "reconcile-and-prepare"), 0) << outputs;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run(resources[0], "apply-and-commit-current"), 0) << outputs;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(productState(), candidateOf(resources[0]));

    std::uint32_t seed = std::random_device{}();
    if (const char* replay = std::getenv("QUENLITH_KILL_TEST_SEED")) {
        seed = static_cast<std::uint32_t>(std::stoul(replay));
    }
    // The kill moments as fractions of the uninterrupted apply, so that a moment met on another machine
    // is met here too: QUENLITH_KILL_TEST_AT=0.12 kills every trial there, =0.05-0.25 anywhere between.
    double earliest = 0.0;
    double latest = 1.0;
    if (const char* at = std::getenv("QUENLITH_KILL_TEST_AT")) {
        const std::string text(at);
        const auto dash = text.find('-');
        earliest = std::stod(text.substr(0, dash));
        latest = dash == std::string::npos ? earliest : std::stod(text.substr(dash + 1));
    }
    std::cout << "[ SEED     ] " << seed << " (QUENLITH_KILL_TEST_SEED=" << seed << " replays it); an uninterrupted apply took "
              << took.count() << " ms" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", an uninterrupted apply took " + std::to_string(took.count()) + " ms");
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(earliest, latest);
    const int first = GetParam() * KilledApplies::trialsPerTest + 1;
    for (int trial = first; trial < first + KilledApplies::trialsPerTest; ++trial) {
        // The candidates take turns, starting with the one the uninterrupted run did not install.
        const auto& scripts = resources[(trial - first + 1) % 2];
        outputs.clear();
        const auto prior = productState();
        const auto candidate = candidateOf(scripts);
        ASSERT_NE(prior, candidate);
        ASSERT_EQ(run(scripts, "reconcile-and-prepare"), 0) << "trial " << trial << "\n" << outputs;
        const double fraction = moment(random);
        const auto killAfter = std::chrono::milliseconds(std::lround(fraction * static_cast<double>(took.count())));
        SCOPED_TRACE(fmt::format("trial {}: killed after {} ms (QUENLITH_KILL_TEST_AT={:.3f} kills there)", trial,
                                 killAfter.count(), fraction));
        auto tool = machine().start(scripts / "QuenlithProductLifecycle", {"apply-and-commit-current"});
        std::this_thread::sleep_for(killAfter);
        ::kill(-tool.pid(), SIGKILL); // the tool and every command it runs
        tool.wait(10s);

        // Both actions again, as a second installation of the same package runs them.
        EXPECT_EQ(run(scripts, "reconcile-and-prepare"), 0);
        const auto settled = productState();
        EXPECT_TRUE(settled == prior || settled == candidate);
        EXPECT_EQ(run(scripts, "apply-and-commit-current"), 0);
        EXPECT_EQ(productState(), candidate);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_TRUE(waitForReady(*machine().startApplication()));
        ASSERT_FALSE(HasFailure()) << outputs;
    }
}
INSTANTIATE_TEST_SUITE_P(ProductPackageTest, KilledApplies, ::testing::Range(0, KilledApplies::tests),
                         [](const ::testing::TestParamInfo<int>& info) {
                             const int first = info.param * KilledApplies::trialsPerTest + 1;
                             return fmt::format("trials_{}_to_{}", first, first + KilledApplies::trialsPerTest - 1);
                         });

// The moment the random kills above rarely meet: the apply has stopped the prior daemon but not yet
// recorded it, so the journal still says "prepared". Running both actions again loads the prior daemon,
// rolls the preparation back and installs the candidate.
TEST_F(ProductPackageTest, AnApplyEndedRightAfterStoppingThePriorDaemonIsRecoveredByTheNextRun) {
    installed(packages().first);
    ASSERT_TRUE(waitForReady(*machine().startApplication()));
    const auto expanded = machine().root() / "expanded";
    ASSERT_EQ(machine().tool("pkgutil", {"--expand-full", packages().updateA.string(), expanded.string()}).terminationStatus(),
              0);
    const auto tool = expanded / "Scripts/QuenlithProductLifecycle";
    const auto prepared = machine().run(tool, {"reconcile-and-prepare"});
    ASSERT_EQ(prepared.terminationStatus(), 0) << prepared.output;
    ASSERT_EQ(machine().tool("launchctl", {"bootout", "system/com.quenlith.policyd"}).terminationStatus(), 0);
    ASSERT_TRUE(eventually([&] { return machine().tool("launchctl", {"print", "system/com.quenlith.policyd"}).terminationStatus() != 0; }, 15s, 50ms));

    const auto reconciled = machine().run(tool, {"reconcile-and-prepare"});
    EXPECT_EQ(reconciled.terminationStatus(), 0) << reconciled.output;
    EXPECT_TRUE(contains(reconciled.output, "action=rollback result=ok")) << reconciled.output;
    EXPECT_EQ(marker(machine().application()), "first\n");
    const auto applied = machine().run(tool, {"apply-and-commit-current"});
    EXPECT_EQ(applied.terminationStatus(), 0) << applied.output;
    EXPECT_EQ(marker(machine().application()), "a\n");
    EXPECT_FALSE(stdfs::exists(machine().transactionFolder()));
}

// A removal of the product with the user's data: the application asks the daemon for the removal of
// its own bundled package's declaration, the removal package's tool claims that scope, the product's
// files and the daemon's go, the console user's storage is cleaned as that user, and the installer
// forgets the product's receipt.
TEST_F(ProductPackageTest, AProductEraseRemovesTheProductTheUsersStorageAndTheReceipt) {
    installed(packages().first);
    // What the application left in its user's home: its data, and a stray file of the user's own.
    const auto home = machine().home();
    const auto support = home / ".local/share/Quenlith";
    for (const auto& [path, mode] : {std::pair{home / ".local", 0755}, std::pair{home / ".local/share", 0755},
                                     std::pair{support, 0700}, std::pair{support / "data", 0700}}) {
        stdfs::create_directory(path);
        ::chmod(path.c_str(), mode);
        ASSERT_EQ(::chown(path.c_str(), machine().user(), machine().group()), 0);
    }
    for (const auto& file : {support / "data/state.json", home / "notes.txt"}) {
        std::ofstream(file) << "{}";
        ::chmod(file.c_str(), 0600);
        ASSERT_EQ(::chown(file.c_str(), machine().user(), machine().group()), 0);
    }

    const auto removal = requestRemoval("product_erase");
    ASSERT_TRUE(removal.link);

    const auto output = installed(packages().removal);
    EXPECT_TRUE(contains(output, "action=journal operation=remove phase=prepared")) << output;
    EXPECT_TRUE(contains(output, "action=apply-and-commit-current result=ok")) << output;
    EXPECT_TRUE(contains(machine().applicationLog(), "maintenance requested: ")) << machine().applicationLog();
    EXPECT_FALSE(machine().applicationPid());

    for (const auto& path : {machine().application(), machine().runtime(), machine().daemon(), machine().daemonPlist(),
                             machine().stateFolder() / "Policy.json", machine().transactionFolder()}) {
        EXPECT_FALSE(stdfs::exists(path)) << path;
    }
    // The per-user step ("launchctl asuser" running the package's tool as the console user) took the
    // product's folder and nothing else of the user's.
    EXPECT_FALSE(stdfs::exists(support));
    EXPECT_TRUE(stdfs::exists(home / "notes.txt"));
    EXPECT_EQ(machine().tool("pkgutil", {"--pkg-info", "com.quenlith.pkg.product"}).terminationStatus(), 1);
}

// A product erase that the console user's home would stop half-way: a folder above the product's that
// every user could change. The removal package is refused before anything is claimed or changed,
// naming the folder and the command that mends it. Mended, the same package prepares; a home made
// unsafe again before the apply stops the apply once the product is gone, and the next run, with the
// folder mended, finishes the removal.
TEST_F(ProductPackageTest, AProductEraseTheUsersHomeWouldStopIsRefusedFirstAndFinishedOnceMended) {
    installed(packages().first);
    const auto home = machine().home();
    const auto local = home / ".local";
    const auto support = local / "share/Quenlith";
    for (const auto& [path, mode] : {std::pair{local, 0777}, std::pair{local / "share", 0755},
                                     std::pair{support, 0700}, std::pair{support / "data", 0700}}) {
        stdfs::create_directory(path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), machine().user(), machine().group()), 0);
    }
    std::ofstream(support / "data/state.json") << "{}";
    ::chmod((support / "data/state.json").c_str(), 0600);
    ASSERT_EQ(::chown((support / "data/state.json").c_str(), machine().user(), machine().group()), 0);
    const auto removal = requestRemoval("product_erase");
    ASSERT_TRUE(removal.link);
    const auto state = productState();
    const std::string folder = "the folder " + local.string() + " (owner ";
    const std::string remedy = "`chmod 0755 " + local.string() + "`";

    const auto refused = machine().install(packages().removal);
    EXPECT_EQ(refused.terminationStatus(), 1) << refused.output;
    EXPECT_TRUE(contains(refused.output, "action=reconcile-and-prepare result=failed code=unsafeState")) << refused.output;
    EXPECT_TRUE(contains(refused.output, folder)) << refused.output;
    EXPECT_TRUE(contains(refused.output, "can be changed by every user")) << refused.output;
    EXPECT_TRUE(contains(refused.output, remedy)) << refused.output;
    EXPECT_TRUE(contains(refused.output, "Nothing was removed")) << refused.output;
    EXPECT_EQ(productState(), state);
    EXPECT_TRUE(stdfs::exists(support / "data/state.json"));
    EXPECT_FALSE(stdfs::exists(machine().transactionFolder()));

    ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
    const auto tool = removal.expanded / "Scripts/QuenlithProductLifecycle";
    const auto prepared = machine().run(tool, {"reconcile-and-prepare"});
    ASSERT_EQ(prepared.terminationStatus(), 0) << prepared.output;
    ASSERT_EQ(::chmod(local.c_str(), 0777), 0);
    const auto stopped = machine().run(tool, {"apply-and-commit-current"});
    EXPECT_EQ(stopped.terminationStatus(), 70) << stopped.output;
    EXPECT_TRUE(contains(stopped.output, folder)) << stopped.output;
    EXPECT_TRUE(contains(stopped.output, remedy)) << stopped.output;
    EXPECT_FALSE(stdfs::exists(machine().application()));
    EXPECT_TRUE(stdfs::exists(support / "data/state.json"));

    ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
    const auto finished = machine().run(tool, {"apply-and-commit-current"});
    EXPECT_EQ(finished.terminationStatus(), 0) << finished.output;
    for (const auto& path : {support, machine().transactionFolder(), machine().daemon(), machine().stateFolder()}) {
        EXPECT_FALSE(stdfs::exists(path)) << path;
    }
    EXPECT_TRUE(stdfs::exists(local));
}

// The product as the build ships it, on a machine that never had it (no trust anchors, no tools): one
// installer command installs it; the application bundle under /opt verifies, Guardian runs and the
// console user is its controller. The application's own removal flow, as the maintenance end-to-end
// test drives it (the bundle's own removal package run by the bundle's update helper under the
// administrator prompt, approved by the test broker), removes Guardian; the same package installs it
// again; and the flow removes the whole product with the user's data, leaving no product file,
// receipt, trust anchor or tool.
TEST_F(ProductPackageTest, TheWholeProductInstallsWithOneCommandAndRemovesItselfThroughItsOwnFlow) {
    machine_.reset();
    machine_ = std::make_unique<ProductMachine>(false);
    const auto& root = machine().root();
    const auto anchors = root / "etc/quenlith/trust-anchors.json";
    const auto tools = root / "usr/lib/quenlith/tools";
    ASSERT_FALSE(stdfs::exists(anchors));
    ASSERT_FALSE(stdfs::exists(tools));

    // One command.
    const auto first = machine().install(packages().whole);
    ASSERT_EQ(first.terminationStatus(), 0) << first.output;
    const auto group = machine().productGroup();
    ASSERT_TRUE(group) << "the group the installation made for the product's programs";
    EXPECT_TRUE(contains(first.output, "trusts no package signer yet")) << first.output;
    EXPECT_EQ(readText(anchors), readText(guardian::GuardianPrograms::ofThisBuild().trustFile));
    for (const char* tool : {"installer", "pkgutil", "launchctl", "quenlith-supervisor", "codesign", "xar"}) {
        EXPECT_TRUE(stdfs::exists(tools / tool)) << tool;
    }
    for (const auto& check : std::vector<std::vector<std::string>>{
             {"codesign", "--verify", "--strict", machine().application().string()},
             {"spctl", "--assess", "--type", "execute", machine().application().string()},
             {"codesign", "--verify", "--strict", machine().runtime().string()}}) {
        const auto verified = machine().tool(check[0], {check.begin() + 1, check.end()});
        EXPECT_EQ(verified.terminationStatus(), 0) << check[0] << " " << check[1] << "\n" << verified.output;
    }
    const auto maintenance = machine().application() / "Contents/Resources/ProductMaintenance";
    EXPECT_TRUE(stdfs::exists(maintenance / "ProductIdentity.json"));
    EXPECT_TRUE(stdfs::exists(maintenance / "Quenlith Maintenance.pkg"));
    EXPECT_TRUE(stdfs::exists(root / "usr/local/share/applications/com.quenlith.app.desktop"));
    const auto policy = platform::json::Value::parse(readText(machine().stateFolder() / "Policy.json"));
    EXPECT_EQ(policy.value("controller_uid", 0), machine().user());

    // The application's removal flow: confirmed, authorised by the daemon, handed to the update helper.
    auto broker = platform::privileged::PrivilegeBroker::start(
        machine().layout(), machine().user(),
        {platform::privileged::BrokerAnswer::approve, platform::privileged::BrokerAnswer::approve});
    ASSERT_TRUE(broker.has_value()) << broker.error();
    const auto call = [](const std::shared_ptr<guardian::RemotePeer>& peer, platform::json::Value request) {
        request["op"] = "maintenance";
        return peer->request(request);
    };
    // Confirmed and asked again, as a person would, while Guardian is still busy with the last step.
    const auto removeThrough = [&](const std::shared_ptr<guardian::RemotePeer>& peer, const char* button,
                                   const char* scope, bool data) {
        platform::json::Value answer;
        eventually([&] {
            call(peer, {{"call", "answer"}, {"button", button}});
            answer = call(peer, {{"call", "remove"}, {"scope", scope}, {"removing_data", data}});
            return !saysGuardianIsBusy(answer["body"].value("message", ""));
        }, 30s, 1s);
        return answer;
    };
    auto application = machine().startApplication(true);
    platform::json::Value readiness;
    ASSERT_TRUE(eventually([&] {
        readiness = call(application, {{"call", "refresh"}})["readiness"];
        return readiness.value("readiness", "") == "ready";
    }, 30s, 500ms)) << readiness.dump() << machine().applicationLog();

    // Guardian alone.
    EXPECT_EQ(removeThrough(application, "Remove Guardian", "guardian_remove", false),
              (platform::json::Value{{"status", 200}, {"body", {{"status", "accepted"}}}}));
    ASSERT_TRUE(eventually([&] {
        readiness = call(application, {{"call", "readiness"}})["readiness"];
        return readiness.value("operation_state", "") != "installing";
    }, 120s, 250ms)) << readiness.dump();
    EXPECT_EQ(readiness.value("operation_state", ""), "complete") << readiness.dump() << machine().applicationLog();
    for (const auto& path : {machine().daemon(), machine().daemonPlist(), machine().stateFolder()}) {
        EXPECT_FALSE(stdfs::exists(path)) << path;
    }
    EXPECT_TRUE(stdfs::exists(machine().application() / "Contents/MacOS/Quenlith"));
    EXPECT_TRUE(stdfs::exists(tools / "pkgutil"));
    EXPECT_EQ(machine().productGroup(), group) << "the application's programs are still in it";

    // Installed again by the same command, Guardian is back (the running application is asked to quit).
    const auto again = machine().install(packages().whole);
    ASSERT_EQ(again.terminationStatus(), 0) << again.output;
    application = machine().startApplication(true);
    ASSERT_TRUE(eventually([&] {
        readiness = call(application, {{"call", "refresh"}})["readiness"];
        return readiness.value("readiness", "") == "ready";
    }, 30s, 500ms)) << readiness.dump();

    // The whole product with the user's data.
    const auto data = machine().home() / ".local/share/Quenlith";
    ASSERT_EQ(call(application, {{"call", "seed"}}).value("saved", false), true);
    ASSERT_TRUE(stdfs::exists(data / "data/state.json"));
    EXPECT_EQ(removeThrough(application, "Delete data and uninstall", "product_erase", true),
              (platform::json::Value{{"status", 200}, {"body", {{"status", "accepted"}}}}));
    // The removal runs on after the application was asked to quit; its tools go once the
    // administrator script that checked the removal with them has ended, and its last steps (the
    // service manager's folder, the installer's receipts) may follow a moment later on a busy machine.
    const std::vector<stdfs::path> removed = {
        machine().application(), machine().runtime().parent_path(), machine().daemon(), machine().daemonPlist(),
        machine().stateFolder(), data, anchors, root / "etc/quenlith", root / "usr/lib/quenlith",
        root / "var/lib/quenlith-installer", root / "var/lib/Quenlith Status",
        root / "usr/local/share/applications/com.quenlith.app.desktop"};
    EXPECT_TRUE(eventually([&] {
        return std::none_of(removed.begin(), removed.end(), [](const stdfs::path& path) { return stdfs::exists(path); });
    }, 180s, 500ms)) << machine().supervisorLog();
    const auto served = (*broker)->served();
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].outcome.status, 0) << "the administrator script proved the removal";
    for (const auto& path : removed) {
        EXPECT_FALSE(stdfs::exists(path)) << path;
    }
    EXPECT_EQ(machine().groupOfTheProductsName(), std::nullopt) << "the product's group went with it";
    // The removal's helper takes its stage away after the administrator script has answered, so
    // the stage may still be there for a moment.
    auto leftovers = [&] {
        std::vector<stdfs::path> found;
        for (const auto& entry : stdfs::directory_iterator(root / "tmp")) {
            if (entry.path().filename().string().starts_with("Quenlith-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    };
    eventually([&] { return leftovers().empty(); }, 30s, 250ms);
    EXPECT_EQ(leftovers(), std::vector<stdfs::path>{});
}

// The whole product removed through its own flow, stopped after Guardian, its state and the journal
// were gone: by a menu entry that is not a file the removal may take (its mode was changed), or by the
// product's group made some account's primary group once the removal package runs, which no system
// tool removes (made before, Guardian takes no process of the product for ours, and nothing asks for a
// removal at all). What comes after
// the stop stays: the group (when the stop came before it), the trust anchors, the tools and the entry.
// Once the cause is mended, running the removal package again, as a person would with the copy they
// kept, finishes the removal without Guardian, the group included; run once more, it says that the
// product is already removed.
TEST_F(ProductPackageTest, AWholeProductRemovalStoppedAfterGuardianWentIsFinishedByRunningItAgain) {
    const struct {
        const char* name;
        std::function<void(ProductMachine&, std::optional<TestUser>&)> stop, mend;
        bool groupStays;
        bool onceThePackageRuns = false; // the stop comes once the removal package's installer runs
    } stops[] = {
        {"the menu entry is not a file the removal may take",
         [](ProductMachine& m, std::optional<TestUser>&) {
             ASSERT_EQ(::chmod((m.root() / "usr/local/share/applications/com.quenlith.app.desktop").c_str(), 0600), 0);
         },
         [](ProductMachine& m, std::optional<TestUser>&) {
             ASSERT_EQ(::chmod((m.root() / "usr/local/share/applications/com.quenlith.app.desktop").c_str(), 0644), 0);
         },
         false},
        {"the product's group is an account's primary group",
         [](ProductMachine& m, std::optional<TestUser>& account) {
             account.emplace(stdfs::path{}, std::vector<std::string>{}, *m.productGroup());
         },
         [](ProductMachine&, std::optional<TestUser>& account) { account.reset(); }, true, true},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        std::optional<TestUser> account;
        machine_.reset();
        machine_ = std::make_unique<ProductMachine>(false);
        const auto& root = machine().root();
        const auto anchors = root / "etc/quenlith/trust-anchors.json";
        const auto entry = root / "usr/local/share/applications/com.quenlith.app.desktop";
        const auto installed = machine().install(packages().whole);
        ASSERT_EQ(installed.terminationStatus(), 0) << installed.output;
        ASSERT_TRUE(machine().productGroup());
        const auto kept = root / "Quenlith Maintenance.pkg";
        stdfs::copy_file(machine().application() / "Contents/Resources/ProductMaintenance/Quenlith Maintenance.pkg", kept);

        auto broker = platform::privileged::PrivilegeBroker::start(machine().layout(), machine().user(),
                                                                   {platform::privileged::BrokerAnswer::approve});
        ASSERT_TRUE(broker.has_value()) << broker.error();
        const auto call = [](const std::shared_ptr<guardian::RemotePeer>& peer, platform::json::Value request) {
            request["op"] = "maintenance";
            return peer->request(request);
        };
        auto application = machine().startApplication(true);
        platform::json::Value readiness;
        ASSERT_TRUE(eventually([&] {
            readiness = call(application, {{"call", "refresh"}})["readiness"];
            return readiness.value("readiness", "") == "ready";
        }, 30s, 500ms)) << readiness.dump() << machine().applicationLog();

        std::thread stopper;
        std::string stopperFailed;
        if (stop.onceThePackageRuns) {
            // The installer's lock is held from the start of its run to its end, and the group goes last.
            // The installer is held still while the stop is made: making an account waits its turn
            // behind every other test making one, which on a busy machine takes longer than the
            // removal takes to reach the group.
            const auto lock = machine().layout().resolve(platform::packages::kInstallerFolder) / "install.lock";
            stopper = std::thread([&, lock] {
                std::vector<pid_t> holders;
                if (!eventually([&] { return !(holders = lockHolders(lock)).empty(); }, 180s, 2ms)) {
                    return;
                }
                for (const pid_t pid : holders) {
                    ::kill(pid, SIGSTOP);
                }
                try {
                    stop.stop(machine(), account);
                } catch (const std::exception& error) {
                    stopperFailed = error.what();
                }
                for (const pid_t pid : holders) {
                    ::kill(pid, SIGCONT);
                }
            });
        } else {
            stop.stop(machine(), account);
        }
        platform::json::Value answer;
        eventually([&] {
            call(application, {{"call", "answer"}, {"button", "Delete data and uninstall"}});
            answer = call(application, {{"call", "remove"}, {"scope", "product_erase"}, {"removing_data", true}});
            return !saysGuardianIsBusy(answer["body"].value("message", ""));
        }, 30s, 1s);
        if (stopper.joinable()) {
            stopper.join();
        }
        ASSERT_EQ(stopperFailed, "");
        ASSERT_TRUE(!stop.onceThePackageRuns || account) << "the removal package never ran: " << answer.dump();
        // Stopped: the broker's command (the administrator script) reports the removal's failure.
        ASSERT_TRUE(eventually([&] { return (*broker)->served().size() == 1; }, 180s, 500ms))
            << answer.dump() << machine().supervisorLog();
        EXPECT_NE((*broker)->served()[0].outcome.status, 0);
        for (const auto& path : {machine().application(), machine().daemon(), machine().stateFolder()}) {
            EXPECT_FALSE(stdfs::exists(path)) << path;
        }
        ASSERT_TRUE(stdfs::exists(anchors));
        ASSERT_TRUE(stdfs::exists(entry));
        ASSERT_TRUE(stdfs::exists(root / "usr/lib/quenlith/tools/installer"));
        EXPECT_EQ(machine().productGroup().has_value(), stop.groupStays);

        stop.mend(machine(), account);
        const auto rerun = machine().install(kept);
        EXPECT_EQ(rerun.terminationStatus(), 0) << rerun.output;
        EXPECT_TRUE(contains(rerun.output, "action=removal phase=committed result=finished")) << rerun.output;
        EXPECT_EQ(machine().groupOfTheProductsName(), std::nullopt) << "the product's group went with it";
        // The tools and, after them, the trust anchors go once the installer's caller has ended.
        EXPECT_TRUE(eventually([&] { return !stdfs::exists(root / "etc/quenlith"); }, 60s, 250ms));
        for (const auto& path : {entry, anchors, root / "usr/lib/quenlith", machine().stateFolder()}) {
            EXPECT_FALSE(stdfs::exists(path)) << path;
        }
        // Run once more, by a person unsure that it worked: there is nothing left to remove, and it says so.
        const auto before = machineFiles(root);
        const auto third = machine().install(kept);
        EXPECT_EQ(third.terminationStatus(), 0) << third.output;
        EXPECT_TRUE(contains(third.output, "installer: Quenlith is already removed")) << third.output;
        EXPECT_FALSE(contains(third.output, "The install failed")) << third.output;
        EXPECT_EQ(machineFiles(root), before);
        if (HasFailure()) {
            return;
        }
    }
}

// Each refusal comes before the first change, whatever it is: the removal package run by hand without
// the application's approval (a prior copy an update kept aside stays too), a product path that is a
// symbolic link (named as such), and an installed product whose service manager does not answer (the
// command that starts the supervisor is named, not the status of a probe that could not reach
// Guardian).
TEST_F(ProductPackageTest, ARefusedRunChangesNothing) {
    installed(packages().first);
    const auto& root = machine().root();
    // What the user's helper could not remove after an update it finished, with its record.
    const auto stage = machine().application().parent_path() / ".quenlith-stage-3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
    const auto copy = stage / "Quenlith.app";
    stdfs::create_directories(copy / "Contents/MacOS");
    guardian::writeFile(copy / "Contents/MacOS/Quenlith", "prior\n", stdfs::perms(0755));
    for (const auto& path : {stage, copy, copy / "Contents", copy / "Contents/MacOS", copy / "Contents/MacOS/Quenlith"}) {
        ASSERT_EQ(::lchown(path.c_str(), machine().user(), machine().group()), 0) << path;
    }
    ::chmod(stage.c_str(), 0700);
    {
        storage::SwapRecord record;
        record.priorBuild = 99;
        record.candidateBuild = 100;
        record.candidateCDHash = std::string(64, 'a');
        record.exchanged = true;
        record.installed = true;
        const platform::fs::UniqueFd folder(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto tree = storage::describeKeptTree(folder.get(), "Quenlith.app");
        ASSERT_TRUE(tree.has_value()) << tree.error();
        record.kept["Quenlith.app"] = storage::keptTreeDigest(*tree);
        const auto file = stage / std::string(storage::swapRecordName);
        guardian::writeFile(file, storage::encodeSwapRecord(record), stdfs::perms(0600));
        ASSERT_EQ(::chown(file.c_str(), machine().user(), machine().group()), 0);
    }
    // A path made a link to where it was, and back.
    const auto linking = [](const stdfs::path& path) {
        return std::pair<std::function<void()>, std::function<void()>>{
            [path] {
                if (!stdfs::exists(path)) {
                    stdfs::create_directories(path); // none yet: a folder the product makes stands in for it
                }
                stdfs::rename(path, path.string() + ".aside");
                stdfs::create_symlink(path.string() + ".aside", path);
            },
            [path] {
                stdfs::remove(path);
                stdfs::rename(path.string() + ".aside", path);
            }};
    };
    // Guardian publishes the user's status once it runs, and a refused run may be the first to start it
    // (it asks Guardian for the claim): that publication is Guardian's own, made before the test looks.
    ASSERT_EQ(machine().tool("launchctl", {"kickstart", "system/com.quenlith.policyd"}).terminationStatus(), 0);
    const auto published = root / "var/lib/Quenlith Status" / std::to_string(machine().user()) / "session.json";
    ASSERT_TRUE(eventually([&] { return stdfs::exists(published); }, 30s, 50ms)) << published;
    const auto status = linking(root / "var/lib/Quenlith Status");
    const auto daemon = linking(machine().daemon());
    const auto definitions = linking(machine().daemonPlist().parent_path());
    const auto menu = linking(root / "usr/local/share/applications");
    const auto installerFolder = linking(root / "var/lib/quenlith-installer");
    const struct {
        const char* name;
        std::function<void()> before, after;
        stdfs::path package;
        std::string cause;
    } cases[] = {
        {"the removal package run by hand", [] {}, [] {}, packages().removal,
         "action=claim result=failed code=settings_ticket_required"},
        {"the status folder is a link", status.first, status.second, packages().updateA,
         (root / "var/lib/Quenlith Status").string() + " is a symbolic link."},
        {"Guardian's program is a link", daemon.first, daemon.second, packages().updateA,
         machine().daemon().string() + " is a symbolic link."},
        {"Guardian's definition folder is a link", definitions.first, definitions.second, packages().updateA,
         machine().daemonPlist().parent_path().string() + " is a symbolic link."},
        {"the menu folder is a link", menu.first, menu.second, packages().updateA,
         (root / "usr/local/share/applications").string() + " is a symbolic link."},
        {"the installer's folder is a link", installerFolder.first, installerFolder.second, packages().updateA,
         (root / "var/lib/quenlith-installer").string() + " is a symbolic link."},
        {"no service manager answers", [&] { machine().stopSupervisor(); }, [&] { machine().startSupervisor(); },
         packages().updateA, "quenlith-supervisor' >> /var/log/quenlith-supervisor.log 2>&1 < /dev/null &`)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const auto before = machineFiles(root);
        const auto result = machine().install(c.package);
        EXPECT_EQ(result.terminationStatus(), 1) << result.output;
        EXPECT_TRUE(contains(result.output, c.cause)) << result.output;
        EXPECT_FALSE(contains(result.output, "legacy probe")) << result.output;
        const auto after = machineFiles(root);
        EXPECT_EQ(after, before) << changedFiles(before, after);
        c.after();
    }
    EXPECT_TRUE(stdfs::exists(copy / "Contents/MacOS/Quenlith"));
}

} // namespace
} // namespace quenlith::testing::product
