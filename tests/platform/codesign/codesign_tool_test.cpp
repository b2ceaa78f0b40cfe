/*
 * Runs the signing tool as a child process against a temporary root and checks its exit status and
 * the text it prints. Status 0 is success, 1 an operation that failed or code that was refused, 2
 * a command line that cannot be used. Signatures made by the tool are also read back through the
 * signing library, so the two must agree. The last test takes a probe signed during the build and
 * checks it against the build's own trust file.
 */
#include <gtest/gtest.h>

#include "platform/codesign/signing_identity.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/sha256.hpp"
#include "signing_fixture.hpp"

namespace {

using namespace quenlith::testing::codesign;
namespace cs = quenlith::platform::codesign;
namespace stdfs = std::filesystem;

class CodesignTool : public ::testing::Test {
protected:
    // Takes the arguments without the program name and puts that in front, which is why the list
    // is passed by value. QUENLITH_ROOT points the tool at the fixture's root, and so at its trust
    // anchors.
    ToolResult codesign(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), QUENLITH_CODESIGN_TOOL);
        return runTool(arguments, {"QUENLITH_ROOT=" + fixture.root().string()});
    }
    SigningFixture fixture;
};

TEST_F(CodesignTool, SignsVerifiesAndDisplaysWhatCallersParse) {
    const auto identityFile = fixture.root() / "identity.json";
    // The file has to carry the private key the tool signs with, hence mode 0600.
    writeFile(identityFile, cs::signingIdentityDocument(fixture.identity()), 0600);
    const auto bundle = fixture.makeBundle("Quenlith", "com.quenlith.app");

    auto signedBundle = codesign({"-s", identityFile.string(), "-v", bundle.string()});
    EXPECT_EQ(signedBundle.status, 0) << signedBundle.output;
    EXPECT_EQ(signedBundle.output, bundle.string() + ": signed bundle with ELF\n");
    // The same command again, without -f, fails with 1 and not 2: the command line is fine but the
    // bundle already has a signature.
    EXPECT_EQ(codesign({"-s", identityFile.string(), bundle.string()}).status, 1) << "already signed";

    auto verified = codesign({"--verify", "--strict", "--verbose=2", bundle.string()});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find(bundle.string() + ": valid on disk"), std::string::npos);

    // The lines the candidate check looks for.
    auto shown = codesign({"-d", "--verbose=4", bundle.string()});
    EXPECT_EQ(shown.status, 0) << shown.output;
    // Each full line is searched with its newline, so a longer value cannot pass for the expected
    // one. The signing time varies between runs, so just its label is looked for. The search does
    // not check the order of the lines.
    for (const std::string& line : {"Executable=" + (bundle / "Contents/MacOS/Quenlith").string() + "\n",
                                   std::string("Identifier=com.quenlith.app\n"), std::string("TeamIdentifier=7QK2M5ZR9W\n"),
                                   std::string("Authority=Developer ID Application: Test (7QK2M5ZR9W)\n"),
                                   std::string("Authority=Test Anchor\n"), std::string("Timestamp="),
                                   std::string("Info.plist entries=3\n")}) {
        EXPECT_NE(shown.output.find(line), std::string::npos) << line;
    }
    // Without a verbose level the display is this one line, so the whole output is compared.
    auto terse = codesign({"-d", bundle.string()});
    EXPECT_EQ(terse.output, "Executable=" + (bundle / "Contents/MacOS/Quenlith").string() + "\n");

    // Extracted certificates: the first is the leaf, whose digest pins the signer.
    const auto prefix = (fixture.root() / "signing-certificate-X").string();
    // The tool appends a running number to the prefix: "...X0" is the leaf and "...X1" the anchor
    // that issued it.
    auto extracted = codesign({"--display", "--extract-certificates=" + prefix, bundle.string()});
    EXPECT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_EQ(readText(prefix + "0"),
              cs::leafCertificateDocument(fixture.identity().certificate, fixture.identity().certificateSignature));
    EXPECT_EQ(readText(prefix + "1"), cs::anchorCertificateDocument(fixture.anchor().trustAnchor()));

    // One changed byte in a file the signature covers is enough; the signature itself stays
    // intact, so the message has to name the resource.
    flipByte(bundle / "Contents/Resources/greeting.txt", 0);
    auto tampered = codesign({"--verify", "--strict", "--verbose=2", bundle.string()});
    EXPECT_EQ(tampered.status, 1);
    EXPECT_NE(tampered.output.find("a sealed resource was modified"), std::string::npos) << tampered.output;
}

