// The verified installer script for real: run as root under a temporary root on built packages, with
// the stand-in tools of the build (and a stand-in launchctl that reports the daemon as asked).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/crypto/sha256.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/receipts.hpp"
#include "platform/packages/signed_package.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "platform/privileged/administrator_script.hpp"
#include "update/update_test_support.hpp"
#include "update/verified_installer_script.hpp"

namespace quenlith::testing::update {
namespace {

namespace U = quenlith::update::QuenlithPackageUpdate;
namespace pk = platform::packages;
using namespace testing::packages;
using policy::PolicyProductScope;

// The user the staged packages belong to and the owner passed to the script builders. It is not
// root, because the builders refuse an owner of 0; giving a file to this user takes root, so the
// tests have to run as root.
constexpr std::uint32_t kOwner = 65534;

// What a product or removal package's scripts do: note that they ran, and for a removal take away
// the product's paths (all but `keep`) the way the real removal does.
std::vector<ScriptsFile> scriptsOf(bool removal, const std::string& keep = "", bool dropInStage = false) {
    // Each line holds the script's name and then its first argument, the path of the package being
    // installed. markers() keeps the name, and the update test reads the path to learn which copy
    // was installed.
    std::string post = "#!/bin/sh\necho \"postinstall $1\" >> \"$QUENLITH_ROOT/markers\"\n";
    if (removal) {
        // `keep` is compared with whole entries, not prefixes: "var/lib/Quenlith" spares that
        // folder, while "var/lib/Quenlith Runtime" is still removed. A value that matches no entry
        // spares nothing.
        for (const char* path : {"usr/libexec/com.quenlith.policyd", "etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist",
                                 "var/lib/Quenlith", "opt/Quenlith.app", "var/lib/Quenlith Runtime"}) {
            if (keep != path) {
                // The quotes keep "Quenlith Runtime" one word; unquoted, rm would take it as two
                // paths.
                post += "rm -rf \"$QUENLITH_ROOT/" + std::string(path) + "\"\n";
            }
        }
    }
    // Leaves an empty file beside the package being installed, which is inside the script's
    // private folder, so that the folder can't be cleaned up afterwards.
    if (dropInStage) {
        post += ": > \"$(dirname \"$1\")/dropped\"\n";
    }
    // The preinstall script comes first, and the test of misshapen removal packages takes it by
    // index 0, so the order matters.
    return {{"preinstall", "#!/bin/sh\necho \"preinstall $1\" >> \"$QUENLITH_ROOT/markers\"\n", 0755},
            {"postinstall", post, 0755}};
}

// Gives each test its own root folder and a layout that points the script at it. A test stages a
// source package, describes it with artifact(), and has the script run through run() or an
// administrator script. It then judges the outcome by what is left under the root: the lines in
// "markers", the receipts and the contents of "tmp".
class VerifiedInstallerScriptRunTest : public ::testing::Test {
public:
    PackageFixture fixture;
    // Members are initialised in declaration order: `tools` and `source` need the fixture's root,
    // and `layout` needs `tools`, so they must stay below `fixture` in this order.
    std::filesystem::path tools = fixture.root() / "tools";
    std::filesystem::path source = fixture.root() / "home/Quenlith.pkg";
    platform::layout::Layout layout{fixture.root(), tools};
    // Numbers the scripts folders, so that a test that stages several packages never mixes one
    // package's scripts with another's.
    int serial = 0;

    void SetUp() override {
        std::filesystem::create_directories(tools);
        // These three come from the build by link; launchctl is written below instead, since its
        // answer has to follow the test.
        for (const char* tool : {"pkgutil", "xar", "installer"}) {
            std::filesystem::create_symlink(buildToolFolder() / tool, tools / tool);
        }
        // Answers 0 only to "print system/com.quenlith.policyd" while the file "daemon-loaded"
        // exists under the root, and 113 to everything else. A test loads or unloads the daemon by
        // creating or removing that file.
        writeFile(tools / "launchctl",
                  "#!/bin/sh\n[ \"$1 $2\" = \"print system/com.quenlith.policyd\" ] && [ -e \"$QUENLITH_ROOT/daemon-loaded\" ]"
                  " && exit 0\nexit 113\n",
                  0755);
        std::filesystem::create_directories(fixture.root() / "tmp");
        // Writable by all with the sticky bit, as a system's /tmp is. The script makes its private
        // folder in here.
        std::filesystem::permissions(fixture.root() / "tmp", std::filesystem::perms(01777));
        std::filesystem::create_directories(source.parent_path());
    }

