// The update helper's in-place apply against the real daemon under the supervisor: the installed
// application (a signed bundle whose program is a shell, so it can start the helper and read its
// handshake) runs as the user, starts the signed helper with "--apply", reads "READY" and quits; the
// helper takes the app-update lease, swaps the bundles inside the exchange window and completes the
// lease. While a session runs, the daemon refuses the lease and the helper names its reason.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e_fixture.hpp"
#include "helper_fixture.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "platform/proc/child_process.hpp"
#include "support/runnable_copy.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "update_helper/candidate_verification.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace stdfs = std::filesystem;
using update_helper::BundleSpec;
using update_helper::HelperFixture;

std::string readFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The daemon as the product package ships it (stripped and signed): the helper reads the installed
// daemon only up to its size limit, and the candidate's packages carry a copy of it.
stdfs::path shippedDaemon() { return UPDATE_E2E_SHIPPED_DAEMON; }

class UpdateHelperApplyTest : public SessionTest {
protected:
    HelperFixture fixture;
    stdfs::path target;
    stdfs::path work; // the user's folder: staged update, handshake pipe, helper's error output
    stdfs::path tools;
    stdfs::path helper;

    void prepareSystem(GuardianSystem& system) override {
        system.installDaemon(shippedDaemon());
    }

    void SetUp() override {
        if (std::string_view(DEVELOPMENT_UPDATE_KEY_FILE).empty()) {
            GTEST_SKIP() << "this configuration carries no development update key to sign manifests with";
        }
        SessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        keeper_ = std::make_unique<DaemonKeeper>(app_);
        const auto& root = system().root();
        const uid_t user = system().user();
        // The stand-in tools the helper runs, where the user may run them.
        tools = root / "user-tools";
        for (const char* tool : {"ditto", "codesign", "spctl", "xcrun", "pkgutil", "open", "lsregister"}) {
            runnableCopy(packages::buildToolFolder() / tool, tools);
        }
        helper = runnableCopy(UPDATE_E2E_HELPER, root / "programs");

        target = root / "opt/Quenlith.app";
        fixture.makeBundle(target, BundleSpec{.version = "1.0", .build = "100", .program = "/bin/sh"});
        // Installed by its user, who may move it (a folder moved to another parent needs its own write right).
        ASSERT_EQ(::lchown(target.c_str(), user, user), 0);
        for (const auto& entry : stdfs::recursive_directory_iterator(target)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
        }

        // The candidate brings the components the installed service runs.
        const auto layout = system().layout();
        HelperFixture::ComponentSpec components;
        components.daemon = readFile(layout.resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd"));
        components.plist = readFile(layout.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist"));
        components.serviceBuild = policy::PolicyXPCService::serviceBuild;
        const auto candidate = fixture.root() / "bundles/Quenlith.app";
        fixture.makeBundle(candidate, BundleSpec{.files = fixture.componentFiles(components), .program = "/bin/true"});

        work = root / "home/update";
        HelperFixture::write(work / "Quenlith.zip", archive::zipArchive(HelperFixture::zipEntries(candidate)));
        HelperFixture::write(work / "manifest.json", HelperFixture::signedManifest("2.0", 200, work / "Quenlith.zip"));
        ASSERT_EQ(::mkfifo((work / "handshake").c_str(), 0600), 0);
        for (const auto& path : {root / "home", work, work / "Quenlith.zip", work / "manifest.json", work / "handshake"}) {
            ASSERT_EQ(::chown(path.c_str(), user, user), 0);
        }
        // The daemon may have ended itself before the keeper's first connection: greet it anew.
        link_.emplace(app_->link(std::chrono::seconds(30)));
        ASSERT_EQ(link_->hello().result(), "ok");
    }

    // The applications folder belongs to root and the administrators' group (here the user's), so the
    // helper may swap the application in it. The daemon then no longer starts the runtime agent from
    // that folder, which others could write to.
    void openApplicationsFolder() {
        const auto opt = target.parent_path();
        ASSERT_EQ(::chown(opt.c_str(), 0, system().user()), 0);
        stdfs::permissions(opt, stdfs::perms(0775));
    }

    // Starts the installed application, which starts the helper as its child and quits once the
    // helper said "READY" (or ended without saying it).
    platform::proc::Child startInstalledApplication() {
        const std::string script =
            "QUENLITH_TOOL_DIR=\"$8\"; export QUENLITH_TOOL_DIR\n"
            "\"$0\" --apply \"$1\" \"$2\" \"$3\" \"$4\" $$ >\"$5\" 2>\"$7\" &\n"
            "read line <\"$5\"\n"
            "printf '%s\\n' \"$line\" >\"$6\"\n";
        return system().startAsUser(target / "Contents/MacOS/Quenlith",
                                    {"-c", script, helper.string(), (work / "Quenlith.zip").string(),
                                     (work / "manifest.json").string(), target.string(), std::to_string(system().user()),
                                     (work / "handshake").string(), (work / "ready").string(),
                                     (work / "errors").string(), tools.string()});
    }

    // The helper's process id while one runs its program; 0 when none does.
    pid_t helperProcess() const {
        for (const auto& entry : stdfs::directory_iterator("/proc")) {
            std::error_code error;
            if (stdfs::read_symlink(entry.path() / "exe", error) == helper) {
                return static_cast<pid_t>(std::stol(entry.path().filename().string()));
            }
        }
        return 0;
    }

    std::int64_t installedBuild() const {
        auto version = quenlith::update_helper::bundleVersion(target);
        return version ? version->build : -1;
    }
    std::vector<std::string> stagingFolders() const {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(target.parent_path())) {
            if (entry.path().filename().string().starts_with(".quenlith-stage-")) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }
    // The helper's pid while it runs: a process running its program.
    bool helperRuns() const {
        for (const auto& entry : stdfs::directory_iterator("/proc")) {
            std::error_code error;
            if (stdfs::read_symlink(entry.path() / "exe", error) == helper) {
                return true;
            }
        }
        return false;
    }
    std::string errors() const { return readFile(work / "errors"); }

    // Runs the application until its helper has ended. A lease request that meets the daemon's store
    // writing is answered "busy" and changes nothing; the helper asks once, so the application starts
    // it again, as a user would retry the update.
    void runApplication() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto application = startInstalledApplication();
            ASSERT_TRUE(application.wait(std::chrono::seconds(120)).has_value()) << "the application did not quit";
            // The helper goes on after its parent has quit: the swap, the lease's completion, the clean-up.
            ASSERT_TRUE(eventually([&] { return !helperRuns(); }, std::chrono::seconds(120), std::chrono::milliseconds(100)));
            const auto text = errors();
            if (text.find("rejected the update (busy)") == std::string::npos || std::chrono::steady_clock::now() >= until) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    void TearDown() override {
        keeper_.reset();
        SessionTest::TearDown();
    }

    // An idle daemon ends itself once its connections are two seconds old, and the candidate takes
    // longer than that to make: fresh connections keep it up from the start.
    std::unique_ptr<DaemonKeeper> keeper_;
};

TEST_F(UpdateHelperApplyTest, TheHelperSwapsTheApplicationUnderTheDaemonsLease) {
    openApplicationsFolder();
    ASSERT_NO_FATAL_FAILURE(runApplication());
    EXPECT_EQ(readFile(work / "ready"), "READY\n") << errors();
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(installedBuild(), 200);
    EXPECT_EQ(stagingFolders(), std::vector<std::string>{});

    // The lease is over: no lease file, and the daemon is idle and ready again.
    EXPECT_FALSE(stdfs::exists(system().stateFolder() / ".maintenance-lease.json"));
    const auto status = link().surviving([](DaemonLink& l) { return l.status(); });
    EXPECT_EQ(status.phase(), "idle");
    EXPECT_EQ(status.health(), "ready");
}

// A helper killed while it waits for the application to quit leaves its lease behind, bound to the
// connection that died with it; the next run of the helper (here one resuming a removal) cancels it
// by the transaction its staging record names, and a session may start at once.
TEST_F(UpdateHelperApplyTest, AHelperKilledBeforeTheSwapHasItsLeaseEndedByItsNextRun) {
    openApplicationsFolder();
    // The application starts the helper, reads its handshake and then never quits.
    const std::string script = "QUENLITH_TOOL_DIR=\"$8\"; export QUENLITH_TOOL_DIR\n"
                               "\"$0\" --apply \"$1\" \"$2\" \"$3\" \"$4\" $$ >\"$5\" 2>\"$7\" &\n"
                               "read line <\"$5\"\n"
                               "printf '%s\\n' \"$line\" >\"$6\"\n"
                               "exec sleep 120\n";
    auto application = system().startAsUser(
        target / "Contents/MacOS/Quenlith",
        {"-c", script, helper.string(), (work / "Quenlith.zip").string(), (work / "manifest.json").string(),
         target.string(), std::to_string(system().user()), (work / "handshake").string(), (work / "ready").string(),
         (work / "errors").string(), tools.string()});
    ASSERT_TRUE(eventually([&] { return readFile(work / "ready") == "READY\n"; }, std::chrono::seconds(120),
                        std::chrono::milliseconds(50)))
        << errors();
    const pid_t killed = helperProcess();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !helperRuns(); }, std::chrono::seconds(30), std::chrono::milliseconds(50)));
    application.signal(SIGKILL);
    application.wait();
    ASSERT_TRUE(stdfs::exists(system().stateFolder() / ".maintenance-lease.json")) << "the lease outlived its helper";
    ASSERT_EQ(stagingFolders().size(), 1u);

    auto next = system().startAsUser(target / "Contents/MacOS/Quenlith",
                                     {"-c", "QUENLITH_TOOL_DIR=\"$1\"; export QUENLITH_TOOL_DIR\n"
                                            "exec \"$0\" --resume-removal \"$2\"\n",
                                      helper.string(), tools.string(), (work / "no-removal").string()});
    ASSERT_TRUE(next.wait(std::chrono::seconds(120)).has_value());
    EXPECT_FALSE(stdfs::exists(system().stateFolder() / ".maintenance-lease.json"));
    EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_EQ(arm(demoPlan()).result(), "ok") << "no session waits for the lease's deadline";
}

TEST_F(UpdateHelperApplyTest, ARunningSessionRefusesTheLeaseAndNothingIsSwapped) {
    const auto armed = arm(demoPlan());
    ASSERT_EQ(armed.result(), "ok");
    openApplicationsFolder();
    ASSERT_NO_FATAL_FAILURE(runApplication());
    EXPECT_EQ(readFile(work / "ready"), "\n");
    EXPECT_EQ(errors(), "[QuenlithUpdateHelper] the protection service rejected the update (not_idle)\n");
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
}

} // namespace
} // namespace quenlith::testing::guardian
