/*
 * Tests the identification of code by process id rather than by path. Probe processes are started
 * from signed programs and checked, then the code is changed under the same pid, once by an exec
 * and once by replacing the file on disk, and the earlier approval must not carry over.
 * checkRunningCode applies a requirement and refuses, while runningCode describes what it finds,
 * unsigned code included, so the tests use the second to see why the first refused. The last test
 * covers processes that do not exist or may not be inspected.
 */
#include <gtest/gtest.h>
#include <grp.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include "platform/proc/start_identity.hpp"
#include "signing_fixture.hpp"
#include "support/test_user.hpp"

namespace {

using namespace quenlith::testing::codesign;
namespace cs = quenlith::platform::codesign;
namespace stdfs = std::filesystem;

TEST(RunningCode, SignedChildIsIdentifiedUntilItExecsUnsignedCode) {
    SigningFixture fixture;
    const auto signedProgram = fixture.root() / "opt/tools/QuenlithUpdateHelper";
    const auto unsignedProgram = fixture.root() / "opt/tools/plain";
    fixture.copyProbe(signedProgram);
    fixture.copyProbe(unsignedProgram);
    fixture.sign(signedProgram, "com.quenlith.app.update");
    const auto requirement = productRequirement("com.quenlith.app.update");
    const auto signing = fixture.signing();

    // The signed probe waits for a line, then execs the unsigned one, which waits again.
    ProbeProcess child(signedProgram, {unsignedProgram.string(), unsignedProgram.string(), "/bin/true"});
    // Asserted before the check, so that a failure below speaks about the signed image and not
    // about a child that never got there.
    ASSERT_TRUE(child.runs(signedProgram));
    auto running = signing.checkRunningCode(child.pid(), requirement, cs::Validation::strict);
    ASSERT_TRUE(running) << running.error().message;
    EXPECT_EQ(running->pid, child.pid());
    EXPECT_EQ(running->startIdentity, quenlith::platform::proc::startIdentity(child.pid()));
    EXPECT_EQ(running->imagePath, signedProgram);
    EXPECT_FALSE(running->imageDeleted);
    EXPECT_EQ(running->code.identifier, "com.quenlith.app.update");
    EXPECT_EQ(running->code.format, cs::CodeFormat::executable);
    // Kept for the comparison after the exec, when the pid and start identity are the same and the
    // hash has to differ.
    const auto signedCDHash = running->code.cdhash;
    // Pinned to the code that was verified.
    EXPECT_TRUE(signing.checkRunningCode(child.pid(), requirement + " and cdhash H\"" + running->code.cdhashHex() + "\"",
                                         cs::Validation::strict));

    // The line ends the probe's wait and makes it exec the unsigned program; the next assertion
    // must hold before the process is checked again.
    child.nextLine();
    ASSERT_TRUE(child.runs(unsignedProgram));
    auto after = signing.checkRunningCode(child.pid(), requirement, cs::Validation::strict);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, cs::CodeSigningErrorCode::notSigned) << after.error().message;
    // Same process id, same start identity: only the code tells the two apart.
    auto described = signing.runningCode(child.pid(), cs::Validation::strict);
    // Without a requirement, unsigned code is a valid answer: the call succeeds and isSigned
    // reports false, where checkRunningCode gave notSigned.
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_EQ(described->startIdentity, running->startIdentity);
    EXPECT_FALSE(described->code.isSigned());
    EXPECT_NE(described->code.cdhash, signedCDHash);
    EXPECT_EQ(described->code.mainExecutable, unsignedProgram);
}

TEST(RunningCode, BundleProcessFailsOnceItsExecutableIsReplaced) {
    SigningFixture fixture;
    const auto bundle = fixture.makeBundle("QuenlithRuntime", "com.quenlith.runtime");
    fixture.sign(bundle, "com.quenlith.runtime");
    const auto executable = bundle / "Contents/MacOS/QuenlithRuntime";
    const auto requirement = productRequirement("com.quenlith.runtime");
    const auto signing = fixture.signing();

    ProbeProcess child(executable, {"/bin/true"});
    ASSERT_TRUE(child.runs(executable));
    auto running = signing.checkRunningCode(child.pid(), requirement, cs::Validation::strictWithNestedCode);
    ASSERT_TRUE(running) << running.error().message;
    EXPECT_EQ(running->code.format, cs::CodeFormat::bundle);
    EXPECT_EQ(running->code.path, bundle);
    EXPECT_EQ(running->code.mainExecutable, executable);
    EXPECT_EQ(running->code.infoPlist["CFBundleIdentifier"], "com.quenlith.runtime");

    // A new executable renamed over the old one and the bundle signed again: the bundle on disk is
    // valid, but the process still runs the old image, which no signature seals any more.
    fixture.copyProbe(bundle / "Contents/MacOS/next");
    // A rename swaps the directory entry and leaves the running process on its old inode. It also
    // leaves no extra file behind for the new signature to seal.
    stdfs::rename(bundle / "Contents/MacOS/next", executable);
    fixture.sign(bundle, "com.quenlith.runtime");
    // Shows that the bundle on disk is in order, so the refusal that follows can only concern the
    // running image.
    ASSERT_TRUE(signing.checkStaticCode(bundle, requirement, cs::Validation::strict));
    auto replaced = signing.checkRunningCode(child.pid(), requirement, cs::Validation::strict);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code, cs::CodeSigningErrorCode::notSigned) << replaced.error().message;
    auto described = signing.runningCode(child.pid(), cs::Validation::signatureOnly);
    ASSERT_TRUE(described);
    EXPECT_TRUE(described->imageDeleted);
    // The path must come back plain, without the " (deleted)" that Linux appends to the /proc link
    // of a removed image.
    EXPECT_EQ(described->imagePath, executable);
}

TEST(RunningCode, MissingAndForbiddenProcesses) {
    SigningFixture fixture;
    const auto signing = fixture.signing();
    EXPECT_EQ(signing.runningCode(0, cs::Validation::strict).error().code, cs::CodeSigningErrorCode::notFound);
    const pid_t gone = ::fork();
    // _exit skips the exit handlers and buffered output the child inherited from the test process.
    // The parent then reaps it, since a zombie would still hold its pid.
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    EXPECT_EQ(signing.runningCode(gone, cs::Validation::strict).error().code, cs::CodeSigningErrorCode::notFound);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the unprivileged half needs root to drop privileges";
    }
    // An unprivileged process may not read the image of a root process: a clear refusal, not a guess.
    const pid_t self = ::getpid();
    const auto& user = quenlith::testing::processTestUser();
    // The child reports through its exit status because a failed expectation there would not reach
    // the parent: 0 means access was denied as expected, 1 another answer, 2 that dropping
    // privileges failed.
    const pid_t probe = ::fork();
    if (probe == 0) {
        // Groups go first and the user last, because after setuid the process may no longer change
        // its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) {
            ::_exit(2);
        }
        // self was read before the fork, so it names the root parent and not the child itself.
        auto code = signing.runningCode(self, cs::Validation::strict);
        ::_exit(!code && code.error().code == cs::CodeSigningErrorCode::accessDenied ? 0 : 1);
    }
    int status = 0;
    ::waitpid(probe, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