    // Builds the package `identifier` of `scripts` as the source package, owned by the user.
    void stage(const std::string& identifier, const std::vector<ScriptsFile>& scripts,
               const platform::codesign::SigningIdentity* identity = nullptr) {
        const auto folder = fixture.root() / ("scripts-" + std::to_string(++serial));
        writeScriptsFolder(folder, scripts);
        fixture.build(identifier, folder, source, identity);
        // A failed ASSERT leaves this helper but not the calling test, which goes on and fails at
        // its own checks.
        ASSERT_EQ(::chown(source.c_str(), kOwner, kOwner), 0);
    }
    // A crafted archive, signed, as the source package.
    void stageBytes(const std::string& bytes) {
        writeFile(source, bytes);
        // Same owner as a built package, so a crafted archive isn't refused merely for whose file
        // it is.
        ASSERT_EQ(::chown(source.c_str(), kOwner, kOwner), 0);
    }

    // Describes the source as it is at the moment of the call. A test that changes the file first
    // gets a matching size and digest, so a refusal must then have another cause.
    storage::QuenlithManifestArtifact artifact() const {
        const std::string bytes = readFile(source);
        return {static_cast<std::int64_t>(bytes.size()), platform::crypto::sha256Hex(bytes)};
    }

    // An empty `scope` means an update, and an empty `given` means the true description of the
    // source. The source is read even when `given` is set, because the argument of value_or is
    // evaluated first, so the file has to exist.
    ShellResult run(std::optional<PolicyProductScope> scope, std::optional<storage::QuenlithManifestArtifact> given = {}) {
        const auto script = U::installationCommand(source, given.value_or(artifact()), kOwner, scope, layout);
        EXPECT_TRUE(script.has_value());
        // If no script could be built, the check above has already failed the test; the empty text
        // merely avoids an exception from value().
        return runShell(U::installerShellCommand(script.value_or(""), layout));
    }

    // The names of the package scripts that ran, in order. With no "markers" file the list is
    // empty, which is how tests show that the installer was not reached. The file is appended to,
    // so a test that loops has to remove it between passes.
    std::vector<std::string> markers() const {
        std::vector<std::string> lines;
        std::ifstream in(fixture.root() / "markers");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line.substr(0, line.find(' ')));
        }
        return lines;
    }
    // The lookup can fail or succeed with nothing found; both count as no receipt.
    bool hasReceipt(const std::string& identifier) const {
        auto found = pk::ReceiptStore(layout).find(identifier);
        return found && found->has_value();
    }
    // Nothing else is put in this folder, so an empty list after a run means that the script took
    // its private copy away.
    std::vector<std::string> privateCopies() const { return listFolder(fixture.root() / "tmp"); }

    // The product as installed: the paths a removal takes away and the receipts it forgets.
    void installProduct() {
        // Files stand inside the folders a removal deletes, so those folders exist and are not
        // empty when it starts.
        for (const char* file : {"usr/libexec/com.quenlith.policyd", "etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist",
                                 "var/lib/Quenlith/Policy.json", "opt/Quenlith.app/Contents/Info.plist",
                                 "var/lib/Quenlith Runtime/QuenlithRuntime.app/Contents/Info.plist"}) {
            writeFile(fixture.root() / file, "x");
        }
        for (const char* identifier : {"com.quenlith.pkg.policy-service", "com.quenlith.pkg.application",
                                       "com.quenlith.pkg.product"}) {
            ASSERT_TRUE(pk::ReceiptStore(layout).record(pk::PackageReceipt{identifier, "1.0", "/", 1}));
        }
    }
};

