// The update helper's in-place apply against the real daemon under the supervisor: the installed
// application (a signed bundle whose program is a shell, so it can start the helper and read its
// handshake) runs as the user, starts the signed helper with "--apply", reads "READY" and quits; the
// helper takes the app-update lease, swaps the bundles inside the exchange window and completes the
// lease. While a session runs, the daemon refuses the lease and the helper names its reason.
#include <signal.h>

#include "update_helper_e2e_fixture.hpp"

namespace quenlith::testing::guardian {
namespace {

// Starts the installed application (a shell: it starts the helper as its child, then quits once the
// helper said "READY" or ended without saying it) and waits until its helper has ended.
class UpdateHelperApplyTest : public UpdateHelperE2ETest {
protected:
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

    // The helper goes on after its parent has quit: the swap, the lease's completion, the clean-up. A
    // daemon still busy with its store or with stopping the runtime agent is waited for by the helper.
    void runApplication() {
        auto application = startInstalledApplication();
        ASSERT_TRUE(application.wait(std::chrono::seconds(120)).has_value()) << "the application did not quit";
        ASSERT_TRUE(eventually([&] { return !helperRuns(); }, std::chrono::seconds(120), std::chrono::milliseconds(100)));
    }
};

TEST_F(UpdateHelperApplyTest, TheHelperSwapsTheApplicationUnderTheDaemonsLease) {
    openApplicationsFolder();
    ASSERT_NO_FATAL_FAILURE(runApplication());
    EXPECT_EQ(readFile(work / "ready"), "READY\n") << errors();
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(installedBuild(), 200);
    EXPECT_EQ(stagingFolders(), std::vector<std::string>{});

    // The lease is over: no lease file, and the daemon is idle and ready again.
    EXPECT_FALSE(std::filesystem::exists(system().stateFolder() / ".maintenance-lease.json"));
    const auto status = link().surviving([](DaemonLink& l) { return l.status(); });
    EXPECT_EQ(status.phase(), "idle");
    EXPECT_EQ(status.health(), "ready");
}

TEST_F(UpdateHelperApplyTest, ARunningSessionRefusesTheLeaseAndNothingIsSwapped) {
    const auto armed = armSession(demoPlan());
    ASSERT_EQ(armed.result(), "ok");
    openApplicationsFolder();
    ASSERT_NO_FATAL_FAILURE(runApplication());
    EXPECT_EQ(readFile(work / "ready"), "\n");
    EXPECT_EQ(errors(), "[QuenlithUpdateHelper] a focus session is running: Quenlith can be updated once it has ended; "
                        "try the update again then. code=not_idle\n");
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
}

} // namespace
} // namespace quenlith::testing::guardian
