#pragma once

// The update helper's in-place apply against the real daemon under the supervisor: the installed
// application is a signed bundle run as the test user; the candidate, its signed manifest and the
// stand-in tools the helper runs are made for each test under its root.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e_fixture.hpp"
#include "helper_fixture.hpp"
#include "platform/layout/installed_root.hpp"
#include "platform/layout/layout.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "support/product_group.hpp"
#include "support/runnable_copy.hpp"
#include "update_helper/candidate_verification.hpp"

namespace quenlith::testing::guardian {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class UpdateHelperE2ETest : public SessionTest {
protected:
    update_helper::HelperFixture fixture;
    std::filesystem::path target;
    std::filesystem::path work; // the user's folder: staged update, handshake, the helper's error output
    std::filesystem::path tools;
    std::filesystem::path helper;

    // The daemon as the product package ships it (stripped and signed): the helper reads the installed
    // daemon only up to its size limit, and the candidate's packages carry a copy of it.
    void prepareSystem(GuardianSystem& system) override { system.installDaemon(UPDATE_E2E_SHIPPED_DAEMON); }

    // The program of the installed application and of the candidate.
    virtual std::filesystem::path installedProgram() const { return "/bin/sh"; }
    virtual std::filesystem::path candidateProgram() const { return "/bin/true"; }

    void SetUp() override {
        if (std::string_view(DEVELOPMENT_UPDATE_KEY_FILE).empty()) {
            GTEST_SKIP() << "this configuration carries no development update key to sign manifests with";
        }
        SessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const auto& root = system().root();
        const uid_t user = system().user();
        // The stand-in tools the helper runs, in the root's tool folder: started set-group-ID, the helper
        // takes that folder from where it is installed, never from QUENLITH_TOOL_DIR.
        tools = platform::layout::Layout(root).toolDirectory();
        for (const char* tool : {"ditto", "codesign", "spctl", "xcrun", "pkgutil", "open", "lsregister"}) {
            runnableCopy(packages::buildToolFolder() / tool, tools);
        }
        // Apart from the bundle it swaps, at the one place outside a bundle where the product installs
        // the helper (root's folder of its user, where Guardian keeps the copy a removal runs), so that it
        // finds its root there.
        helper = executeOnlyCopy(UPDATE_E2E_HELPER, platform::layout::Layout(root).resolve(std::string(
                                                        platform::layout::removalHelperCopies)) /
                                                        std::to_string(user));
        // As the product installs it: set-group-ID in the product's group, which Guardian asks of it.
        installAsProductProgram(helper, system().layout());

        target = root / "opt/Quenlith.app";
        fixture.makeBundle(target, update_helper::BundleSpec{.version = "1.0", .build = "100", .program = installedProgram()});
        // Installed by its user, who may move it (a folder moved to another parent needs its own write right).
        ASSERT_EQ(::lchown(target.c_str(), user, user), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
        }

        // The candidate brings the components the installed service runs.
        const auto layout = system().layout();
        update_helper::HelperFixture::ComponentSpec components;
        components.daemon = readFile(layout.resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd"));
        components.plist = readFile(layout.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist"));
        components.serviceBuild = policy::PolicyXPCService::serviceBuild;
        const auto candidate = fixture.root() / "bundles/Quenlith.app";
        fixture.makeBundle(candidate,
                           update_helper::BundleSpec{.files = fixture.componentFiles(components), .program = candidateProgram()});

        work = root / "home/update";
        update_helper::HelperFixture::write(
            work / "Quenlith.zip", archive::zipArchive(update_helper::HelperFixture::zipEntries(candidate)));
        update_helper::HelperFixture::write(
            work / "manifest.json", update_helper::HelperFixture::signedManifest("2.0", 200, work / "Quenlith.zip"));
        ASSERT_EQ(::mkfifo((work / "handshake").c_str(), 0600), 0);
        for (const auto& path : {root / "home", work, work / "Quenlith.zip", work / "manifest.json", work / "handshake"}) {
            ASSERT_EQ(::chown(path.c_str(), user, user), 0);
        }
        // The daemon may have ended itself before the first connection: greet it anew.
        link_.emplace(app_->link(std::chrono::seconds(30)));
        ASSERT_EQ(link_->hello().result(), "ok");
    }

    // The applications folder belongs to root and the administrators' group (here the user's), so the
    // helper may swap the application in it. The daemon then no longer starts the runtime agent from
    // that folder, which others could write to.
    void openApplicationsFolder() {
        const auto opt = target.parent_path();
        ASSERT_EQ(::chown(opt.c_str(), 0, system().user()), 0);
        std::filesystem::permissions(opt, std::filesystem::perms(0775));
    }

    // The processes running the helper's program (an apply run, and the watch it started).
    std::vector<pid_t> helperProcesses() const {
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path() / "exe", error) == helper) {
                found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
            }
        }
        return found;
    }
    bool helperRuns() const { return !helperProcesses().empty(); }

    std::int64_t installedBuild() const {
        auto version = quenlith::update_helper::bundleVersion(target);
        return version ? version->build : -1;
    }
    std::vector<std::string> stagingFolders() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
            if (entry.path().filename().string().starts_with(".quenlith-stage-")) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }
    bool leaseHeld() const { return std::filesystem::exists(system_->stateFolder() / ".maintenance-lease.json"); }
    std::string errors() const { return readFile(work / "errors"); }
};

} // namespace quenlith::testing::guardian