TEST_F(VerifiedInstallerScriptRunTest, AnUpdateInstallsThroughTheAdministratorScript) {
    stage("com.quenlith.pkg.product", scriptsOf(false));
    // The local name hides the member from its own initialiser on, hence `this->source` in the
    // argument.
    const auto source = U::authorizationScript(this->source, artifact(), kOwner, layout);
    ASSERT_TRUE(source.has_value());
    platform::privileged::DirectRunner root;
    EXPECT_EQ(platform::privileged::executeAdministratorScript(*source, root), "installed");
    EXPECT_EQ(markers(), (std::vector<std::string>{"preinstall", "postinstall"}));
    EXPECT_TRUE(hasReceipt("com.quenlith.pkg.product"));
    EXPECT_TRUE(privateCopies().empty());
    // The installer ran the private copy, not the source.
    std::ifstream in(fixture.root() / "markers");
    std::string line;
    // The first line reads "preinstall <root>/tmp/Quenlith-pkg.<suffix>/Quenlith.pkg". The suffix
    // differs from run to run, so the two ends are checked separately.
    std::getline(in, line);
    EXPECT_TRUE(line.starts_with("preinstall " + (fixture.root() / "tmp/Quenlith-pkg.").string())) << line;
    EXPECT_TRUE(line.ends_with("/Quenlith.pkg")) << line;
}

