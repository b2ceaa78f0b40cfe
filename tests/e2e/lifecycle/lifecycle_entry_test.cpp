// The four lifecycle builds as a product package carries them (sealed and signed by the sealing
// script), and the daemon's lifecycle-client mode: every refusal at the entry exits 64 with one plain
// line saying why and no log line, for root and for an unprivileged user alike.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/value.hpp"
#include "platform/proc/child_process.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "service_declaration.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = quenlith::platform::proc;
using quenlith::testing::serviceDeclaration;

const std::string kProduct = "QuenlithProductLifecycle";
const std::string kLegacyRoot = "LegacyBridge/QuenlithLegacyRoot";
const std::string kController = "QuenlithProductController";
const std::string kLegacyController = "LegacyBridge/QuenlithLegacyController";
const std::string kDaemon = "com.quenlith.policyd";

struct Ran {
    int status = -1;
    std::string output;
};

class LifecycleEntries : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            return;
        }
        user_ = std::make_unique<quenlith::testing::TestUser>();
        root_ = std::make_unique<quenlith::testing::TempRoot>();
        fs::permissions(root_->path(), fs::perms(0755));
        const auto trust = root_->layout().trustAnchors();
        fs::create_directories(trust.parent_path());
        fs::copy_file(LIFECYCLE_TRUST_FILE, trust);
        fs::permissions(trust, fs::perms(0644));

        // A package's resources: the sealed builds beside the resource they were sealed for.
        const auto resources = root_->path() / "R";
        fs::create_directories(resources);
        fs::permissions(resources, fs::perms(0755));
        // Sealed bytes that are no JSON: a build that accepts them fails only at parsing ("unexpected"),
        // one that refuses them fails at the seal ("unsafeState").
        std::ofstream(resources / "ProductManifest.json") << "sealed for the entry tests\n";
        fs::permissions(resources / "ProductManifest.json", fs::perms(0644));
        sealOutput_ = run("/bin/bash", {LIFECYCLE_SEAL_SCRIPT, "--sealed", (resources / "ProductManifest.json").string(),
                                        "--application-build", "12", "--builds", LIFECYCLE_BUILDS, "--identity",
                                        LIFECYCLE_SIGNING_IDENTITY, "--codesign", LIFECYCLE_CODESIGN, "--out",
                                        resources.string()},
                          true);
        fs::copy_file(LIFECYCLE_DAEMON, resources / kDaemon);
        fs::permissions(resources / kDaemon, fs::perms(0755));
        // The same bytes as a product removal declaration beside another copy of the daemon.
        const auto removal = root_->path() / "removal";
        fs::create_directories(removal);
        fs::permissions(removal, fs::perms(0755));
        fs::copy_file(resources / "ProductManifest.json", removal / "PolicyProductRemoval.json");
        fs::copy_file(resources / kDaemon, removal / kDaemon); // a resource has one link
        // A service-only package: the daemon, its launchd definition and the service declaration.
        const auto service = root_->path() / "service";
        fs::create_directories(service);
        fs::permissions(service, fs::perms(0755));
        fs::copy_file(resources / kDaemon, service / kDaemon);
        fs::copy_file(LIFECYCLE_DAEMON_PLIST, service / "com.quenlith.policyd.plist");
        fs::permissions(service / "com.quenlith.policyd.plist", fs::perms(0644));
        std::ofstream(service / "PolicyServiceLifecycle.json") << serviceDeclaration();
        fs::permissions(service / "PolicyServiceLifecycle.json", fs::perms(0644));
        // What every machine has: the system's state folder, and a console user with a login session.
        fs::create_directories(root_->path() / "var/lib");
        const auto uid = std::to_string(user_->uid());
        fs::create_directories(root_->path() / "run/user" / uid);
        fs::create_directories(root_->path() / "run/systemd/seats");
        std::ofstream(root_->path() / "run/systemd/seats/seat0") << "ACTIVE_UID=" << uid << "\n";
    }

    static void TearDownTestSuite() {
        root_.reset();
        user_.reset();
    }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the entries are run as root and as another user: the test needs root";
        }
        ASSERT_EQ(sealOutput_.status, 0) << sealOutput_.output;
    }

    // With `tools`, the build's tools are the ones the program runs.
    static Ran run(const std::string& program, const std::vector<std::string>& arguments, bool asRoot,
                   bool tools = false) {
        proc::ChildOptions options;
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C",
                                                       "QUENLITH_ROOT=" + root_->path().string()};
        if (tools) {
            options.environment->push_back("QUENLITH_TOOL_DIR=" + toolFolder().string());
        }
        options.output = proc::ChildOutput::capture;
        options.timeLimit = std::chrono::seconds(120);
        if (!asRoot) {
            options.identity = proc::ChildIdentity{user_->uid(), user_->gid(), {}};
        }
        const auto result = proc::runChild(program, arguments, options);
        return Ran{result.exit && result.exit->exited ? result.exit->status : -1, result.output};
    }

    static fs::path resource(const std::string& name) { return root_->path() / "R" / name; }
    static fs::path toolFolder() { return fs::path(LIFECYCLE_CODESIGN).parent_path(); }

    static inline std::unique_ptr<quenlith::testing::TestUser> user_; // the console user
    static inline std::unique_ptr<quenlith::testing::TempRoot> root_;
    static inline Ran sealOutput_;
};

