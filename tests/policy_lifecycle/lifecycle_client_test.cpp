// The lifecycle client's entry rules and decisions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "platform/log/logger.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_lifecycle/policy_lifecycle_client.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "lifecycle_fixture.hpp"
#include "support/scripted_daemon/scripted_daemon.hpp"
#include "support/eventually.hpp"
#include "support/process_image.hpp"
#include "support/temp_root.hpp"
#include "platform/fs/unique_fd.hpp"
#include "storage/quenlith_kept_copy.hpp"
#include "storage/quenlith_update_swap_record.hpp"
#include "support/product_group.hpp"
#include "support/test_user.hpp"

namespace quenlith::lifecycle {
namespace {

namespace client = PolicyLifecycleClient;
using policy::PolicyProductScope;

TEST(LifecycleClient, EachBuildTakesOnlyItsActionsAndRefusesOthersWithoutALogLine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the refusals after the root check need root";
    }
    testing::TempRoot root;
    auto sink = std::make_shared<platform::log::CapturingSink>();
    PolicyLifecycleClientContext context;
    context.layout = root.layout();
    context.logSink = sink;
    context.executable = root.path() / "pkg" / "QuenlithProductLifecycle";
    struct Case {
        const char* action;
        bool legacy;
        bool accepted;
    };
    const Case cases[] = {
        {"reconcile-and-prepare", false, true},     {"reconcile-and-prepare", true, true},
        {"apply-and-commit-current", false, true},  {"apply-and-commit-current", true, true},
        {"cleanup-user-current", false, true},      {"cleanup-user-current", true, false},
        {"check-user-current", false, true},        {"check-user-current", true, false},
        {"probe-product-maintenance", false, false}, {"probe-product-maintenance", true, true},
        {"", false, false},                         {"reconcile-and-prepare ", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client::acceptsAction(c.action, c.legacy), c.accepted) << c.action << " " << c.legacy;
        if (!c.accepted) {
            sink->clear();
            EXPECT_EQ(client::run(c.action, c.legacy, context), client::exitUsage) << c.action;
            EXPECT_TRUE(sink->messages().empty()) << c.action;
        }
    }
    // An accepted action whose package resources are missing fails after its started line, and says
    // why in words.
    sink->clear();
    EXPECT_EQ(client::run("reconcile-and-prepare", false, context), client::exitFailed);
    const auto messages = sink->messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "action=reconcile-and-prepare result=started");
    EXPECT_TRUE(messages[1].starts_with("action=reconcile-and-prepare result=failed code=")) << messages[1];
    EXPECT_TRUE(messages[2].starts_with("action=reconcile-and-prepare cause=\"")) << messages[2];
}

TEST(LifecycleClient, AnUnprivilegedCallerIsRefusedWithoutALogLine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    testing::TempRoot root;
    const auto& caller = testing::processTestUser();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!caller.become()) {
            ::_exit(100);
        }
        auto sink = std::make_shared<platform::log::CapturingSink>();
        PolicyLifecycleClientContext context;
        context.layout = root.layout();
        context.logSink = sink;
        context.executable = root.path() / "QuenlithProductLifecycle";
        const bool refused = client::run("reconcile-and-prepare", false, context) == client::exitUsage &&
                             client::run("probe-product-maintenance", true, context) == client::exitUsage &&
                             client::requestProductTicket(false, context) == client::exitUsage;
        ::_exit(refused && sink->messages().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LifecycleClient, LegacyBuildsReadTheResourcesTwoFoldersUp) {
    EXPECT_EQ(client::resourcesDirectory("/R/QuenlithProductLifecycle", false), "/R");
    EXPECT_EQ(client::resourcesDirectory("/R/LegacyBridge/QuenlithLegacyRoot", true), "/R");
    EXPECT_EQ(client::resourcesDirectory("/R/LegacyBridge/QuenlithLegacyController", true), "/R");
}