// Every way an update is refused before the installer runs; no private copy outlives the script.
TEST_F(VerifiedInstallerScriptRunTest, AnUpdateIsRefusedBeforeTheInstaller) {
    const auto otherTeam = fixture.issue("Someone Else", "OTHERTEAM1", platform::codesign::CertificateKind::developerIDInstaller);
    struct Case {
        const char* name;
        // Spoils the freshly staged source or its description. An empty result lets run() describe
        // the spoiled file, so that size and digest still match and the spoiled property alone is
        // left to refuse.
        std::function<std::optional<storage::QuenlithManifestArtifact>(VerifiedInstallerScriptRunTest&)> prepare;
    };
    const std::vector<Case> cases{
        {"a size that differs",
         [](VerifiedInstallerScriptRunTest& t) {
             auto given = t.artifact();
             ++given.bytes;
             return std::optional(given);
         }},
        {"a digest that differs",
         [](VerifiedInstallerScriptRunTest& t) {
             auto given = t.artifact();
             // Changes one digit to another valid one. The digest stays 64 lowercase hex digits,
             // so the builder accepts it and the refusal comes from the running script.
             given.sha256[0] = given.sha256[0] == '0' ? '1' : '0';
             return std::optional(given);
         }},
        {"a source writable by its group",
         [](VerifiedInstallerScriptRunTest& t) {
             std::filesystem::permissions(t.source, std::filesystem::perms(0664));
             return std::optional<storage::QuenlithManifestArtifact>();
         }},
        {"another owner",
         [](VerifiedInstallerScriptRunTest& t) {
             // The script is still built for kOwner, so a source that belongs to root doesn't
             // match.
             EXPECT_EQ(::chown(t.source.c_str(), 0, 0), 0);
             return std::optional<storage::QuenlithManifestArtifact>();
         }},
        {"a link to the package",
         [](VerifiedInstallerScriptRunTest& t) {
             // Renaming keeps the file's owner, mode and bytes, and the description is taken from
             // the real file, so the link itself is the one thing wrong.
             const auto real = t.source.parent_path() / "real.pkg";
             std::filesystem::rename(t.source, real);
             std::filesystem::create_symlink(real, t.source);
             auto given = storage::QuenlithManifestArtifact{static_cast<std::int64_t>(std::filesystem::file_size(real)),
                                                            platform::crypto::sha256Hex(readFile(real))};
             return std::optional(given);
         }},
        {"an unsigned package",
         [](VerifiedInstallerScriptRunTest& t) {
             const std::string bytes = readFile(t.source);
             // Keeps the bytes up to the end of the archive and drops what follows. The
             // description is taken afterwards, so it fits the shortened file.
             t.stageBytes(bytes.substr(0, pk::locatePackageParts(pk::MemoryBytes(bytes))->archiveSize));
             return std::optional<storage::QuenlithManifestArtifact>();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the link case leaves. remove() deletes a link and not its target, and a
        // missing file is no error, so this also holds on the first pass.
        std::filesystem::remove(source.parent_path() / "real.pkg");
        std::filesystem::remove(source);
        stage("com.quenlith.pkg.product", scriptsOf(false));
        const auto given = c.prepare(*this);
        const auto result = run(std::nullopt, given);
        EXPECT_NE(result.status, 0);
        // 76 is kept for a removal whose package was already installed; an update refused early
        // must not be mistaken for one.
        EXPECT_NE(result.status, 76);
        EXPECT_TRUE(markers().empty());
        EXPECT_TRUE(privateCopies().empty());
        EXPECT_FALSE(hasReceipt("com.quenlith.pkg.product"));
    }
    // Another team's Developer ID Installer leaf is trusted by the system, but not by the script.
    std::filesystem::remove(source);
    stage("com.quenlith.pkg.product", scriptsOf(false), &otherTeam);
    // Shows that the signature itself is sound, so the refusal below is about whose it is.
    EXPECT_EQ(fixture.tool("pkgutil", {"--check-signature", source.string()}).status, 0);
    const auto result = run(std::nullopt);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(markers().empty());
    EXPECT_TRUE(privateCopies().empty());
}

// A source with a second link fails at the metadata test, before the private folder is made: with no
// folder to make it in, mktemp would complain, and it never gets to.
TEST_F(VerifiedInstallerScriptRunTest, AHardLinkedSourceFailsBeforeAnyPrivateFolder) {
    stage("com.quenlith.pkg.product", scriptsOf(false));
    // The source is still good in this first run, so the script gets as far as mktemp and fails
    // there. This proves that the missing folder is noticeable in the output.
    std::filesystem::remove(fixture.root() / "tmp");
    const auto missingFolder = run(std::nullopt);
    EXPECT_EQ(missingFolder.status, 1);
    EXPECT_NE(missingFolder.output.find("mktemp"), std::string::npos) << "the probe shows mktemp's complaint";

    // Raises the link count to 2 and leaves bytes, owner and mode alone. Both runs end with 1, so
    // the output has to tell them apart.
    std::filesystem::create_hard_link(source, source.parent_path() / "second-link.pkg");
    const auto linked = run(std::nullopt);
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.output.find("mktemp"), std::string::npos) << linked.output;
    EXPECT_TRUE(markers().empty());
}

TEST_F(VerifiedInstallerScriptRunTest, ARemovalRemovesProvesAndForgetsEachScope) {
    for (const auto scope : {PolicyProductScope::guardianRemove, PolicyProductScope::productRemove}) {
        const bool product = scope == PolicyProductScope::productRemove;
        SCOPED_TRACE(product ? "product_remove" : "guardian_remove");
        // Markers are appended, so those of the previous scope would show up in this one.
        std::filesystem::remove(fixture.root() / "markers");
        installProduct();
        // Guardian's removal leaves the application alone.
        stage("com.quenlith.pkg.policy-removal", scriptsOf(true, product ? "" : "opt/Quenlith.app"));
        // Here the runtime folder is gone before the removal starts; the package's "rm -rf"
        // accepts a missing path, and the removal still has to succeed.
        if (!product) {
            std::filesystem::remove_all(fixture.root() / "var/lib/Quenlith Runtime");
        }
        const auto script = U::removalAuthorizationScript(source, artifact(), scope, layout, kOwner);
        ASSERT_TRUE(script.has_value());
        platform::privileged::DirectRunner root;
        EXPECT_EQ(platform::privileged::executeAdministratorScript(*script, root), "removed");
        EXPECT_EQ(markers(), (std::vector<std::string>{"preinstall", "postinstall"}));
        EXPECT_FALSE(hasReceipt("com.quenlith.pkg.policy-service"));
        // The removal package leaves no receipt of its own in either scope.
        EXPECT_FALSE(hasReceipt("com.quenlith.pkg.policy-removal"));
        // Guardian's removal forgets the policy service and keeps these two receipts; the
        // product's removal forgets all three.
        EXPECT_EQ(hasReceipt("com.quenlith.pkg.application"), !product);
        EXPECT_EQ(hasReceipt("com.quenlith.pkg.product"), !product);
        EXPECT_TRUE(privateCopies().empty());
        std::filesystem::remove_all(fixture.root() / "opt");
        std::filesystem::remove(source);
    }
}

TEST_F(VerifiedInstallerScriptRunTest, ARemovalPackageOfAnotherShapeNeverReachesTheInstaller) {
    // One harmless script that would leave a marker if the installer ever ran it.
    const std::string fine = gzipCpio({{"preinstall", CpioType::file, scriptsOf(true)[0].content, "", 0755}});
    const std::string removalInfo = packageInfoOf("com.quenlith.pkg.policy-removal");
    std::string withPayload = removalInfo;
    // Opens the self-closing root element to put a payload in it: "<pkg-info .../>" becomes
    // "<pkg-info ...><payload .../></pkg-info>". If the text had no "/>", replace() would throw.
    withPayload.replace(withPayload.find("/>"), 2, "><payload numberOfFiles=\"1\" installKBytes=\"1\"/></pkg-info>");
    struct Case {
        const char* name;
        std::string package;
    };
    // Each package is signed by the fixture's installer identity and differs from an acceptable
    // one in one respect, so the signature is not what stops it.
    for (const auto& c : std::vector<Case>{
             {"another identifier", signedPackage(xarOf({{"PackageInfo", packageInfoOf("com.quenlith.pkg.product")},
                                                         {"Scripts", fine}}),
                                                  "com.quenlith.pkg.product", fixture.installer())},
             {"a payload element", signedPackage(xarOf({{"PackageInfo", withPayload}, {"Scripts", fine}}),
                                                 "com.quenlith.pkg.policy-removal", fixture.installer())},
             {"a third member", signedPackage(xarOf({{"PackageInfo", removalInfo}, {"Scripts", fine}, {"Payload", "x"}}),
                                              "com.quenlith.pkg.policy-removal", fixture.installer())},
         }) {
        SCOPED_TRACE(c.name);
        installProduct();
        stageBytes(c.package);
        const auto result = run(PolicyProductScope::guardianRemove);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_TRUE(markers().empty());
        // A refused removal must not forget receipts either.
        EXPECT_TRUE(hasReceipt("com.quenlith.pkg.policy-service"));
        EXPECT_TRUE(privateCopies().empty());
    }
}

// After the removal package was installed, every failure is 76: the remover must not run again.
TEST_F(VerifiedInstallerScriptRunTest, AnUnprovenRemovalEndsWithItsOwnStatus) {
    struct Case {
        const char* name;
        std::string keep;
        bool daemonLoaded;
    };
    // One fault for each case: in the first the daemon is not loaded, in the second all the paths
    // are gone.
    for (const auto& c : std::vector<Case>{{"a path left behind", "var/lib/Quenlith", false},
                                           {"the daemon still loaded", "", true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(fixture.root() / "markers");
        installProduct();
        if (c.daemonLoaded) {
            writeFile(fixture.root() / "daemon-loaded", "");
        }
        stage("com.quenlith.pkg.policy-removal", scriptsOf(true, c.keep));
        const auto script = U::removalAuthorizationScript(source, artifact(), PolicyProductScope::productErase, layout, kOwner);
        platform::privileged::DirectRunner root;
        EXPECT_EQ(platform::privileged::executeAdministratorScript(script.value(), root), "finalization-failed");
        // Both scripts ran, so the failure was found after the installation and not before it.
        EXPECT_EQ(markers(), (std::vector<std::string>{"preinstall", "postinstall"}));
        EXPECT_TRUE(privateCopies().empty());
        std::filesystem::remove(fixture.root() / "daemon-loaded");
        std::filesystem::remove(source);
    }
}

// A private copy that cannot be cleaned up is 74 for an update and, the removal being installed, 76
// for a removal.
TEST_F(VerifiedInstallerScriptRunTest, AStageThatCannotBeCleanedUpIsReported) {
    stage("com.quenlith.pkg.product", scriptsOf(false, "", true));
    EXPECT_EQ(run(std::nullopt).status, U::kCleanupFailedStatus);
    // The status tells of the cleanup alone; the update itself is installed and recorded.
    EXPECT_TRUE(hasReceipt("com.quenlith.pkg.product"));
    // The folder left by the first half would otherwise still be there during the removal.
    std::filesystem::remove_all(fixture.root() / "tmp");
    std::filesystem::create_directories(fixture.root() / "tmp");

    installProduct();
    std::filesystem::remove(source);
    stage("com.quenlith.pkg.policy-removal", scriptsOf(true, "", true));
    // The package removes all the paths and the daemon is not loaded, so the file dropped in the
    // private folder is what makes this fail.
    EXPECT_EQ(run(PolicyProductScope::productRemove).status, U::kRemovalUnprovenStatus);
}

} // namespace
} // namespace quenlith::testing::update