TEST_F(CodesignTool, TimestampNoneRecordsNoSigningTime) {
    const auto identityFile = fixture.root() / "identity.json";
    writeFile(identityFile, cs::signingIdentityDocument(fixture.identity()), 0600);
    const auto bundle = fixture.makeBundle("Quenlith", "com.quenlith.app");

    ASSERT_EQ(codesign({"-s", identityFile.string(), "--timestamp=none", bundle.string()}).status, 0);
    auto code = fixture.signing().staticCode(bundle, cs::Validation::strict);
    ASSERT_TRUE(code) << code.error().message;
    // The missing time is visible in the signature but does not make it invalid: strict
    // verification passes both here and through the tool.
    EXPECT_FALSE(code->signingTime.has_value());
    EXPECT_EQ(codesign({"--verify", "--strict", bundle.string()}).status, 0);
    auto shown = codesign({"-d", "--verbose=4", bundle.string()});
    EXPECT_EQ(shown.status, 0);
    // The line is left out altogether, not printed with an empty value.
    EXPECT_EQ(shown.output.find("Timestamp="), std::string::npos) << shown.output;
    // The bundle is signed by now and there is no -f, so an accepted option would end in 1. The 2
    // shows that the value itself was refused.
    EXPECT_EQ(codesign({"-s", identityFile.string(), "--timestamp=yes", bundle.string()}).status, 2);
}

TEST_F(CodesignTool, ExecutablesInfoPlistsAndRefusals) {
    const auto identityFile = fixture.root() / "identity.json";
    writeFile(identityFile, cs::signingIdentityDocument(fixture.identity()), 0600);
    const auto program = fixture.root() / "opt/tools/QuenlithProductLifecycle";
    fixture.copyProbe(program);
    const auto plist = fixture.root() / "Info.plist";
    writeFile(plist, infoPlistXML("QuenlithProductLifecycle", "com.quenlith.product-lifecycle"));

    // A lone program has no Contents folder to take these from, so the identifier and the
    // Info.plist are given on the command line. The --sign= form is used here in place of -s.
    EXPECT_EQ(codesign({"--sign=" + identityFile.string(), "--identifier", "com.quenlith.product-lifecycle",
                        "--info-plist", plist.string(), program.string()})
                  .status,
              0);
    auto code = fixture.signing().checkStaticCode(program, productRequirement("com.quenlith.product-lifecycle"),
                                                  cs::Validation::strict);
    ASSERT_TRUE(code) << code.error().message;
    // The plist is read from the signed program itself, so the tool must have stored it with the
    // signature.
    EXPECT_EQ(code->infoPlist["CFBundleIdentifier"], "com.quenlith.product-lifecycle");
    // The display flag and four v's are packed into one argument; the detail must include the
    // format and the hash.
    auto shown = codesign({"-dvvvv", program.string()});
    EXPECT_NE(shown.output.find("Format=ELF executable\n"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("CDHash=" + code->cdhashHex() + "\n"), std::string::npos);

    const auto plain = fixture.root() / "opt/tools/plain";
    fixture.copyProbe(plain);
    auto unsignedShown = codesign({"-d", "-v", plain.string()});
    // Displaying unsigned code is a failure in its own right, and its message is compared whole.
    EXPECT_EQ(unsignedShown.status, 1);
    EXPECT_EQ(unsignedShown.output, plain.string() + ": code object is not signed at all\n");
    EXPECT_EQ(codesign({"--verify", plain.string()}).status, 1);

    // Unusable command lines.
    EXPECT_EQ(codesign({}).status, 2);
    EXPECT_EQ(codesign({"--verify"}).status, 2);
    EXPECT_EQ(codesign({"-s"}).status, 2);
    EXPECT_EQ(codesign({"--frobnicate", program.string()}).status, 2);
    // Display and sign exclude each other. Both files named here exist, so the 2 comes from the
    // combination alone.
    EXPECT_EQ(codesign({"-d", "-s", identityFile.string(), program.string()}).status, 2);
    // A bad identity file signs nothing.
    writeFile(identityFile, "{}");
    // The command line is usable but the content of the identity file is not, hence 1.
    EXPECT_EQ(codesign({"-f", "-s", identityFile.string(), plain.string()}).status, 1);
    // Unsigned code is no error for staticCode: it returns a value whose isSigned is false, which
    // is why the result is dereferenced directly.
    EXPECT_FALSE(fixture.signing().staticCode(plain, cs::Validation::strict)->isSigned());
}

TEST(BuildSigning, TheBuildSignsItsProgramsWithItsOwnAnchor) {
    // The probe was signed after linking by quenlith_codesign with the build's development identity.
    quenlith::testing::TempRoot root;
    // A fresh root has its trust set from the build's file alone, so the probe passes only if one
    // of those anchors issued its signer.
    auto trust = cs::parseTrustFile(readText(QUENLITH_BUILD_TRUST_FILE));
    ASSERT_TRUE(trust) << trust.error();
    ASSERT_TRUE(cs::installTrustAnchors(root.layout(), *trust));
    const cs::CodeSigning signing(root.layout());
    auto code = signing.checkStaticCode(QUENLITH_CODESIGN_PROBE, productRequirement("com.quenlith.codesign-probe"),
                                        cs::Validation::strict);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->infoPlist["QuenlithProductApplicationBuild"], 47);
    EXPECT_EQ(code->infoPlist["QuenlithProductManifestSHA256"],
              "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    // Nobody else's anchor accepts it.
    SigningFixture other;
    // The file is the same and its signature intact; another root with its own anchor must answer
    // untrustedSigner and not report damage.
    EXPECT_EQ(other.signing().staticCode(QUENLITH_CODESIGN_PROBE, cs::Validation::strict).error().code,
              cs::CodeSigningErrorCode::untrustedSigner);
}

} // namespace