TEST(LifecycleClient, LegacyAdapterDecision) {
    struct Case {
        const char* name;
        std::optional<bool> pending;
        bool installed;
        int probe; // -1: the probe must not run
        std::optional<bool> expected; // none: healthFailed
    };
    const Case cases[] = {
        {"pending says legacy", true, true, -1, true},
        {"pending says native", false, true, -1, false},
        {"nothing pending, nothing installed", std::nullopt, false, -1, false},
        {"daemon supports product maintenance", std::nullopt, true, 0, false},
        {"daemon predates it", std::nullopt, true, 10, true},
        {"probe answers something else", std::nullopt, true, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        bool probed = false;
        const auto answer = client::requiresLegacyProductAdapter(c.pending, c.installed, [&]() -> PolicyLifecycleResult<int> {
            probed = true;
            return c.probe;
        });
        EXPECT_EQ(probed, c.probe >= 0) << c.name;
        if (c.expected) {
            ASSERT_TRUE(answer.has_value()) << c.name;
            EXPECT_EQ(*answer, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(answer.has_value()) << c.name;
            EXPECT_EQ(answer.error().code, PolicyServiceTransactionError::healthFailed) << c.name;
        }
    }
}

// The daemon is started on demand and ends itself when idle: an opening that nothing answered while
// it was between instances is made again within the window, one it refused is not.
TEST(LifecycleClient, AnOpeningLeftUnansweredBetweenInstancesIsMadeAgainButARefusalIsFinal) {
    using testing::ScriptedDaemon;
    constexpr int kNobodyListening = 4099;
    constexpr int kNotTheDaemon = 4102;
    const auto refusedHello = ScriptedDaemon::reply(policy::PolicyServiceHelloV1(
        0, "1", 47, {1}, {1}, {}, "idle", std::nullopt, 0, 0, "ready", policy::PolicyResultCode::incompatibleProtocol));
    struct Case {
        const char* name;
        int unreachable;             // the first openings fail with this transport error (0: none)
        int unreachableOpenings;     // how many
        bool dropFirstHello;         // the instance that took the first connection ended before answering
        bool refuseHello;            // the daemon answers every hello with a refusal
        bool betweenInstances;       // what the instance probe finds
        bool opened;
        int openings;                // connections the client tried
        int probes;                  // times the instance probe was asked
    };
    const Case cases[] = {
        {"the instance ended before answering the hello", 0, 0, true, false, true, true, 2, 1},
        {"nobody listened until the next instance started", kNobodyListening, 2, false, false, true, true, 3, 2},
        {"a daemon closed the connection and still runs", 0, 0, true, false, false, false, 1, 1},
        {"the daemon refused the hello", 0, 0, false, true, true, false, 1, 0},
        {"the service is not the daemon", kNotTheDaemon, 1, false, false, true, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        ScriptedDaemon daemon(root.path() / "socket" / "daemon.sock");
        if (c.dropFirstHello) {
            daemon.sequence(policy::PolicyXPCSelectors::negotiate, {ScriptedDaemon::drop(), ScriptedDaemon::reply(daemon.hello())});
        }
        if (c.refuseHello) {
            daemon.on(policy::PolicyXPCSelectors::negotiate, [&](const platform::xpc::ArchiveValue&) { return refusedHello; });
        }
        int openings = 0;
        int probes = 0;
        PolicyLifecycleClientContext context;
        context.layout = root.layout();
        context.connection = [&]() -> std::expected<std::shared_ptr<platform::xpc::Connection>, int> {
            if (++openings <= c.unreachableOpenings) {
                return std::unexpected(c.unreachable);
            }
            return daemon.connect();
        };
        context.daemonBetweenInstances = [&](std::int64_t) {
            ++probes;
            return c.betweenInstances;
        };
        const auto client = client::openDaemonClient(context, std::chrono::seconds(10));
        EXPECT_EQ(client.has_value(), c.opened);
        if (!client) {
            EXPECT_EQ(client.error().code, PolicyServiceTransactionError::healthFailed);
        }
        EXPECT_EQ(openings, c.openings);
        EXPECT_EQ(probes, c.probes);
    }

    // Between instances for longer than the window: it gives up when the window ends, and says how long
    // it waited.
    testing::TempRoot root;
    int openings = 0;
    PolicyLifecycleClientContext context;
    context.layout = root.layout();
    context.connection =
        [&]() -> std::expected<std::shared_ptr<platform::xpc::Connection>, PolicyLifecycleXPCClient::ConnectFailure> {
        ++openings;
        return std::unexpected(PolicyLifecycleXPCClient::ConnectFailure(kNobodyListening, "the service closed the connection"));
    };
    context.daemonBetweenInstances = [](std::int64_t) { return true; };
    const auto began = std::chrono::steady_clock::now();
    const auto unanswered = client::openDaemonClient(context, std::chrono::milliseconds(700));
    ASSERT_FALSE(unanswered.has_value());
    // What the last opening met is named, so that a log tells a closed connection from nobody listening.
    EXPECT_TRUE(unanswered.error().message.starts_with(
        "Guardian did not answer within 1 s (the service closed the connection). Make sure its service runs"))
        << unanswered.error().message;
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GE(openings, 3);
}

// The instance probe on real processes: an instance of the installed daemon that already ran when an
// opening began and still runs is the one that refused it; one started since, or none, means the
// daemon was between instances.
TEST(LifecycleClient, OnlyAnOlderInstanceStillRunningMakesAnUnansweredOpeningARefusal) {
    testing::TempRoot root;
    const auto daemon = root.path() / "usr/libexec/com.quenlith.policyd";
    std::filesystem::create_directories(daemon.parent_path());
    std::filesystem::copy_file("/bin/sleep", daemon);
    EXPECT_TRUE(client::daemonBetweenInstances(daemon, platform::proc::bootClockMicroseconds())) << "none runs";

    const auto beforeItStarted = platform::proc::bootClockMicroseconds();
    // A start identity is the start's clock tick: the instance starts a whole tick later, and is looked
    // for once it runs the daemon's program.
    const auto tick = 1'000'000 / std::max(1L, ::sysconf(_SC_CLK_TCK));
    ASSERT_TRUE(testing::eventually([&] { return platform::proc::bootClockMicroseconds() > beforeItStarted + tick; }));
    auto instance = platform::proc::spawnChild(daemon, {"30"}, {});
    ASSERT_TRUE(instance.has_value());
    ASSERT_TRUE(testing::waitForImage(instance->pid(), daemon));
    EXPECT_TRUE(client::daemonBetweenInstances(daemon, beforeItStarted)) << "started after the opening began";
    EXPECT_FALSE(client::daemonBetweenInstances(daemon, platform::proc::bootClockMicroseconds()))
        << "ran before the opening began and still runs";
    instance->signal(SIGKILL);
    instance->wait(std::chrono::seconds(5));
}

// The adapter is waited for on its process: its exit status is the answer as soon as it ends; one that
// outlasts the quiet wait is said to be waited for once; one still running at its limit is ended.
TEST(LifecycleClient, TheAdapterIsWaitedForUntilItEndsOrItsLimit) {
    testing::lifecycle::LifecycleFixture fixture;
    const auto adapter = fixture.root() / "adapter";
    std::filesystem::copy_file("/bin/sh", adapter);
    ::chmod(adapter.c_str(), 0755);
    fixture.sign(adapter, "com.quenlith.adapter-test");
    const auto run = [&](const std::string& script, std::chrono::milliseconds limit,
                         const std::function<void()>& stillWaiting) {
        return client::runAdapter(fixture.layout(), adapter, {"-c", script}, "com.quenlith.adapter-test", limit,
                                  stillWaiting);
    };
    int told = 0;
    EXPECT_EQ(run("exit 7", std::chrono::minutes(5), {}), 7);

    // It ends only once it has been said to be waited for.
    const auto said = fixture.root() / "said";
    EXPECT_EQ(run("while [ ! -e '" + said.string() + "' ]; do sleep 0.05; done; exit 3", std::chrono::minutes(5),
                  [&] {
                      ++told;
                      testing::lifecycle::writeFile(said, "");
                  }),
              3);
    EXPECT_EQ(told, 1);

    told = 0;
    const auto overran = run("exec sleep 600", std::chrono::milliseconds(200), [&] { ++told; });
    EXPECT_EQ(testing::lifecycle::codeOf(overran), "healthFailed");
    EXPECT_EQ(told, 0) << "a limit within the quiet wait is never said";
}

// The daemon ends itself when idle once its connections are 2 s old, and the controller adapter that
// asks it for the ticket may take longer than that: the claim that follows goes to the instance that
// granted the ticket when the one the client had answered first has ended meanwhile. A claim the
// daemon answered is never sent twice, and a refused approval sends none.
TEST(LifecycleClient, AClaimAfterTheApprovalGoesToTheDaemonsNextInstance) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the console user is an account made for the test";
    }
    using testing::ScriptedDaemon;
    const std::string transaction = "6f1e8a52-3d7b-4c0e-9a41-2b5d8c7e9f10";
    struct Case {
        const char* name;
        bool instanceEnds;  // the daemon's instance ends while the adapter runs
        bool endingRefusal; // the instance has begun to exit when the claim comes, and refuses it
        int approval;       // the adapter's exit status
        std::string claim;  // the daemon's answer to the claim
        bool claimed;
        int claims;
        int connections;
    };
    const Case cases[] = {
        {"the instance ended while the adapter ran", true, false, 0, "ok", true, 1, 2},
        {"the instance refused the claim as it was ending", false, true, 0, "ok", true, 2, 2},
        {"the instance still answers", false, false, 0, "ok", true, 1, 1},
        {"the claim is refused", false, false, 0, "settings_ticket_mismatch", false, 1, 1},
        {"the claim is refused by the next instance", true, false, 0, "settings_ticket_mismatch", false, 1, 2},
        {"the adapter refused", false, false, 1, "ok", false, 0, 1},
    };
    testing::TestUser user;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        std::filesystem::create_directories(root.path() / "run/systemd/seats");
        std::filesystem::create_directories(root.path() / "run/user" / std::to_string(user.uid()));
        std::ofstream(root.path() / "run/systemd/seats/seat0") << "ACTIVE_UID=" << user.uid() << "\n";
        ScriptedDaemon daemon(root.path() / "socket" / "daemon.sock");
        int claimsSeen = 0;
        daemon.on(policy::PolicyXPCSelectors::claimProductMaintenanceTicket, [&](const platform::xpc::ArchiveValue&) {
            if (c.endingRefusal && ++claimsSeen == 1) {
                return ScriptedDaemon::ending();
            }
            return ScriptedDaemon::reply(policy::PolicyProductMaintenanceResultV2(
                ScriptedDaemon::result(c.claim, 0, transaction), "product_update"));
        });
        PolicyLifecycleClientContext context;
        context.layout = root.layout();
        context.logSink = std::make_shared<platform::log::CapturingSink>();
        context.connection = [&] { return daemon.connect(); };
        context.daemonBetweenInstances = [](std::int64_t) { return true; };
        PolicyLifecycleDescriptor product = testing::lifecycle::serviceUpdateDescriptor();
        product.packageIdentifier = "com.quenlith.pkg.product";
        product.productManifest = PolicyProductManifest{};

        const auto claimed = client::approvedClaim(context, product, policy::PolicyMaintenanceKind::productUpdate, false,
                                                   [&]() -> PolicyLifecycleResult<int> {
                                                       if (c.instanceEnds) {
                                                           daemon.dropConnections();
                                                       }
                                                       return c.approval;
                                                   });
        ASSERT_EQ(claimed.has_value(), c.claimed) << (claimed ? "" : claimed.error().message);
        if (claimed) {
            EXPECT_EQ(claimed->transactionID, transaction);
            EXPECT_EQ(claimed->client->approvedScope(), PolicyProductScope::productUpdate);
            EXPECT_FALSE(claimed->client->hasFailed());
        } else {
            EXPECT_EQ(claimed.error().code, PolicyServiceTransactionError::healthFailed);
        }
        EXPECT_EQ(daemon.calls(policy::PolicyXPCSelectors::claimProductMaintenanceTicket), c.claims);
        EXPECT_EQ(daemon.connections(), c.connections);
    }
}

