// The kill table of an update: the update helper killed at each step of an in-place apply, over the
// real helper, the real daemon under the supervisor, and an application that starts the helper and
// quits for it. Whatever the step, the application runs again in the end (the prior build or the new
// one) without anyone starting it, and no session waits for the lease of a helper that is gone.
//
// A step is reached by holding the helper in a stand-in tool it runs there (the code signing tool
// checking a bundle, the opening tool starting the application), or in the application's quit; the
// helper is killed while it waits there.
#include <signal.h>

#include <iostream>

#include "update_helper_e2e_fixture.hpp"

namespace quenlith::testing::guardian {
namespace {

using Clock = std::chrono::steady_clock;

enum class Killed {
    helper,           // the helper alone (SIGKILL)
    applicationGroup, // the application's process group: the application and the helper
    helperAndWatch,   // the helper and the watch it started: nothing of the update is left running
    // Guardian killed (SIGKILL) and started again by a connection, then the helper and its watch: the
    // new instance knows the lease's holder only from what the first one kept on disk.
    guardianThenHelperAndWatch,
};

struct KillRow {
    const char* name;
    // Where the helper is held when it is killed: a tool step ("candidate": the staged candidate's
    // signature is shown; "check": an application in place is verified; "relaunch": the application
    // is started, and is opened once released), or the application's quit after "READY" (empty).
    const char* holdAt;
    bool candidateFailsItsCheck; // the swapped candidate fails its check in place: the prior one goes back
    Killed killed;
    std::int64_t runningBuild; // the build that runs in the end; 0: none can (nothing is left to start it)
};

const KillRow kRows[] = {
    {"VerifyingTheCandidate", "candidate", false, Killed::helper, 100},
    {"WaitingForTheQuit", "", false, Killed::helper, 100},
    {"WaitingForTheQuitWithTheApplicationsProcessGroup", "", false, Killed::applicationGroup, 100},
    {"CheckingTheSwappedApplication", "check", false, Killed::helper, 200},
    {"CheckingTheRestoredApplication", "check", true, Killed::helper, 100},
    {"StartingTheNewApplication", "relaunch", false, Killed::helper, 200},
    {"WaitingForTheQuitWithItsWatch", "", false, Killed::helperAndWatch, 0},
    {"WaitingForTheQuitAfterGuardianRestarted", "", false, Killed::guardianThenHelperAndWatch, 0},
};

// The row's name in the test's listing (its fields are pointers and numbers).
void PrintTo(const KillRow& row, std::ostream* out) { *out << row.name; }

class UpdateKillTable : public UpdateHelperE2ETest, public ::testing::WithParamInterface<KillRow> {
protected:
    std::filesystem::path installedProgram() const override { return UPDATE_E2E_APPLICATION; }
    std::filesystem::path candidateProgram() const override { return UPDATE_E2E_APPLICATION; }

    // Where the stand-in tools note the steps: "<step>" asks them to hold there, "<step>.reached" says
    // they hold (remove it to let them go on), "check-fails" fails the next check of an application in
    // place once.
    std::filesystem::path steps() const { return system_->root() / "home/steps"; }

    // The code signing and opening tools, wrapped so that they hold at the steps asked for.
    void holdTheToolsAtSteps() {
        std::filesystem::create_directories(steps());
        ASSERT_EQ(::chown(steps().c_str(), system().user(), system().user()), 0);
        const auto wrap = [&](const std::string& tool, const std::string& matches) {
            std::filesystem::rename(tools / tool, tools / (tool + ".real"));
            std::ofstream(tools / tool)
                << "#!/bin/sh\n"
                << "for last in \"$@\"; do :; done\n"
                << "step=\n" << matches << "\n"
                << "at='" << steps().string() << "'\n"
                << "if [ \"$step\" = check ] && [ -e \"$at/check-fails\" ]; then rm -f \"$at/check-fails\"; exit 1; fi\n"
                << "if [ -n \"$step\" ] && mv \"$at/$step\" \"$at/$step.reached\" 2>/dev/null; then\n"
                << "  i=0\n"
                << "  while [ -e \"$at/$step.reached\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                // The opening tool outlives the helper killed while it runs and opens the application.
                << "  [ \"$step\" = relaunch ] || exit 1\n"
                << "fi\n"
                << "exec '" << (tools / (tool + ".real")).string() << "' \"$@\"\n";
            std::filesystem::permissions(tools / tool, std::filesystem::perms(0755));
        };
        wrap("codesign", "if [ \"$1\" = -d ]; then step=candidate; fi\n"
                         "if [ \"$1\" = --verify ] && [ \"$last\" = '" + target.string() + "' ]; then step=check; fi");
        wrap("open", "if [ $# -eq 1 ] && [ \"$1\" = '" + target.string() + "' ]; then step=relaunch; fi");
    }

    platform::proc::Child startApplication(bool holdQuit) {
        if (holdQuit) {
            std::ofstream(work / "hold-quit").put('\n');
        }
        return system().startAsUser(target / "Contents/MacOS/Quenlith",
                                    {"--update", helper.string(), (work / "Quenlith.zip").string(),
                                     (work / "manifest.json").string(), target.string(),
                                     std::to_string(system().user()), tools.string(), work.string()});
    }

    // The installed application's processes of the test user.
    std::vector<pid_t> applicationProcesses() const {
        std::vector<pid_t> found;
        const auto program = target / "Contents/MacOS/Quenlith";
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code error;
            struct stat status {};
            if (std::filesystem::read_symlink(entry.path() / "exe", error) == program &&
                ::stat(entry.path().c_str(), &status) == 0 && status.st_uid == system_->user()) {
                found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
            }
        }
        return found;
    }

