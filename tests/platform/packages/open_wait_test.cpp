// "open -W <package>": the package installer run with administrator rights, and waited for.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/privileged/privilege_broker.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "support/test_user.hpp"
#include "support/text_file.hpp"

namespace quenlith::testing::packages {
namespace {

namespace proc = platform::proc;
namespace privileged = platform::privileged;

// Copies of the tools in a folder of their own, which an unprivileged user may run (the build folder
// may be closed to other users).
std::filesystem::path copyTools(const TempRoot& folder) {
    // The folder needs its own search permission for other users: opening up the tools alone would
    // not let another uid reach them.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    for (const char* tool : {"open", "installer", "pkgutil"}) {
        std::filesystem::copy_file(buildToolFolder() / tool, folder.path() / tool);
        // The copy takes over the source file's mode, which may shut other users out, so the mode
        // is replaced here.
        std::filesystem::permissions(folder.path() / tool, std::filesystem::perms(0755));
    }
    return folder.path();
}

class OpenWaitTest : public ::testing::Test {
protected:
    // Declaration order matters: copyTools fills this folder while fixture is being initialised,
    // and package and marker are derived from fixture.root().
    TempRoot tools;
    PackageFixture fixture{copyTools(tools)};
    std::filesystem::path package = fixture.root() / "Install Quenlith Protection.pkg";
    std::filesystem::path marker = fixture.root() / "installed-by";

    // The package's postinstall leaves the uid it ran as in the marker file.
    void build(int preinstallStatus) {
        const auto scripts = fixture.root() / "scripts";
        // A test may build twice, so the scripts of the previous round are cleared first.
        std::filesystem::remove_all(scripts);
        writeScriptsFolder(scripts, {{"preinstall", "#!/bin/sh\nexit " + std::to_string(preinstallStatus) + "\n", 0755},
                                     {"postinstall", "#!/bin/sh\nid -u > \"$QUENLITH_ROOT/installed-by\"\n", 0755}});
        fixture.build("com.quenlith.pkg.protection", scripts, package);
    }
    // Runs open as the given user, or under the test's own identity when user is null.
    ToolResult open(const quenlith::testing::TestUser* user) const {
        proc::ChildOptions options;
        options.environment = fixture.environment();
        options.output = proc::ChildOutput::capture;
        options.timeLimit = std::chrono::seconds(120);
        if (user) {
            options.identity = proc::ChildIdentity{user->uid(), user->gid(), {}};
        }
        const auto result = proc::runChild(fixture.toolFolder() / "open", {"-W", package.string()}, options);
        // A child that did not exit normally, such as one ended by a signal, gives -1, which
        // cannot be mistaken for a real exit status.
        return ToolResult{result.exit && result.exit->exited ? result.exit->status : -1, result.output};
    }
    bool installed() const {
        // Both halves are needed: the package must be on record, and its postinstall must have run
        // as uid 0, which id prints as "0" and a newline.
        return fixture.tool("pkgutil", {"--pkg-info", "com.quenlith.pkg.protection"}).status == 0 &&
               readText(marker) == "0\n";
    }
};

TEST_F(OpenWaitTest, AsRootTheInstallerRunsAndItsStatusComesBack) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    build(3);
    const auto failing = open(nullptr);
    // The script's 3 is not passed through: the installer turns it into its own 1, and open -W
    // hands that on.
    EXPECT_EQ(failing.status, 1) << "the installer's own status after a failing preinstall: " << failing.output;
    // A failed preinstall ends the installation before the postinstall could write the marker.
    EXPECT_FALSE(std::filesystem::exists(marker));
    build(0);
    const auto done = open(nullptr);
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_TRUE(installed());
}

TEST_F(OpenWaitTest, AUserWaitsForTheInstallerBehindThePrompt) {
    build(0);
    const auto& user = quenlith::testing::processTestUser();
    // The answers are used in order, one for each prompt: the first open below is dismissed, the
    // second approved.
    auto broker = privileged::PrivilegeBroker::start(fixture.layout(), user.uid(),
                                                     {privileged::BrokerAnswer::dismiss, privileged::BrokerAnswer::approve});
    ASSERT_TRUE(broker.has_value()) << broker.error();

    const auto dismissed = open(&user);
    EXPECT_NE(dismissed.status, 0) << "a dismissed prompt";
    // A nonzero status alone would also fit a timeout or a crash, so the output has to name the
    // dismissal.
    EXPECT_NE(dismissed.output.find("dismissed"), std::string::npos) << dismissed.output;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_NE(fixture.tool("pkgutil", {"--pkg-info", "com.quenlith.pkg.protection"}).status, 0);

    const auto approved = open(&user);
    EXPECT_EQ(approved.status, 0) << approved.output;
    EXPECT_TRUE(installed());
    const auto served = (*broker)->served();
    // Stops the test on a wrong count, because the lines below index both entries.
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0].outcome.kind, privileged::AdministratorOutcome::Kind::dismissed);
    EXPECT_EQ(served[1].outcome, (privileged::AdministratorOutcome{privileged::AdministratorOutcome::Kind::exited, 0, {}}));
    // The package's file name contains spaces, so its path must reach the command line inside
    // quotes to stay one argument.
    EXPECT_NE(served[1].request.command.find("-pkg '" + package.string() + "' -target /"), std::string::npos)
        << served[1].request.command;
}

} // namespace
} // namespace quenlith::testing::packages