// A refused approval names the user at the desktop and, where Guardian's record says Quenlith is set up
// for another user, that user and what to do; without such a record it leaves the why to the approval's
// own lines.
TEST(LifecycleClient, ARefusedApprovalNamesTheUserAtTheDesktopAndTheUserQuenlithIsSetUpFor) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the console user is an account made for the test";
    }
    testing::TestUser desktop;
    testing::TestUser controller;
    const std::string atDesktop = desktop.name() + " (uid " + std::to_string(desktop.uid()) + "), the user at the desktop";
    const struct {
        const char* name;
        std::optional<uid_t> recorded;
        std::string said;
    } cases[] = {
        {"no record", std::nullopt,
         "Guardian did not approve this package for " + atDesktop + " (the ticket lines above say why)."},
        {"the record names the user at the desktop", desktop.uid(),
         "Guardian did not approve this package for " + atDesktop + " (the ticket lines above say why)."},
        {"the record names another user", controller.uid(),
         "Guardian did not approve this package for " + atDesktop + ": Quenlith on this machine is set up for " +
             controller.name() + " (uid " + std::to_string(controller.uid()) +
             "), and Guardian approves its packages only for that user's Quenlith. Log in at the desktop as " +
             controller.name() + " (uid " + std::to_string(controller.uid()) +
             "), then run the installer again (the ticket lines above say more)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        std::filesystem::create_directories(root.path() / "run/systemd/seats");
        std::filesystem::create_directories(root.path() / "run/user" / std::to_string(desktop.uid()));
        std::ofstream(root.path() / "run/systemd/seats/seat0") << "ACTIVE_UID=" << desktop.uid() << "\n";
        if (c.recorded) {
            const auto support = quenlith::lifecycle::PolicyServicePaths::production(root.layout()).supportDirectory;
            std::filesystem::create_directories(support);
            ::chmod(support.c_str(), 0700);
            policyd::PolicyStore store(support);
            ASSERT_TRUE(store.commit(policy::PolicyRecord::initial(*c.recorded)));
        }
        testing::ScriptedDaemon daemon(root.path() / "socket" / "daemon.sock");
        PolicyLifecycleClientContext context;
        context.layout = root.layout();
        context.logSink = std::make_shared<platform::log::CapturingSink>();
        context.connection = [&] { return daemon.connect(); };
        context.daemonBetweenInstances = [](std::int64_t) { return true; };
        PolicyLifecycleDescriptor product = testing::lifecycle::serviceUpdateDescriptor();
        product.packageIdentifier = "com.quenlith.pkg.product";
        product.productManifest = PolicyProductManifest{};
        const auto claimed = client::approvedClaim(context, product, policy::PolicyMaintenanceKind::productUpdate,
                                                   false, []() -> PolicyLifecycleResult<int> { return 1; });
        ASSERT_FALSE(claimed.has_value());
        EXPECT_EQ(claimed.error().message, c.said);
    }
}