    // A later run of the helper as the user (one resuming a removal from a terminal): every mode
    // settles first what killed runs left.
    void runTheHelperAgain() {
        auto run = system().startAsUser("/usr/bin/env", {"QUENLITH_TOOL_DIR=" + tools.string(), helper.string(),
                                                         "--resume-removal", (work / "no-removal").string()});
        ASSERT_TRUE(run.wait(std::chrono::seconds(120)).has_value());
    }
};

TEST_P(UpdateKillTable, TheApplicationRunsAgainAndNoSessionWaits) {
    const auto& row = GetParam();
    const bool holdQuit = std::string_view(row.holdAt).empty();
    openApplicationsFolder();
    ASSERT_NO_FATAL_FAILURE(holdTheToolsAtSteps());
    if (!holdQuit) {
        std::ofstream(steps() / row.holdAt).put('\n');
    }
    if (row.candidateFailsItsCheck) {
        std::ofstream(steps() / "check-fails").put('\n');
    }
    auto application = startApplication(holdQuit);

    // The step.
    const auto reached = [&] {
        return holdQuit ? readFile(work / "ready") == "READY\n"
                        : std::filesystem::exists(steps() / (std::string(row.holdAt) + ".reached"));
    };
    ASSERT_TRUE(eventually(reached, std::chrono::seconds(180), std::chrono::milliseconds(20))) << errors();
    const auto helperPid = static_cast<pid_t>(std::stol(readFile(work / "helper.pid")));
    switch (row.killed) {
    case Killed::helper:
        ASSERT_EQ(::kill(helperPid, SIGKILL), 0);
        break;
    case Killed::applicationGroup:
        ASSERT_EQ(::kill(-application.pid(), SIGKILL), 0);
        break;
    case Killed::helperAndWatch:
        for (const pid_t pid : helperProcesses()) {
            ::kill(pid, SIGKILL);
        }
        break;
    case Killed::guardianThenHelperAndWatch: {
        if (const pid_t daemon = system().daemonPid(); daemon > 0) {
            ASSERT_EQ(::kill(daemon, SIGKILL), 0);
            ASSERT_TRUE(eventually([&] { return system().daemonPid() != daemon; }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(50)));
        }
        // The new instance, kept up by this connection.
        link_.emplace(app_->link(std::chrono::seconds(30)));
        ASSERT_EQ(link_->hello().result(), "ok");
        ASSERT_TRUE(leaseHeld()) << "the helper still holds its lease";
        for (const pid_t pid : helperProcesses()) {
            ::kill(pid, SIGKILL);
        }
        break;
    }
    }
    const auto killedAt = Clock::now();
    std::filesystem::remove(steps() / (std::string(row.holdAt) + ".reached"));

    // No session waits for the lease: the daemon ends it once its holder is gone, before anything of
    // the update starts again (an application held in its quit keeps the watch waiting).
    ASSERT_TRUE(eventually([&] { return !leaseHeld(); }, std::chrono::seconds(10), std::chrono::milliseconds(50)))
        << "the lease outlived its helper by 10 s";
    std::cout << "[ kill table ] " << row.name << ": the lease ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt).count()
              << " ms after the kill" << std::endl;

    if (std::string_view(row.holdAt) == "candidate") {
        // Never asked to quit: the application runs on, and a later run removes the staged candidate.
        EXPECT_FALSE(application.wait(std::chrono::milliseconds(0)).has_value());
        ASSERT_NO_FATAL_FAILURE(runTheHelperAgain());
        EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
        EXPECT_EQ(installedBuild(), row.runningBuild);
        return;
    }
    std::ofstream(work / "quit").put('\n');
    ASSERT_TRUE(application.wait(std::chrono::seconds(120)).has_value()) << "the application did not quit";

    if (row.runningBuild == 0) {
        // Nothing of the update runs any more: a session starts at once, and a later run of the helper
        // removes what the killed one staged.
        link_.emplace(app_->link(std::chrono::seconds(30)));
        ASSERT_EQ(link_->hello().result(), "ok");
        EXPECT_EQ(armSession(demoPlan()).result(), "ok");
        ASSERT_NO_FATAL_FAILURE(runTheHelperAgain());
        EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
        EXPECT_EQ(installedBuild(), 100);
        return;
    }
    // The watch finished the update forward or back and started the application.
    EXPECT_TRUE(eventually([&] { return !applicationProcesses().empty() && stagingFolders().empty() && !helperRuns(); },
                           std::chrono::seconds(120), std::chrono::milliseconds(100)))
        << "running: " << applicationProcesses().size() << ", staged: " << stagingFolders().size() << [&] {
               std::string listing;
               for (const auto& name : stagingFolders()) {
                   for (const auto& entry : std::filesystem::directory_iterator(target.parent_path() / name)) {
                       listing += " " + entry.path().filename().string();
                   }
                   listing += " record: " + readFile(target.parent_path() / name / "swap-record.json");
               }
               return listing;
           }();
    EXPECT_EQ(applicationProcesses().size(), 1u);
    EXPECT_EQ(installedBuild(), row.runningBuild);
    std::cout << "[ kill table ] " << row.name << ": build " << installedBuild() << " runs again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt).count()
              << " ms after the kill" << std::endl;
    EXPECT_FALSE(leaseHeld());
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdateKillTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<KillRow>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quenlith::testing::guardian
