/*
 * Checks how a product package is verified and admitted for installation, and how the tools doing
 * that verification are run. The first test feeds verifyInstaller() different pkgutil reports and
 * exit statuses, and reads from a run log which tools were started. The next two follow
 * prepareProductPackage() through the coordinator's single operation slot: who may enter it, which
 * step stops it, and whether a failure frees it again. The last calls runTool() directly with
 * scripts that overrun, flood, fail to start or print undecodable bytes. Each case gets a new
 * fixture, so no state carries over.
 */
#include <gtest/gtest.h>

#include "maintenance_fixture.hpp"

namespace quenlith::update::test {
namespace {

// The same refusal covers a running repair, an installer already prepared and a session that is
// starting.
constexpr const char* kWait = "Wait for the current operation to finish before updating.";

// Tools that also note each run in "<root>/tool-runs".
void recordToolRuns(MaintenanceFixture& f, const std::string& pkgutilReport, int pkgutilStatus = 0, int spctlStatus = 0) {
    const auto runs = (f.root.path() / "tool-runs").string();
    // The quoted EOF marker keeps the shell from expanding anything in the report. The report must
    // end with a newline, or the closing marker would be glued to its last line and not be
    // recognised. Appending to one file keeps the order in which the two tools ran.
    f.tool("pkgutil", "echo pkgutil \"$@\" >> '" + runs + "'\ncat <<'EOF'\n" + pkgutilReport + "EOF\nexit " +
                          std::to_string(pkgutilStatus) + "\n");
    f.tool("spctl", "echo spctl \"$@\" >> '" + runs + "'\nexit " + std::to_string(spctlStatus) + "\n");
}

// A missing file reads as empty text, so an empty result means that neither recording tool was
// run.
std::string toolRuns(const MaintenanceFixture& f) {
    std::ifstream in(f.root.path() / "tool-runs");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kGoodReport = "Package \"Quenlith.pkg\":\n   Status: signed by a developer certificate\n"
                                "   Certificate Chain:\n    1. Developer ID Installer: Quenlith Test (7QK2M5ZR9W)\n"
                                "       Expires: 2031-01-01\n    2. Quenlith Test Anchor\n";

TEST(MaintenancePackageTest, VerifyInstallerRequiresTheMakersOneInstallerLeaf) {
    // An empty error means the package is accepted, and assessed says whether spctl should have
    // been reached. The first case gives only a name and a report, so it takes the defaults: both
    // tools exit with 0, no error, assessment run.
    struct Case {
        const char* name;
        std::string report;
        int pkgutil = 0;
        int spctl = 0;
        std::optional<std::string> error;
        bool assessed = true;
    };
    // Used when pkgutil succeeds but its report does not show exactly one fitting leaf; the other
    // text is used when either tool exits with a failure.
    const std::string wrong = "The package has the wrong Installer signing identity.";
    const std::string failed = "A package installer verification step failed.";
    // The second case contains both the certificate type and the team on its leaf line, but the
    // line ends with another team, so a plain search for the two texts would wrongly accept it.
    // The third spreads them over two lines, and the fourth repeats leaf number 1 for the same
    // team, where one match is not enough: it must be the sole one.
    const std::vector<Case> cases = {
        {"the maker's leaf", kGoodReport},
        {"another team whose subject holds both texts",
         "Package \"Quenlith.pkg\":\n    1. Developer ID Installer: Mallory (Developer ID Installer: 7QK2M5ZR9W) (X9Y8Z7W6V5)\n",
         0, 0, wrong, false},
        {"the texts on different lines",
         "    1. Developer ID Installer: Mallory (X9Y8Z7W6V5)\n    2. Team 7QK2M5ZR9W\n", 0, 0, wrong, false},
        {"two leaves of the team", kGoodReport + "    1. Developer ID Installer: Other (7QK2M5ZR9W)\n", 0, 0, wrong, false},
        {"an application leaf", "    1. Developer ID Application: Quenlith Test (7QK2M5ZR9W)\n", 0, 0, wrong, false},
        {"pkgutil refuses", kGoodReport, 1, 0, failed, false},
        {"the assessment rejects", kGoodReport, 0, 3, failed, true},
    };
    for (const auto& c : cases) {
        MaintenanceFixture f;
        recordToolRuns(f, c.report, c.pkgutil, c.spctl);
        auto coordinator = f.make();
        const auto package = f.root.path() / "Quenlith.pkg";
        const auto verified = coordinator->verifyInstaller(package);
        if (c.error) {
            ASSERT_FALSE(verified.has_value()) << c.name;
            EXPECT_EQ(verified.error(), *c.error) << c.name;
        } else {
            // GoogleTest evaluates the streamed text only when the check fails, so error() is not
            // read from a result that holds a value.
            EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error();
        }
        // Compares the entire run log, which fixes the arguments and the order. The signature
        // check comes first, and spctl is started only once the identity has matched: a spctl exit
        // of 3 therefore gives two lines, a pkgutil exit of 1 just one.
        std::string expected = "pkgutil --check-signature " + package.string() + "\n";
        if (c.assessed) {
            expected += "spctl --assess --type install --verbose=4 " + package.string() + "\n";
        }
        EXPECT_EQ(toolRuns(f), expected) << c.name;
    }
}

// Walks one coordinator through a repair, its installation, a failure and a session start. The
// second argument of prepareProductPackage() says whether the call belongs to the running repair.
TEST(MaintenancePackageTest, PreparationAdmission) {
    MaintenanceFixture f;
    f.setFootprint(false);
    auto coordinator = f.make();
    const auto package = f.root.path() / "Quenlith.pkg";
    // A repair is running: only its own preparation is admitted.
    ASSERT_TRUE(coordinator->ensureCurrent());
    EXPECT_EQ(coordinator->prepareProductPackage(package, false), std::unexpected(std::string(kWait)));
    // The refused call must not disturb the repair that holds the slot.
    EXPECT_EQ(coordinator->readiness()["operation_state"], "checking");
    ASSERT_TRUE(coordinator->prepareProductPackage(package, true).has_value());
    auto r = coordinator->readiness();
    EXPECT_EQ(r["operation_state"], "installing");
    EXPECT_EQ(r["message"],
              "Installing Quenlith. Approve the administrator prompt if requested; the app will restart automatically.");
    EXPECT_EQ(f.lines().back(), "event=product_installer_prepared");
    // Its installer runs: a second preparation is refused and changes nothing.
    EXPECT_EQ(coordinator->prepareProductPackage(package, true), std::unexpected(std::string(kWait)));
    EXPECT_EQ(coordinator->readiness()["operation_state"], "installing");

    coordinator->productInstallationFailed("The installer did not complete.");
    r = coordinator->readiness();
    EXPECT_EQ(r["operation_state"], "error");
    EXPECT_EQ(r["message"], "The installer did not complete.");
    // Nothing active: nothing changes.
    coordinator->productInstallationFailed("Another text.");
    EXPECT_EQ(coordinator->readiness()["message"], "The installer did not complete.");

    // Ends the repair through the completion that FakeUpdates kept. After that a session start
    // gets the slot, and it blocks a preparation with the same text as the repair did.
    f.updates->completion(Value{{"status", "applying"}});
    ASSERT_TRUE(coordinator->beginSessionStart());
    EXPECT_EQ(coordinator->prepareProductPackage(package, false), std::unexpected(std::string(kWait)));
}

// Each block stops the preparation at a different step, or shows a step being skipped. A failure
// is returned to the caller and also left in readiness(), with the slot free again where the block
// goes on to start a session.
TEST(MaintenancePackageTest, PreparationStepsAndFailures) {
    const auto package = [](MaintenanceFixture& f) { return f.root.path() / "Quenlith.pkg"; };
    {
        // Guardian removed earlier and the user keeps it removed.
        MaintenanceFixture f;
        f.setPreferences(Value{{"guardian_removed", true}});
        f.alerts = std::make_shared<platform::shell::ScriptedModalAlertPresenter>(std::vector<std::string>{"Cancel"});
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->prepareProductPackage(package(f), false), std::unexpected(std::string("Update cancelled.")));
        ASSERT_EQ(f.alerts->shown().size(), 1u);
        EXPECT_EQ(f.alerts->shown()[0],
                  (platform::shell::ModalAlert{
                      "Install Guardian with this update?",
                      "Quenlith updates include Guardian. You previously removed it. Continuing will reinstall it.",
                      {"Update and Install Guardian", "Cancel"}}));
        const auto r = coordinator->readiness();
        EXPECT_EQ(r["operation_state"], "error");
        EXPECT_EQ(r["message"], "Update cancelled.");
        EXPECT_EQ(r["in_flight"], false);
        // Succeeds only if the cancelled update no longer holds the slot.
        EXPECT_TRUE(coordinator->beginSessionStart());
    }
    {
        // Footprint absent: no daemon question, no receipt import; the checks run.
        MaintenanceFixture f;
        f.setFootprint(false);
        recordToolRuns(f, kGoodReport);
        auto coordinator = f.make();
        EXPECT_TRUE(coordinator->prepareProductPackage(package(f), false).has_value());
        EXPECT_EQ(f.statusCalls(), 0);
        EXPECT_TRUE(f.events->all().empty());
        EXPECT_FALSE(toolRuns(f).empty());
    }
    {
        // Daemon unreachable: the checks still run.
        MaintenanceFixture f;
        // An unreachable daemon cannot report a session, and that is not taken as a reason to
        // refuse, unlike the next block where it reports an active one.
        f.reachable = false;
        recordToolRuns(f, kGoodReport);
        auto coordinator = f.make();
        EXPECT_TRUE(coordinator->prepareProductPackage(package(f), false).has_value());
        EXPECT_FALSE(toolRuns(f).empty());
    }
    {
        // A session runs at the daemon.
        MaintenanceFixture f;
        f.answerStatus(daemonStatus(PolicyPhase::active, session::test::kSession, 2, 5));
        recordToolRuns(f, kGoodReport);
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->prepareProductPackage(package(f), false),
                  std::unexpected(std::string("Wait for the current focus session to finish before updating.")));
        EXPECT_EQ(coordinator->readiness()["operation_state"], "error");
        // The session check comes before the package checks, so no tool is started for a refused
        // update.
        EXPECT_TRUE(toolRuns(f).empty());
    }
    {
        // The last session's receipt cannot be saved.
        MaintenanceFixture f;
        // The footprint is present and the daemon idle, so the preparation gets as far as the
        // import and fails there.
        f.importSucceeds = false;
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->prepareProductPackage(package(f), false),
                  std::unexpected(std::string("Quenlith could not save or confirm the previous session result. Reopen "
                                              "Quenlith and try the update again.")));
        EXPECT_EQ(f.events->all(), std::vector<std::string>{"receipt imported"});
        EXPECT_EQ(f.lines().back(), "event=product_installer_completion_pending");
        EXPECT_EQ(f.logs->records().back().level, platform::log::Level::error);
    }
    {
        // The package fails its check.
        MaintenanceFixture f;
        // The report is good but pkgutil exits with 1: the status decides, whatever the text says.
        recordToolRuns(f, kGoodReport, 1);
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->prepareProductPackage(package(f), false),
                  std::unexpected(std::string("A package installer verification step failed.")));
        EXPECT_EQ(coordinator->readiness()["message"], "A package installer verification step failed.");
        EXPECT_TRUE(coordinator->beginSessionStart());
    }
}