// Every path under `root` with its owner, mode and size: what a refused run must leave as it was.
std::map<std::string, std::tuple<uid_t, mode_t, off_t>> treeOf(const std::filesystem::path& root) {
    std::map<std::string, std::tuple<uid_t, mode_t, off_t>> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        found[entry.path().string()] = {st.st_uid, st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size};
    }
    return found;
}

// A product package under a root that trusts this test's anchor: its resources, with the lifecycle
// tool (the test build, sealed with the package's manifest and signed) among them.
struct ProductPackage {
    testing::lifecycle::LifecycleFixture fixture;
    std::filesystem::path resources = fixture.root() / "pkg/Resources";
    std::filesystem::path build = resources / "QuenlithProductLifecycle";

    ProductPackage() {
        const auto manifest = fixture.makeProductResources(resources);
        fixture.installTestBuild(build, PolicyProductTree::digest(testing::lifecycle::canonicalLine(manifest)));
    }
    // The tool's run of "reconcile-and-prepare": its exit status and its log in one text.
    std::pair<int, std::string> prepare() const {
        const auto result = fixture.runTestBuild(build, {"run", "reconcile-and-prepare"});
        std::string log;
        for (const auto& line : result.at("log")) {
            log += line.get<std::string>() + "\n";
        }
        return {result.at("status").get<int>(), log};
    }
};