TEST_F(LifecycleEntries, EveryRefusalAtTheEntryExits64WithOneLineAndNoLogLine) {
    const struct {
        const std::string& build;
        std::vector<std::string> arguments;
        bool asRoot;
    } cases[] = {
        // Action runners: exactly one action, one their build takes, and only for root.
        {kProduct, {}, true},
        {kProduct, {"reconcile-and-prepare", "apply-and-commit-current"}, true},
        {kProduct, {"probe-product-maintenance"}, true},
        {kProduct, {"install"}, true},
        {kProduct, {"reconcile-and-prepare"}, false},
        {kProduct, {"cleanup-user-current"}, false},
        {kLegacyRoot, {}, true},
        {kLegacyRoot, {"cleanup-user-current"}, true},
        {kLegacyRoot, {"probe-product-maintenance", "x"}, true},
        {kLegacyRoot, {"probe-product-maintenance"}, false},
        {kLegacyRoot, {"apply-and-commit-current"}, false},
        // Ticket requesters: no operands, and only for root.
        {kController, {"reconcile-and-prepare"}, true},
        {kController, {"x", "y"}, true},
        {kController, {}, false},
        {kLegacyController, {"x"}, true},
        {kLegacyController, {}, false},
        // The daemon's lifecycle-client mode takes the non-legacy actions, for root.
        {kDaemon, {"--package-lifecycle-client", "probe-product-maintenance"}, true},
        {kDaemon, {"--package-lifecycle-client", "install"}, true},
        {kDaemon, {"--package-lifecycle-client", "reconcile-and-prepare"}, false},
    };
    for (const auto& c : cases) {
        std::string label = c.build + (c.asRoot ? " as root:" : " as user:");
        for (const auto& argument : c.arguments) {
            label += " " + argument;
        }
        const auto ran = run(resource(c.build).string(), c.arguments, c.asRoot);
        EXPECT_EQ(ran.status, 64) << label << "\n" << ran.output;
        EXPECT_EQ(std::count(ran.output.begin(), ran.output.end(), '\n'), 1) << label << "\n" << ran.output;
        EXPECT_EQ(ran.output.find("action="), std::string::npos) << label << "\n" << ran.output;
    }
}

// The legacy build reads the package's resources two folders up; the daemon, which carries no seal,
// refuses a product manifest and a product removal declaration whatever they hold.
TEST_F(LifecycleEntries, OnlyASealedBuildAcceptsTheSealedResource) {
    const struct {
        fs::path program;
        std::vector<std::string> arguments;
        const char* code;
    } cases[] = {
        {resource(kLegacyRoot), {"reconcile-and-prepare"}, "unexpected"},
        {resource(kProduct), {"reconcile-and-prepare"}, "unexpected"},
        {resource(kDaemon), {"--package-lifecycle-client", "reconcile-and-prepare"}, "unsafeState"},
        {root_->path() / "removal" / kDaemon, {"--package-lifecycle-client", "apply-and-commit-current"}, "unsafeState"},
    };
    for (const auto& c : cases) {
        const auto ran = run(c.program.string(), c.arguments, true);
        EXPECT_EQ(ran.status, 70) << c.program << "\n" << ran.output;
        const std::string line = "action=" + c.arguments.back() + " result=failed code=" + c.code;
        EXPECT_NE(ran.output.find(line), std::string::npos) << c.program << "\n" << ran.output;
    }
}

// The daemon's own lifecycle mode takes a service-only package: on a machine without the service its
// preparation of the first install needs no daemon and leaves the journal prepared.
TEST_F(LifecycleEntries, TheDaemonRunsAServiceOnlyDeclaration) {
    // The service manager answers (the preparation checks that it could load the daemon).
    proc::ChildOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C",
                                                   "QUENLITH_ROOT=" + root_->path().string(),
                                                   "QUENLITH_TOOL_DIR=" + toolFolder().string()};
    auto supervisor = proc::spawnChild(toolFolder() / "quenlith-supervisor", {}, options);
    ASSERT_TRUE(supervisor.has_value());
    const struct Stop {
        proc::Child& child;
        ~Stop() {
            child.signal(SIGTERM);
            child.wait(std::chrono::seconds(15));
        }
    } stop{*supervisor};
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         run((toolFolder() / "launchctl").string(), {"print", "system"}, true, true).status != 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the supervisor does not answer";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto ran = run((root_->path() / "service" / kDaemon).string(),
                         {"--package-lifecycle-client", "reconcile-and-prepare"}, true, true);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("action=journal operation=install phase=prepared result=durable"), std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("action=reconcile-and-prepare result=ok"), std::string::npos) << ran.output;
}

TEST_F(LifecycleEntries, EachSealedBuildCarriesItsIdentifierAndTheThreeKeyInfoPlist) {
    const struct {
        const std::string& build;
        const char* identifier;
    } cases[] = {
        {kProduct, "com.quenlith.product-lifecycle"},
        {kLegacyRoot, "com.quenlith.policyd"},
        {kController, "com.quenlith.app"},
        {kLegacyController, "com.quenlith.app"},
    };
    for (const auto& c : cases) {
        const auto shown = run(LIFECYCLE_CODESIGN, {"--display", "--verbose", resource(c.build).string()}, true);
        EXPECT_EQ(shown.status, 0) << c.build << "\n" << shown.output;
        EXPECT_NE(shown.output.find(std::string("Identifier=") + c.identifier + "\n"), std::string::npos) << shown.output;
        EXPECT_NE(shown.output.find("Info.plist entries=3\n"), std::string::npos) << shown.output;
        EXPECT_EQ(run(LIFECYCLE_CODESIGN, {"--verify", "--strict", resource(c.build).string()}, true).status, 0)
            << c.build;
    }
}

} // namespace
