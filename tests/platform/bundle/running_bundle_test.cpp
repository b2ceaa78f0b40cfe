/*
 * Checks how a running program finds the bundle it sits in, that bundle's build number and its
 * code hash. The path and build-number rules run over tables of cases; the whole chain is checked
 * by copying the probe program into a bundle under a temporary root, running it as a child and
 * comparing the lines it prints. The child learns its root from QUENLITH_ROOT, so the trust
 * anchors are installed under that same root before the signed bundle is judged. The last test
 * covers how code-directory hashes of different lengths are shown.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/bundle/running_bundle.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/proc/child_process.hpp"
#include "support/temp_root.hpp"

namespace quenlith::platform::bundle {
namespace {

namespace stdfs = std::filesystem;

TEST(RunningBundleTest, ABundleIsTheFolderThreeLevelsAboveAProgramInContentsMacOS) {
    // No case creates its files, so the answer has to come from the path's text. The program must
    // lie directly in Contents/MacOS, ".app" is matched by case, the folder needs a name before
    // the suffix, and the path must be absolute: the last row is the first one made relative.
    const struct {
        const char* executable;
        std::optional<std::string> bundle;
    } cases[] = {
        {"/opt/Quenlith.app/Contents/MacOS/Quenlith", "/opt/Quenlith.app"},
        {"/var/lib/Quenlith Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime",
         "/var/lib/Quenlith Runtime/QuenlithRuntime.app"},
        {"/opt/Quenlith.app/Contents/MacOS/Helpers/tool", std::nullopt},
        {"/opt/Quenlith.app/Contents/Resources/tool", std::nullopt},
        {"/opt/Quenlith.APP/Contents/MacOS/Quenlith", std::nullopt},
        {"/opt/.app/Contents/MacOS/Quenlith", std::nullopt},
        {"/usr/bin/quenlith", std::nullopt},
        {"Quenlith.app/Contents/MacOS/Quenlith", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = bundleOfExecutable(c.executable);
        EXPECT_EQ(found ? std::optional(found->string()) : std::nullopt, c.bundle) << c.executable;
    }
    EXPECT_EQ(infoPlistPath("/opt/Q.app"), "/opt/Q.app/Contents/Info.plist");
    EXPECT_EQ(removalPackagePath("/opt/Q.app"), "/opt/Q.app/Contents/Resources/ProductMaintenance/Quenlith Maintenance.pkg");
}

TEST(RunningBundleTest, BuildNumberReadsCFBundleVersionAsASignedDecimalOrGivesOne) {
    using json::Value;
    // One is the fallback for whatever is not wholly a signed 64-bit decimal held in a string.
    // "12a" fails on its tail, " 12" on its leading space, "+-3" on its second sign, the twenty
    // nines because they pass the largest value of about 9.2e18, and 12 because it is a JSON
    // number and not text.
    const struct {
        Value plist;
        std::int64_t build;
    } cases[] = {
        {Value{{"CFBundleVersion", "47"}}, 47},
        {Value{{"CFBundleVersion", "+12"}}, 12},
        {Value{{"CFBundleVersion", "-3"}}, -3},
        {Value{{"CFBundleVersion", "12a"}}, 1},
        {Value{{"CFBundleVersion", " 12"}}, 1},
        {Value{{"CFBundleVersion", "1.2"}}, 1},
        {Value{{"CFBundleVersion", ""}}, 1},
        {Value{{"CFBundleVersion", "+"}}, 1},
        {Value{{"CFBundleVersion", "+-3"}}, 1},
        {Value{{"CFBundleVersion", "99999999999999999999"}}, 1},
        {Value{{"CFBundleVersion", 12}}, 1},
        {Value{{"CFBundleShortVersionString", "12"}}, 1},
        {Value::array(), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildNumber(c.plist), c.build) << c.plist.dump();
    }
    // Having no bundle at all gives the same fallback, which is why the probe prints 1 when it
    // runs outside one.
    EXPECT_EQ(buildNumber(std::optional<stdfs::path>()), 1);
}

// Creates missing parent folders first and replaces an existing file. The stream is a temporary,
// so it is flushed and closed before the function returns and a child started next sees the whole
// text.
void writeFile(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A final newline adds no empty entry, so the probe's four printed lines give exactly four
// strings; an empty line in between would be kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A failing exit status is recorded together with the output but does not stop the test, since
// ASSERT cannot be used in a function that returns a value. Callers therefore assert the number of
// lines before they index them.
std::vector<std::string> runProbe(const stdfs::path& program, const stdfs::path& root) {
    proc::ChildOptions options;
    options.environment = std::vector<std::string>{"QUENLITH_ROOT=" + root.string()};
    options.output = proc::ChildOutput::capture;
    options.timeLimit = std::chrono::seconds(30);
    const auto result = proc::runChild(program, {}, options);
    EXPECT_EQ(result.terminationStatus(), 0) << result.output;
    return lines(result.output);
}

// The probe copied into a bundle of a temporary root: it finds that bundle, its build and the hash of
// the bundle's signature; the same program outside the bundle finds none.
TEST(RunningBundleTest, TheRunningProgramFindsItsOwnBundleBuildAndSignature) {
    testing::TempRoot root;
    stdfs::permissions(root.path(), stdfs::perms(0755));
    const auto anchor = codesign::generateAnchorKey("Bundle Test Anchor");
    const auto identity = codesign::issueSigningIdentity(anchor, "Developer ID Application: Test (7QK2M5ZR9W)",
                                                         "7QK2M5ZR9W");
    ASSERT_TRUE(identity.has_value());
    // The anchor goes into the root that the child also gets, so this process and the probe judge
    // the signature by the same trust.
    ASSERT_TRUE(codesign::installTrustAnchors(root.layout(), {anchor.trustAnchor()}).has_value());

    const auto bundle = root.path() / "opt/Probe.app";
    const auto program = bundle / "Contents/MacOS/Probe";
    // The version is "+12" so that the printed "12" proves the text was parsed as a number and not
    // passed through.
    writeFile(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "<key>CFBundleIdentifier</key><string>com.quenlith.probe</string>\n"
              "<key>CFBundleExecutable</key><string>Probe</string>\n"
              "<key>CFBundleVersion</key><string>+12</string>\n</dict>\n</plist>\n");
    stdfs::create_directories(program.parent_path());
    // A real copy and not a link, so that the running file itself lies in the bundle's
    // Contents/MacOS.
    stdfs::copy_file(BUNDLE_PROBE, program);
    stdfs::permissions(program, stdfs::perms(0755));

    // Unsigned: the bundle and its build are found, the hash is not.
    auto seen = runProbe(program, root.path());
    // Stops here on a short output, because the lines below index into it.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], program.string());
    EXPECT_EQ(seen[1], bundle.string());
    EXPECT_EQ(seen[2], "12");
    EXPECT_EQ(seen[3], "error not_signed");

    codesign::SigningOptions options;
    options.identifier = "com.quenlith.probe";
    // Signing comes after the plist and the program are in place, since a later change to either
    // would no longer match what was signed.
    ASSERT_TRUE(codesign::signCode(bundle, *identity, options).has_value());
    // The expected hash comes from a strict check in this process, independent of the child. The
    // probe's fourth line and codeDirectoryHash must both agree with it.
    const auto expected = codesign::CodeSigning(root.layout()).staticCode(bundle, codesign::Validation::strict);
    ASSERT_TRUE(expected.has_value());
    seen = runProbe(program, root.path());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3], expected->cdhashHex());
    EXPECT_EQ(codeDirectoryHash(root.layout(), bundle), expected->cdhashHex());

    // The same file run from outside any bundle.
    const auto loose = root.path() / "opt/probe";
    // Copied from the same source as before and not from the signed bundle, so nothing of the
    // bundle's signature comes along.
    stdfs::copy_file(BUNDLE_PROBE, loose);
    stdfs::permissions(loose, stdfs::perms(0755));
    seen = runProbe(loose, root.path());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], loose.string());
    EXPECT_EQ(seen[1], "none");
    EXPECT_EQ(seen[2], "1");
    EXPECT_EQ(seen[3], "error not_signed");
}

TEST(RunningBundleTest, InfoPlistBehindALinkIsNotRead) {
    testing::TempRoot root;
    const auto bundle = root.path() / "Linked.app";
    writeFile(root.path() / "elsewhere.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>5</string></dict></plist>");
    stdfs::create_directories(bundle / "Contents");
    // The link's target is a well-formed plist with version 5. Were the link followed, the build
    // would be 5; the fallback of 1 below shows it was not.
    stdfs::create_symlink(root.path() / "elsewhere.plist", bundle / "Contents/Info.plist");
    EXPECT_FALSE(readInfoPlist(bundle).has_value());
    EXPECT_EQ(buildNumber(std::optional(bundle)), 1);
}

} // namespace
} // namespace quenlith::platform::bundle

namespace quenlith::platform::bundle {
namespace {

// A code-directory hash of 32 bytes is shown as it is; any other length by its SHA-256.
TEST(RunningBundleTest, NormalisedCodeDirectoryHash) {
    // Each byte 0x5a is written as "5a", so 32 bytes give 64 hex digits.
    const std::string thirtyTwo(32, '\x5a');
    const std::string twenty(20, '\x5a');
    std::string repeated;
    for (int i = 0; i < 32; ++i) {
        repeated += "5a";
    }
    EXPECT_EQ(codesign::normalizedCDHash(thirtyTwo), repeated);
    // The digest is taken over the twenty raw bytes, not over their hex text, so this form comes
    // out 64 digits long too.
    EXPECT_EQ(codesign::normalizedCDHash(twenty), crypto::sha256Hex(twenty));
}

} // namespace
} // namespace quenlith::platform::bundle