// The lifecycle tool's run of a product package refuses, before anything is claimed or changed and in
// words that name it, a product path that is a symbolic link and a group of the product's name that the
// product did not make.
TEST(LifecycleClient, ARunRefusesALinkedProductPathAndAGroupItDidNotMakeBeforeAnyChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the lifecycle tool runs as root, and making groups needs root";
    }
    ProductPackage package;
    const auto root = package.fixture.root();
    const auto layout = package.fixture.layout();
    const auto definitions = layout.resolve("/Library/LaunchDaemons");
    const auto group = policyd::PolicyProductGroup::name(layout);
    const struct {
        const char* name;
        std::function<void()> make, undo;
        std::string said;
    } cases[] = {
        {"Guardian's definition folder is a link",
         [&] {
             std::filesystem::create_directories(root / "elsewhere");
             std::filesystem::create_directories(definitions.parent_path());
             std::filesystem::create_symlink(root / "elsewhere", definitions);
         },
         [&] { std::filesystem::remove(definitions); }, definitions.string() + " is a symbolic link."},
        {"a group of the product's name it did not make", [&] { testing::productGroup(layout); },
         [&] {
             testing::removeProductGroup(layout);
             testing::holdProductGroup(layout);
         },
         "A group named " + group + " (gid "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const auto before = treeOf(root);
        const auto [status, log] = package.prepare();
        EXPECT_EQ(status, client::exitFailed) << log;
        EXPECT_NE(log.find("action=reconcile-and-prepare result=failed code=unsafeState"), std::string::npos) << log;
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_EQ(treeOf(root), before);
        c.undo();
    }
}

