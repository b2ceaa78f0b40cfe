// The secure-start rule with the kernel's own answers: a probe installed set-group-ID, started by a user
// who names a root of their own, as the application starts (its interface process clears the copy of
// the secure-exec mark that getauxval reads).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/proc/child_process.hpp"
#include "support/product_group.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace proc = quenlith::platform::proc;

class SecureStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "installing a set-group-ID program of the product's group needs root";
        }
        ::chmod(root.path().c_str(), 0755);
    }

    // The probe installed at `place` under the root, as the installer installs a program a user runs.
    stdfs::path install(const stdfs::path& place) const {
        const auto program = root.path() / place;
        for (auto folder = program.parent_path(); folder != root.path(); folder = folder.parent_path()) {
            stdfs::create_directories(folder);
            stdfs::permissions(folder, stdfs::perms(0755));
        }
        stdfs::copy_file(LAYOUT_PROBE, program);
        quenlith::testing::installAsProductProgram(program, root.layout());
        return program;
    }

    // The program run by the test user with a root and a tool folder of the user's naming.
    proc::ChildResult runAsUser(const stdfs::path& program) const {
        const auto& user = quenlith::testing::processTestUser();
        proc::ChildOptions options;
        options.environment = {"PATH=/usr/bin:/bin", "QUENLITH_ROOT=/tmp/the-users-root",
                               "QUENLITH_TOOL_DIR=/tmp/the-users-tools"};
        options.identity = proc::ChildIdentity{user.uid(), user.gid(), {}};
        options.workingDirectory = "/";
        options.output = proc::ChildOutput::capture;
        options.timeLimit = std::chrono::seconds(60);
        return proc::runChild(program, {}, options);
    }

    quenlith::testing::TempRoot root;
};

TEST_F(SecureStart, TheInstalledRootIsTakenAndTheUsersIgnored) {
    const auto result = runAsUser(install("opt/Quenlith.app/Contents/MacOS/Quenlith"));
    ASSERT_EQ(result.terminationStatus(), 0) << result.output;
    EXPECT_EQ(result.output, "root=" + root.path().string() + "\ntools=" + root.path().string() +
                                 "/usr/lib/quenlith/tools\nstack-mark=0\n");
}

TEST_F(SecureStart, AProgramWhereNoInstallationPutsOneEndsSayingWhy) {
    const auto program = install("programs/Quenlith");
    const auto result = runAsUser(program);
    EXPECT_EQ(result.terminationStatus(), 70) << result.output;
    EXPECT_EQ(result.output.find("root="), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(program.string() + " is not where the product installs a program"), std::string::npos)
        << result.output;
}

} // namespace