TEST(MaintenanceToolRunnerTest, LimitsOutputTimeAndLaunch) {
    MaintenanceFixture f;
    // Long enough for a shell to start and print on a loaded machine before the limit ends it; the
    // grace after SIGTERM is meant to pass, the waits for the killed tool and its last output are the
    // product's own.
    const PolicyToolLimits limits{3000ms, 500ms, PolicyToolLimits{}.killGrace, PolicyToolLimits{}.drainGrace};
    {
        // Ignores SIGTERM: killed after the grace, a failing status.
        f.tool("stubborn", "trap '' TERM\necho started\nwhile :; do sleep 0.05; done\n");
        // The trap leaves SIGTERM without effect, so the tool runs for the 3000 ms limit and the
        // 500 ms grace before SIGKILL ends it. The signal number is returned as the status, and
        // the text printed before the kill is kept.
        const auto result = runTool(f.tools() / "stubborn", {}, f.layout(), limits);
        EXPECT_EQ(result.status, SIGKILL);
        EXPECT_EQ(result.output, "started\n");
    }
    {
        // Writes 3 MiB (3 * 1048576 bytes), more than policyToolOutputLimit. The output is cut at
        // the limit and "done" is lost, yet the tool still ends with 0. The runner must therefore
        // keep reading and discard the rest, since a full pipe would block the writer.
        f.tool("chatty", "head -c 3145728 /dev/zero | tr '\\0' 'q'\necho done >&2\n");
        const auto result = runTool(f.tools() / "chatty", {}, f.layout(), PolicyToolLimits{});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, std::string(policyToolOutputLimit, 'q'));
    }
    {
        // Without an execute bit the launch itself fails, which is reported as status -1 with
        // empty output.
        const auto plain = f.root.path() / "not-executable";
        std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
        stdfs::permissions(plain, stdfs::perms(0644));
        EXPECT_EQ(runTool(plain, {}, f.layout(), limits), (PolicyToolResult{-1, ""}));
    }
    {
        // Exactly the tool environment and the Layout's own variables; both streams in one pipe.
        f.tool("environment", "env | sort\necho to-error >&2\nexit 7\n");
        const auto result = runTool(f.tools() / "environment", {}, f.layout(), limits);
        EXPECT_EQ(result.status, 7);
        // The list is sorted, so finding these three lines back to back also shows that no
        // variable sorting between them was passed on. The missing HOME shows that the test's own
        // environment is not inherited.
        EXPECT_NE(result.output.find("LANG=C\nLC_ALL=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("QUENLITH_ROOT=" + f.root.path().string() + "\n"), std::string::npos);
        EXPECT_NE(result.output.find("to-error\n"), std::string::npos);
        EXPECT_EQ(result.output.find("HOME="), std::string::npos);
    }
    {
        // Octal 351 is the byte 0xE9, which in UTF-8 must be followed by continuation bytes and
        // here meets a newline. The whole output is dropped, not just the bad byte, while the
        // status stays 0.
        f.tool("latin1", "printf 'caf\\351\\n'\n");
        EXPECT_EQ(runTool(f.tools() / "latin1", {}, f.layout(), limits), (PolicyToolResult{0, ""}));
    }
}

} // namespace
} // namespace quenlith::update::test