// A prior copy of the application that an update kept aside (the user's helper could not remove it) is
// removed only once the run is approved: a product update that Guardian does not approve, here because
// it does not answer, leaves the copy and its record as they were.
TEST(LifecycleClient, AKeptPriorCopyStaysWhileTheRunIsNotApproved) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the lifecycle tool runs as root, and the copy is another user's";
    }
    using testing::lifecycle::kNobody;
    using testing::lifecycle::kNogroup;
    using testing::lifecycle::makeDirectory;
    using testing::lifecycle::writeFile;
    ProductPackage package;
    const auto root = package.fixture.root();
    const auto paths = PolicyServicePaths::production(package.fixture.layout());
    // The installed product: Guardian (whose service has no socket to answer on) with its definition
    // and state folder, and a service manager that answers.
    writeFile(paths.installedDaemon, "installed daemon\n", 0755);
    writeFile(paths.installedPlist, "installed plist\n", 0644);
    makeDirectory(paths.supportDirectory, 0700);
    writeFile(root / "usr/lib/quenlith/tools/launchctl", "#!/bin/sh\nexit 0\n", 0755);
    // The installed Guardian speaks product maintenance, as the package's probe of it says.
    const auto probe = package.resources / std::string(client::legacyRootAdapter);
    std::filesystem::create_directories(probe.parent_path());
    std::filesystem::copy_file("/bin/true", probe);
    ::chmod(probe.c_str(), 0755);
    package.fixture.sign(probe, "com.quenlith.policyd");
    // What the helper kept aside beside the installed application, with its record.
    const auto stage = paths.installedApplication.parent_path() / ".quenlith-stage-3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
    const auto copy = stage / "Quenlith.app";
    makeDirectory(stage, 0700);
    makeDirectory(copy / "Contents/MacOS", 0755);
    writeFile(copy / "Contents/MacOS/Quenlith", "prior\n", 0755);
    for (const auto& path : {stage, copy, copy / "Contents", copy / "Contents/MacOS", copy / "Contents/MacOS/Quenlith"}) {
        ASSERT_EQ(::lchown(path.c_str(), kNobody, kNogroup), 0) << path;
    }
    storage::SwapRecord record;
    record.priorBuild = 11;
    record.candidateBuild = 12;
    record.candidateCDHash = std::string(64, 'a');
    record.exchanged = true;
    record.installed = true;
    {
        const platform::fs::UniqueFd folder(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto tree = storage::describeKeptTree(folder.get(), "Quenlith.app");
        ASSERT_TRUE(tree.has_value()) << tree.error();
        record.kept["Quenlith.app"] = storage::keptTreeDigest(*tree);
    }
    writeFile(stage / std::string(storage::swapRecordName), storage::encodeSwapRecord(record), 0600);
    ASSERT_EQ(::chown((stage / std::string(storage::swapRecordName)).c_str(), kNobody, kNogroup), 0);

    const auto before = treeOf(stage);
    const auto [status, log] = package.prepare();
    EXPECT_EQ(status, client::exitFailed) << log;
    EXPECT_NE(log.find("result=failed code=healthFailed"), std::string::npos) << log;
    EXPECT_NE(log.find("cause=\"Guardian does not answer"), std::string::npos) << log;
    ASSERT_TRUE(std::filesystem::exists(copy / "Contents/MacOS/Quenlith")) << "the kept copy went:\n" << log;
    EXPECT_EQ(treeOf(stage), before) << log;
}

TEST(LifecycleClient, OnlyARemovalCarriesItsApprovedScope) {
    EXPECT_EQ(client::preparationRemovalScope(PolicyLifecycleOperation::remove, PolicyProductScope::productErase),
              PolicyProductScope::productErase);
    EXPECT_EQ(client::preparationRemovalScope(PolicyLifecycleOperation::remove, std::nullopt), std::nullopt);
    EXPECT_EQ(client::preparationRemovalScope(PolicyLifecycleOperation::update, PolicyProductScope::productUpdate),
              std::nullopt);
    EXPECT_EQ(client::preparationRemovalScope(PolicyLifecycleOperation::install, PolicyProductScope::productErase),
              std::nullopt);
}

} // namespace
} // namespace quenlith::lifecycle
