/*
 * Checks that a signed application bundle can be registered as a desktop entry and that an invalid
 * one leaves nothing behind. The fixture makes a temporary root, installs a trust anchor in it,
 * issues a signing identity from that anchor and builds a bundle that is still unsigned; a test
 * calls sign when it needs a valid one. Registration then validates the bundle against that root
 * and, for root as caller, writes the entry. The last test needs no bundle and checks only the
 * quoting and the text of an entry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/launchservices/application_registration.hpp"
#include "platform/proc/child_process.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"
#include "support/text_file.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cs = quenlith::platform::codesign;
namespace ls = quenlith::platform::launchservices;
using quenlith::testing::readText;

void writeFile(const stdfs::path& path, const std::string& bytes, stdfs::perms mode = stdfs::perms(0644)) {
    stdfs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is set.
    std::ofstream(path, std::ios::binary) << bytes;
    // Setting the mode explicitly makes it independent of the process's umask.
    stdfs::permissions(path, mode);
}

std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries + "</dict>\n</plist>\n";
}

std::string plistEntry(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>\n";
}

// A temporary root open to other users, trusting its own anchor, with a signed application bundle.
class Registration : public ::testing::Test {
protected:
    // The body relies on root and anchor, which are constructed before it in the order of their
    // declaration. Identity and bundle are filled in here, and the identity has to come from the
    // same anchor that is installed, or no signature would be accepted.
    Registration() : anchor(cs::generateAnchorKey("Test Anchor")) {
        stdfs::permissions(root.path(), stdfs::perms(0755));
        identity = *cs::issueSigningIdentity(anchor, "Developer ID Application: Test (7QK2M5ZR9W)", "7QK2M5ZR9W");
        // GoogleTest's ASSERT macros return from a void function and cannot be used in a
        // constructor, hence EXPECT.
        EXPECT_TRUE(cs::installTrustAnchors(root.layout(), {anchor.trustAnchor()}));
        bundle = makeBundle(plistEntry("CFBundleExecutable", "Quenlith") + plistEntry("CFBundleIdentifier", "com.quenlith.app") +
                            plistEntry("CFBundleName", "Quenlith") + plistEntry("CFBundleIconFile", "AppIcon"));
    }
    // Starts from an empty folder, so a second call with the same name also drops an earlier
    // signature and any changed resource. The executable is called Quenlith whatever the bundle's
    // name, which matches the CFBundleExecutable the tests pass.
    stdfs::path makeBundle(const std::string& entries, const std::string& name = "Quenlith") {
        const auto path = root.path() / "opt" / (name + ".app");
        stdfs::remove_all(path);
        writeFile(path / "Contents/Info.plist", plist(entries));
        writeFile(path / "Contents/MacOS/Quenlith", "#!/bin/sh\n", stdfs::perms(0755));
        writeFile(path / "Contents/Resources/AppIcon.png", "png");
        return path;
    }
    void sign(const stdfs::path& path) {
        cs::SigningOptions options;
        // The identifier is set here and not taken from Info.plist, so a bundle without a usable
        // CFBundleIdentifier can still be signed and is then refused for that reason alone.
        options.identifier = "com.quenlith.app";
        options.force = true;
        auto signedCode = cs::signCode(path, identity, options);
        ASSERT_TRUE(signedCode) << signedCode.error().message;
    }
    stdfs::path entryPath() const { return ls::desktopEntryFolder(root.layout()) / "com.quenlith.app.desktop"; }

    quenlith::testing::TempRoot root;
    cs::AnchorKey anchor;
    cs::SigningIdentity identity;
    stdfs::path bundle;
};

// Registers the same bundle three times: through the library, through the command line tool and
// without update. The entry's file name comes from the bundle identifier, its Name from
// CFBundleName.
TEST_F(Registration, RootWritesTheDesktopEntryOnceAndForAll) {
    sign(bundle);
    const auto program = (bundle / "Contents/MacOS/Quenlith").string();
    const std::string expected = "[Desktop Entry]\nType=Application\nName=Quenlith\nExec=" + program +
                                 "\nTryExec=" + program + "\nIcon=" + (bundle / "Contents/Resources/AppIcon.png").string() +
                                 "\n";
    ASSERT_EQ(ls::LSRegisterURL(root.layout(), bundle, true), 0);
    EXPECT_EQ(entryPath(), root.path() / "usr/local/share/applications/com.quenlith.app.desktop");
    EXPECT_EQ(readText(entryPath()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(entryPath().c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);

    // Again, through the tool: the same bytes, and nothing else in the folder.
    quenlith::platform::proc::ChildOptions options;
    // The tool learns its root from this variable, so it writes into the temporary root as the
    // direct call did.
    options.environment = std::vector<std::string>{"QUENLITH_ROOT=" + root.path().string()};
    options.output = quenlith::platform::proc::ChildOutput::capture;
    const auto tool = quenlith::platform::proc::runChild(QUENLITH_LSREGISTER_TOOL, {"-f", bundle.string()}, options);
    EXPECT_EQ(tool.terminationStatus(), 0) << tool.output;
    EXPECT_EQ(readText(entryPath()), expected);
    // A count of one shows that writing the entry again left no temporary or second file beside
    // it.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(entryPath().parent_path()), stdfs::directory_iterator()), 1);

    // Without update an existing entry stays as it is.
    writeFile(entryPath(), "kept");
    EXPECT_EQ(ls::LSRegisterURL(root.layout(), bundle, false), 0);
    EXPECT_EQ(readText(entryPath()), "kept");
}

TEST_F(Registration, AnInvalidBundleIsRefusedAndWritesNothing) {
    const struct {
        const char* name;
        // Runs inside the loop after identity and bundle have been set afresh, so each case
        // changes only what it is about. It returns the path to register.
        std::function<stdfs::path()> arrange;
        ls::RegistrationStatus expected;
    } cases[] = {
        {"unsigned", [&] { return bundle; }, ls::RegistrationStatus::notSigned},
        {"modified after signing",
         [&] {
             sign(bundle);
             // The icon is replaced after signing, so the signature no longer matches the bundle's
             // contents.
             writeFile(bundle / "Contents/Resources/AppIcon.png", "other");
             return bundle;
         },
         ls::RegistrationStatus::notSigned},
        {"signed by an untrusted key",
         [&] {
             // The team identifier stays the same and only the issuing anchor differs, one that
             // the root does not trust.
             identity = *cs::issueSigningIdentity(cs::generateAnchorKey("Other"), "Developer ID Application: X (7QK2M5ZR9W)",
                                                   "7QK2M5ZR9W");
             sign(bundle);
             return bundle;
         },
         ls::RegistrationStatus::notSigned},
        {"no CFBundleIdentifier",
         [&] {
             const auto other = makeBundle(plistEntry("CFBundleExecutable", "Quenlith"));
             sign(other);
             return other;
         },
         ls::RegistrationStatus::notAnApplication},
        {"identifier that is no file name",
         [&] {
             // The identifier becomes a file name, so this one would give ../evil.desktop, a path
             // outside the entry folder.
             const auto other =
                 makeBundle(plistEntry("CFBundleExecutable", "Quenlith") + plistEntry("CFBundleIdentifier", "../evil"));
             sign(other);
             return other;
         },
         ls::RegistrationStatus::notAnApplication},
        {"the main executable, not the bundle",
         [&] {
             // The bundle itself is valid here; the refusal comes from naming a file inside it.
             sign(bundle);
             return bundle / "Contents/MacOS/Quenlith";
         },
         ls::RegistrationStatus::notAnApplication},
        {"missing", [&] { return root.path() / "opt/Missing.app"; }, ls::RegistrationStatus::notAnApplication},
    };
    const auto original = identity;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The untrusted case overwrites the identity, so the saved one is put back before each
        // case.
        identity = original;
        bundle = makeBundle(plistEntry("CFBundleExecutable", "Quenlith") + plistEntry("CFBundleIdentifier", "com.quenlith.app"));
        const auto path = c.arrange();
        auto registered = ls::registerApplication(root.layout(), path, true);
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().status, c.expected) << registered.error().message;
        // The plain C style call has to report the same failure as registerApplication, as the
        // number of the same status.
        EXPECT_EQ(ls::LSRegisterURL(root.layout(), path, true), static_cast<std::int32_t>(c.expected));
        // Not even the folder may be created by a refused registration.
        EXPECT_FALSE(stdfs::exists(ls::desktopEntryFolder(root.layout())));
    }
}

TEST_F(Registration, AUsersCallOnlyValidates) {
    sign(bundle);
    // A different name keeps this unsigned bundle beside the signed one, where the default name
    // would have replaced it.
    const auto broken = makeBundle(plistEntry("CFBundleExecutable", "Quenlith") + plistEntry("CFBundleIdentifier", "com.quenlith.other"),
                                   "Broken");
    // As a user: the valid bundle answers 0, the unsigned one its failure, and nothing is written.
    const auto& user = quenlith::testing::processTestUser();
    // The test drops its rights in a child process, because they cannot be regained afterwards and
    // the parent still needs them.
    const pid_t child = fork();
    if (child == 0) {
        // Groups go first, then the gid and last the uid: once the uid is given up, the process
        // may no longer change the others.
        if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0) {
            _exit(10);
        }
        const bool valid = ls::LSRegisterURL(root.layout(), bundle, true) == 0;
        const bool refused = ls::LSRegisterURL(root.layout(), broken, true) ==
                             static_cast<std::int32_t>(ls::RegistrationStatus::notSigned);
        // _exit ends the child without running the fixture's destructors or the rest of the test
        // run. Status 10 means that the rights could not be dropped, 1 a wrong answer.
        _exit(valid && refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by exiting and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(stdfs::exists(ls::desktopEntryFolder(root.layout())));
}

// Two layers of escaping meet in an Exec value. Inside quotes a dollar sign, a double quote or a
// backslash first gets a backslash, and then every backslash is doubled for the file's string
// syntax. So $ is written as \\$ and a single backslash as four. A percent sign is only doubled
// and needs no quotes. A line break or an empty path has no valid form and gives no value.
TEST(DesktopEntry, ExecArguments) {
    const struct {
        const char* path;
        std::optional<std::string> expected;
    } cases[] = {
        {"/opt/Quenlith.app/Contents/MacOS/Quenlith", "/opt/Quenlith.app/Contents/MacOS/Quenlith"},
        {"/opt/Quenlith Runtime/Run", "\"/opt/Quenlith Runtime/Run\""},
        {"/opt/50%/run", "/opt/50%%/run"},
        {"/opt/a$b", "\"/opt/a\\\\$b\""},
        {"/opt/say \"hi\"", "\"/opt/say \\\\\"hi\\\\\"\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/line\nbreak", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ls::execArgument(c.path), c.expected) << c.path;
    }
    // Without an icon there is no Icon line. Exec is quoted because of the space, while TryExec
    // takes the plain path, and the backslash in the name is doubled.
    const ls::ApplicationEntry entry{"com.quenlith.app", "Two\\Words", "/opt/Q App/run", std::nullopt};
    EXPECT_EQ(ls::desktopEntryText(entry),
              "[Desktop Entry]\nType=Application\nName=Two\\\\Words\nExec=\"/opt/Q App/run\"\nTryExec=/opt/Q App/run\n");
}

} // namespace
