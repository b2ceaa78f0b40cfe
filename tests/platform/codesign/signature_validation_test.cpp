/*
 * Tests the validation of signed bundles and single executables on disk, and what signing itself
 * refuses. Most of the work is in one table: each row signs fresh code, applies one mutation and
 * states the error expected from strict validation and whether the quicker signature-only check
 * still passes. The later tests cover what a signature reports about its code, how a main
 * executable, its bundle and nested helpers relate, and that kept digests do not hide a change.
 * Order matters throughout: nested code is signed before the bundle that seals it, and a changed
 * helper means signing the bundle again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <functional>
#include <optional>

#include "platform/codesign/file_digest_cache.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "signing_fixture.hpp"

namespace {

using namespace quenlith::testing::codesign;
namespace cs = quenlith::platform::codesign;
using Code = cs::CodeSigningErrorCode;
namespace stdfs = std::filesystem;

// Replaces the first occurrence of `from` after `after` in a file.
void replaceInFile(const stdfs::path& path, const std::string& after, const std::string& from, const std::string& to) {
    std::string bytes = readText(path);
    const auto start = bytes.find(after);
    // A failed ASSERT returns from this helper only. The caller carries on with the file
    // unchanged, but the test is already marked as failed.
    ASSERT_NE(start, std::string::npos) << after;
    // The search begins where `after` begins, not where it ends, so the two may overlap. The row
    // that turns the first "{" into "{ " passes the same text for both and relies on this.
    const auto at = bytes.find(from, start);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, from.size(), to);
    writeFile(path, bytes);
}

// One case of the table: code is signed validly, `mutate` changes it or its surroundings, and the
// two last fields give the expected outcome of the two validation levels.
struct Row {
    const char* name;
    bool bundle; // else a single executable
    std::function<void(SigningFixture&, const stdfs::path&)> mutate;
    std::optional<Code> strict;   // no value: passes
    bool passesSignatureOnly;     // the same code checked without reading sealed files
};

TEST(SignatureValidation, StrictValidationRefusesEveryChange) {
    const std::string app = "com.quenlith.app";
    const std::string helper = "com.quenlith.app.update";
    // Returns a mutation that signs the code again. Both values are captured by copy because the
    // row runs long after this call; without an identity, the one of the row's own fixture is
    // looked up when the mutation runs.
    auto resign = [](const std::string& identifier, std::optional<cs::SigningIdentity> identity = std::nullopt) {
        return [identifier, identity](SigningFixture& f, const stdfs::path& p) {
            f.sign(p, identifier, identity.value_or(f.identity()));
        };
    };
    // The two levels part where sealed files are concerned: a changed, added or removed resource
    // fails strict validation and passes signature-only. Changes to the Info.plist, the signature,
    // the trust anchors or the identity fail both, so signature-only says nothing about the
    // contents of the other files.
    const Row rows[] = {
        {"valid bundle", true, [](auto&, auto&) {}, std::nullopt, true},
        {"valid executable", false, [](auto&, auto&) {}, std::nullopt, true},
        {"byte changed in a resource", true,
         [](auto&, auto& p) { flipByte(p / "Contents/Resources/greeting.txt", 0); }, Code::resourceModified, true},
        {"byte changed in a nested resource", true,
         [](auto&, auto& p) { flipByte(p / "Contents/Resources/Nested/data.json", 3); }, Code::resourceModified, true},
        {"byte changed in the main executable", true,
         [](auto&, auto& p) { flipByte(p / "Contents/MacOS/Quenlith", 200); }, Code::resourceModified, true},
        {"byte changed in a signed helper", true,
         [](auto&, auto& p) { flipByte(p / "Contents/Helpers/helper", 200); }, Code::resourceModified, true},
        {"byte changed in the Info.plist", true,
         [](auto&, auto& p) { replaceInFile(p / "Contents/Info.plist", "CFBundleVersion", "12", "13"); },
         Code::resourceModified, false},
        {"byte changed in a sealed digest of the signature", true,
         [](auto&, auto& p) {
             const auto file = p / "Contents/_CodeSignature/CodeResources";
             std::string bytes = readText(file);
             // The search starts at the file's own entry, so the first digest after it is the one
             // changed. The marker "sha256":" with its quotes is 10 characters long, hence + 10 to
             // land on the first digit.
             const auto at = bytes.find("\"sha256\":\"", bytes.find("Contents/Resources/greeting.txt")) + 10;
             // Puts in another valid hex digit, so '7' becomes '0' and '0' becomes '1'. The
             // document still decodes and the failure is the signature's, not a malformed
             // document.
             bytes[at] = bytes[at] == '0' ? '1' : '0';
             writeFile(file, bytes);
         },
         Code::invalidSignature, false},
        {"team changed in the signature's certificate", true,
         [](auto&, auto& p) {
             // Same length, so the document stays well formed. The altered certificate is no
             // longer what the anchor certified, and the refusal names the signer.
             replaceInFile(p / "Contents/_CodeSignature/CodeResources", "\"certificate\"", "7QK2M5ZR9W", "7QK2M5ZR9X");
         },
         Code::untrustedSigner, false},
        {"signature no longer canonical", true,
         [](auto&, auto& p) {
             // One added space leaves the JSON meaning the same, yet the document is refused: its
             // bytes must be in the canonical form, not merely decode to the same values.
             replaceInFile(p / "Contents/_CodeSignature/CodeResources", "{", "{", "{ ");
         },
         Code::malformedSignature, false},
        {"file added", true, [](auto&, auto& p) { writeFile(p / "Contents/Resources/extra.txt", "x"); },
         Code::resourceAdded, true},
        {"file added beside the signature", true,
         [](auto&, auto& p) { writeFile(p / "Contents/_CodeSignature/CodeRequirements", "x"); }, Code::resourceAdded, true},
        {"empty folder added", true, [](auto&, auto& p) { stdfs::create_directory(p / "Contents/Resources/Empty"); },
         Code::resourceAdded, true},
        {"file removed", true, [](auto&, auto& p) { stdfs::remove(p / "Contents/Resources/Nested/data.json"); },
         Code::resourceMissing, true},
        {"main executable removed", true, [](auto&, auto& p) { stdfs::remove(p / "Contents/MacOS/Quenlith"); },
         Code::resourceMissing, true},
        {"symbolic link added", true,
         [](auto&, auto& p) { stdfs::create_symlink("greeting.txt", p / "Contents/Resources/link"); }, Code::unsafeEntry,
         true},
        {"resource replaced by a symbolic link to the same bytes", true,
         [](auto&, auto& p) {
             // The file moves out beside the bundle and a link takes its place. Reading through
             // the link would find the sealed bytes, so only a check of the entry's type can
             // refuse this.
             stdfs::rename(p / "Contents/Resources/greeting.txt", p / "../greeting.txt");
             // The target is made absolute because a relative one would be resolved from the
             // link's own folder and not from where the test runs.
             stdfs::create_symlink(stdfs::absolute(p / "../greeting.txt"), p / "Contents/Resources/greeting.txt");
         },
         Code::unsafeEntry, true},
        {"resources folder replaced by a symbolic link to a copy", true,
         [](auto&, auto& p) {
             // Here the files below the link are ordinary and unchanged, so the folders on the way
             // to a file have to be checked as well as the file.
             stdfs::rename(p / "Contents/Resources", p / "../Resources");
             stdfs::create_directory_symlink(stdfs::absolute(p / "../Resources"), p / "Contents/Resources");
         },
         Code::unsafeEntry, true},
        {"mode changed", true, [](auto&, auto& p) { stdfs::permissions(p / "Contents/Resources/greeting.txt", stdfs::perms(0600)); },
         Code::resourceModified, true},
        {"signature removed", true, [](auto&, auto& p) { stdfs::remove(p / "Contents/_CodeSignature/CodeResources"); },
         Code::notSigned, false},
        {"signed for another team", true, [](auto& f, auto& p) { f.sign(p, "com.quenlith.app", f.issue("AAAAAAAAAA")); },
         Code::requirementNotMet, false},
        {"signed with another identifier", true, resign("com.quenlith.other"), Code::requirementNotMet, false},
        {"another identifier, and a resource modified: the identity is refused first", true,
         [](auto& f, auto& p) {
             // Two faults at once, to fix which one is reported: the requirement is judged before
             // the sealed files, so the answer is requirementNotMet and not resourceModified.
             f.sign(p, "com.quenlith.other");
             flipByte(p / "Contents/Resources/greeting.txt", 0);
         },
         Code::requirementNotMet, false},
        {"leaf not certified by a trusted anchor", true,
         [](auto& f, auto& p) {
             // The certificate carries the expected team and differs in the key that issued it.
             // The team alone must not be enough, so the answer is untrustedSigner.
             const auto stranger = cs::generateAnchorKey("Stranger");
             f.sign(p, "com.quenlith.app",
                    *cs::issueSigningIdentity(stranger, "Developer ID Application: Test (7QK2M5ZR9W)", kTeam));
         },
         Code::untrustedSigner, false},
        {"anchor not in the trust file", true,
         [](auto& f, auto&) {
             // The code and its signature stay untouched; the fixture's anchor is simply no longer
             // in the trust file, so trust is decided at the time of the check and not at signing.
             ASSERT_TRUE(cs::installTrustAnchors(f.layout(), {cs::generateAnchorKey("Other").trustAnchor()}));
         },
         Code::untrustedSigner, false},
        {"no trust file", true, [](auto& f, auto&) { stdfs::remove(f.layout().trustAnchors()); }, Code::untrustedSigner,
         false},
        {"byte changed in the executable's image", false, [](auto&, auto& p) { flipByte(p, 300); },
         Code::resourceModified, true},
        {"signature value changed in the executable's trailer", false,
         [](auto&, auto& p) {
             std::string bytes = readText(p);
             // Searches from the end because the trailer follows the program image, which could
             // contain the same text. The marker is 13 characters long, and swapping 'A' and 'B'
             // keeps the value decodable as base64.
             const auto at = bytes.rfind("\"signature\":\"") + 13;
             bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
             writeFile(p, bytes, 0755);
         },
         Code::invalidSignature, false},
        {"trailer length corrupted", false, [](auto&, auto& p) { flipByte(p, -16); }, Code::malformedSignature, false},
        {"bytes appended after the signature", false,
         [](auto&, auto& p) {
             // The trailer is recognised at the very end of the file. With one byte after it the
             // file counts as notSigned, whereas damage inside the trailer, as in the row before,
             // counts as malformedSignature.
             auto bytes = readText(p);
             writeFile(p, bytes + "x", 0755);
         },
         Code::notSigned, false},
        {"executable signed with another identifier", false, resign("com.quenlith.app.other"), Code::requirementNotMet,
         false},
        {"executable signed for another team", false,
         [](auto& f, auto& p) { f.sign(p, "com.quenlith.app.update", f.issue("AAAAAAAAAA")); }, Code::requirementNotMet,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fixture for each row, since some mutations replace or delete the trust file and
        // would otherwise spoil the rows that follow.
        SigningFixture fixture;
        stdfs::path path;
        std::string identifier;
        if (row.bundle) {
            path = fixture.makeBundle("Quenlith", app);
            identifier = app;
        } else {
            path = fixture.root() / "opt/tools/QuenlithUpdateHelper";
            fixture.copyProbe(path);
            identifier = helper;
        }
        fixture.sign(path, identifier);
        // Runs after signing, so the row's change is the one difference from code that would pass.
        row.mutate(fixture, path);
        const auto signing = fixture.signing();
        auto strict = signing.checkStaticCode(path, productRequirement(identifier), cs::Validation::strict);
        if (row.strict) {
            ASSERT_FALSE(strict.has_value());
            // The exact code is compared, not just the refusal; otherwise a row could pass because
            // validation stopped at some unrelated fault.
            EXPECT_EQ(strict.error().code, *row.strict) << strict.error().message;
        } else {
            ASSERT_TRUE(strict.has_value()) << strict.error().message;
            EXPECT_EQ(strict->identifier, identifier);
            EXPECT_EQ(strict->teamIdentifier, kTeam);
            // The hash is held as 32 raw bytes, the size of a SHA-256 digest; its hex form is
            // twice as long.
            EXPECT_EQ(strict->cdhash.size(), 32u);
        }
        // The same code once more at the quicker level. The requirement still applies there, so a
        // wrong team or identifier fails here too.
        auto quick = signing.checkStaticCode(path, productRequirement(identifier), cs::Validation::signatureOnly);
        EXPECT_EQ(quick.has_value(), row.passesSignatureOnly) << (quick ? "" : quick.error().message);
    }
}

TEST(SignatureValidation, BundleInformationComesFromTheSignature) {
    SigningFixture fixture;
    const auto bundle = fixture.makeBundle("Quenlith", "com.quenlith.app");
    fixture.sign(bundle, "com.quenlith.app");
    const auto signing = fixture.signing();
    // staticCode takes no requirement: it validates the code and describes it, and the caller has
    // to judge the identity it reports.
    auto code = signing.staticCode(bundle, cs::Validation::strict);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->format, cs::CodeFormat::bundle);
    EXPECT_EQ(code->path, bundle);
    EXPECT_EQ(code->mainExecutable, bundle / "Contents/MacOS/Quenlith");
    EXPECT_EQ(code->infoPlist["CFBundleVersion"], "12");
    EXPECT_EQ(code->leafCertificate, fixture.identity().certificate);
    EXPECT_EQ(code->anchor, fixture.anchor().trustAnchor());
    EXPECT_FALSE(code->platform);
    // The main executable's path stands for its bundle; a helper is its own code.
    auto viaMain = signing.staticCode(bundle / "Contents/MacOS/Quenlith", cs::Validation::strict);
    ASSERT_TRUE(viaMain) << viaMain.error().message;
    // Compares the whole description, including path, format and cdhash, so naming the executable
    // must give exactly what naming the bundle gives.
    EXPECT_EQ(*viaMain, *code);
    auto helper = signing.staticCode(bundle / "Contents/Helpers/helper", cs::Validation::strict);
    ASSERT_TRUE(helper) << helper.error().message;
    EXPECT_EQ(helper->format, cs::CodeFormat::executable);
    EXPECT_EQ(helper->identifier, "com.quenlith.app.helper");
    // A helper has its own signature and therefore its own hash; a pin on the bundle's cdhash does
    // not match its helpers.
    EXPECT_NE(helper->cdhash, code->cdhash);
    // Re-signing the same content with the same identity keeps the cdhash: the signing time is not sealed.
    fixture.sign(bundle, "com.quenlith.app");
    auto again = signing.staticCode(bundle, cs::Validation::strict);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cdhash, code->cdhash);
}

TEST(SignatureValidation, MainExecutableStandsForItsBundleEvenWhenSignedAlone) {
    SigningFixture fixture;
    const auto bundle = fixture.makeBundle("Quenlith", "com.quenlith.app");
    const auto main = bundle / "Contents/MacOS/Quenlith";
    // The executable is signed before the bundle, because signing appends to the file and the
    // bundle then seals the finished bytes. In the opposite order the bundle's seal would no
    // longer match.
    fixture.sign(main, "com.quenlith.app.alone");
    fixture.sign(bundle, "com.quenlith.app");
    const auto signing = fixture.signing();
    auto code = signing.staticCode(main, cs::Validation::strict);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->format, cs::CodeFormat::bundle);
    EXPECT_EQ(code->identifier, "com.quenlith.app");
    // With the bundle's seal broken, its main executable gets no identity of its own; a helper keeps its own.
    flipByte(bundle / "Contents/Info.plist", 60);
    // Signature-only is enough to notice this, since that level also covers the Info.plist.
    // Falling back to the executable's own signature would have succeeded as
    // com.quenlith.app.alone, which is the answer this line rules out.
    EXPECT_EQ(signing.staticCode(main, cs::Validation::signatureOnly).error().code, Code::resourceModified);
    auto helper = signing.staticCode(bundle / "Contents/Helpers/helper", cs::Validation::strict);
    ASSERT_TRUE(helper) << helper.error().message;
    EXPECT_EQ(helper->identifier, "com.quenlith.app.helper");
}

TEST(SignatureValidation, ExecutableKeepsRunningAndBindsItsInfoPlist) {
    SigningFixture fixture;
    const auto path = fixture.root() / "opt/tools/com.quenlith.policyd";
    fixture.copyProbe(path);
    // A single executable has no Info.plist beside it, so the text is handed over here and carried
    // in the signature; the check below reads it back from there.
    cs::SigningOptions options;
    options.identifier = "com.quenlith.policyd";
    options.infoPlist = infoPlistXML("com.quenlith.policyd", "com.quenlith.policyd",
                                     "\t<key>QuenlithPolicyCompatibilitySchema</key>\n\t<integer>1</integer>\n");
    ASSERT_TRUE(cs::signCode(path, fixture.identity(), options));
    // The options do not ask for force, so the second call must leave the existing signature alone
    // and report alreadySigned.
    EXPECT_EQ(cs::signCode(path, fixture.identity(), options).error().code, Code::alreadySigned)
        << "signing twice needs force";
    const auto signing = fixture.signing();
    auto code = signing.checkStaticCode(path, productRequirement("com.quenlith.policyd"), cs::Validation::strict);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->infoPlist["QuenlithPolicyCompatibilitySchema"], 1);
    // The comparison above would also accept 1.0, so the type is checked on its own: the plist's
    // integer must not turn into a floating-point number.
    EXPECT_TRUE(code->infoPlist["QuenlithPolicyCompatibilitySchema"].is_number_integer());
    EXPECT_EQ(runTool({path.string()}, {}).status, 0) << "the trailer does not disturb the loader";
    // Only ELF images are signed as executables.
    writeFile(fixture.root() / "opt/tools/script", "#!/bin/sh\nexit 0\n", 0755);
    // The script has execute permission and is still refused, so the file's format decides and not
    // its mode.
    EXPECT_EQ(cs::signCode(fixture.root() / "opt/tools/script", fixture.identity(), options).error().code,
              Code::unsupportedCode);
}

TEST(SignatureValidation, NestedCodeIsCheckedOnlyWhenAsked) {
    SigningFixture fixture;
    const auto bundle = fixture.makeBundle("Quenlith", "com.quenlith.app");
    // The helper is signed by a stranger's identity, then sealed as it is into a trusted bundle.
    const auto stranger = cs::generateAnchorKey("Stranger");
    // Carries the expected identifier and team, so the issuing anchor is the one thing wrong with
    // the helper.
    fixture.sign(bundle / "Contents/Helpers/helper", "com.quenlith.app.helper",
                 *cs::issueSigningIdentity(stranger, "Developer ID Application: Test (7QK2M5ZR9W)", kTeam));
    fixture.sign(bundle, "com.quenlith.app");
    const auto signing = fixture.signing();
    // Strict validation compares the helper's bytes with the bundle's seal, and those match; who
    // signed the helper is not asked until nested code is included.
    EXPECT_TRUE(signing.staticCode(bundle, cs::Validation::strict));
    auto nested = signing.staticCode(bundle, cs::Validation::strictWithNestedCode);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().code, Code::nestedCodeInvalid) << nested.error().message;
    // Signing the helper again changes its bytes, so the bundle has to be signed again as well or
    // the helper would be refused as a modified resource.
    fixture.sign(bundle / "Contents/Helpers/helper", "com.quenlith.app.helper");
    fixture.sign(bundle, "com.quenlith.app");
    EXPECT_TRUE(signing.staticCode(bundle, cs::Validation::strictWithNestedCode));
}

TEST(SignatureValidation, ASignedFileThatIsNoProgramIsNoNestedCode) {
    SigningFixture fixture;
    const auto bundle = fixture.makeBundle("Quenlith", "com.quenlith.app");
    // A resource that carries a signature trailer without being an ELF image, as a signed installer
    // package does: sealed as a file, not validated as code. The same bytes as an image are code.
    fixture.sign(bundle / "Contents/Helpers/helper", "com.quenlith.app.helper");
    auto bytes = readText(bundle / "Contents/Helpers/helper");
    const auto signedProgram = bytes;
    // Overwrites the four bytes of the ELF magic with four others, so the length and the trailer
    // at the end stay as they were.
    bytes.replace(0, 4, "xar!");
    writeFile(bundle / "Contents/Resources/Component.pkg", bytes);
    auto changedProgram = signedProgram;
    // XOR with a non-zero value always changes the byte. Offset 100 lies beyond the magic, so the
    // file is still taken for a program, now with a signature that does not fit its image.
    changedProgram[100] = static_cast<char>(changedProgram[100] ^ 0x5a); // its image no longer matches
    writeFile(bundle / "Contents/Resources/Copy", changedProgram);
    fixture.sign(bundle, "com.quenlith.app");
    const auto signing = fixture.signing();
    auto nested = signing.staticCode(bundle, cs::Validation::strictWithNestedCode);
    ASSERT_FALSE(nested);
    // The message must name the copy: both files carry a signature that no longer fits their
    // bytes, and only the one still recognised as an ELF image may be blamed.
    EXPECT_NE(nested.error().message.find("Contents/Resources/Copy"), std::string::npos) << nested.error().message;
    stdfs::remove(bundle / "Contents/Resources/Copy");
    // The removed file was sealed, so without a new signature the bundle would fail for a missing
    // resource.
    fixture.sign(bundle, "com.quenlith.app");
    // Component.pkg is still there. Validated as code it would fail, since its first bytes changed
    // after signing, so passing shows it is treated as a plain sealed file.
    EXPECT_TRUE(signing.staticCode(bundle, cs::Validation::strictWithNestedCode));
}

TEST(SignatureValidation, KeptDigestsAndInfoPlistsNeverHideAChange) {
    SigningFixture fixture;
    const auto bundle = fixture.makeBundle("Quenlith", "com.quenlith.app");
    fixture.sign(bundle, "com.quenlith.app");
    auto cache = std::make_shared<cs::FileDigestCache>();
    // Both checks below use this one object and its cache; a new cache for each check would read
    // every file again and prove nothing about kept digests.
    const cs::CodeSigning signing(fixture.layout(), cache);
    ASSERT_TRUE(signing.staticCode(bundle, cs::Validation::strict));
    EXPECT_GT(cache->size(), 0u);
    // Still passes with digests kept from the first run, which sets up the change below: the next
    // check has an old digest at hand that it must not use.
    ASSERT_TRUE(signing.staticCode(bundle, cs::Validation::strict));
    // Same size, modification time put back: the status-change time still moves, so the file is read again.
    const auto resource = bundle / "Contents/Resources/greeting.txt";
    struct stat before {};
    ::stat(resource.c_str(), &before);
    flipByte(resource, 1);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, resource.c_str(), times, 0);
    auto changed = signing.staticCode(bundle, cs::Validation::strict);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, Code::resourceModified);

    // The same for the Info.plist, which the signature alone binds and which is kept as read.
    const auto plist = bundle / "Contents/Info.plist";
    // Passes although greeting.txt is still modified, because this level does not read sealed
    // resources. It also makes sure the Info.plist has been read once before it changes.
    ASSERT_TRUE(signing.staticCode(bundle, cs::Validation::signatureOnly));
    ::stat(plist.c_str(), &before);
    // One byte changes and the length does not, so size and modification time give no hint once
    // the times are put back.
    flipByte(plist, 60);
    const struct timespec plistTimes[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, plist.c_str(), plistTimes, 0);
    auto plistChanged = signing.staticCode(bundle, cs::Validation::signatureOnly);
    ASSERT_FALSE(plistChanged);
    EXPECT_EQ(plistChanged.error().code, Code::resourceModified);
}

TEST(SignatureValidation, SigningRefusesWhatItCouldNotSeal) {
    SigningFixture fixture;
    const auto bundle = fixture.makeBundle("Quenlith", "com.quenlith.app");
    // Signing and validation agree here: a link is unsafeEntry in both, so signing does not
    // produce a bundle that strict validation would then refuse.
    stdfs::create_symlink("greeting.txt", bundle / "Contents/Resources/link");
    EXPECT_EQ(cs::signCode(bundle, fixture.identity(), {}).error().code, Code::unsafeEntry);
    // Each obstacle is removed before the next is added, so that every refusal has a single cause.
    stdfs::remove(bundle / "Contents/Resources/link");
    // Strict validation reports an unsealed empty folder as resourceAdded, so signing has to
    // refuse one rather than leave it out silently.
    stdfs::create_directory(bundle / "Contents/Empty");
    EXPECT_EQ(cs::signCode(bundle, fixture.identity(), {}).error().code, Code::unsupportedCode);
    stdfs::remove(bundle / "Contents/Empty");
    // With the folder gone, the missing Info.plist is the remaining fault; a bundle without one is
    // not a form that can be signed.
    stdfs::remove(bundle / "Contents/Info.plist");
    EXPECT_EQ(cs::signCode(bundle, fixture.identity(), {}).error().code, Code::unsupportedCode);
}

} // namespace
