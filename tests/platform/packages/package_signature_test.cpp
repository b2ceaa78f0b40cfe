// A package's signature as pkgutil --check-signature and spctl --assess --type install judge it.
#include <gtest/gtest.h>

#include <functional>

#include "platform/codesign/executable_trailer.hpp"

#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_signature.hpp"
#include "platform/packages/signed_package.hpp"
#include "platform/packages/support/package_fixture.hpp"

namespace quenlith::testing::packages {
namespace {

namespace pk = platform::packages;

// Every test gets a new fixture, and with it a package freshly built and signed in its own root.
// Damage is done to the file at `package`, which check() and the tools then read, so the library
// and the programs judge the same bytes. The members are public because the lambdas in the case
// table reach them through a PackageSignatureTest reference, which protected access from a derived
// test class would not allow.
class PackageSignatureTest : public ::testing::Test {
public:
    PackageFixture fixture;
    // Must stay declared after `fixture`, whose root() it reads while being initialised.
    std::filesystem::path package = fixture.root() / "Quenlith.pkg";

    void SetUp() override {
        const auto scripts = fixture.root() / "scripts";
        writeScriptsFolder(scripts, {{"preinstall", "#!/bin/sh\nexit 0\n", 0755}, {"Resources/", "", 0755},
                                     {"Resources/data.json", "{\"a\":1}\n"}});
        // The case table relies on this identifier: it searches the package for it and repeats it
        // in the signatures it makes itself.
        fixture.build("com.quenlith.pkg.product", scripts, package);
    }

    // The package with one byte of `needle`'s first occurrence changed.
    void corrupt(const std::string& needle, std::size_t offset = 0) {
        // `at + offset` must lie inside the file. A needle that is not found ends only this
        // helper; the caller goes on with an undamaged package and fails at its own check.
        std::string bytes = readFile(package);
        const auto at = bytes.find(needle);
        ASSERT_NE(at, std::string::npos) << needle;
        // Flipping the lowest bit changes the byte whatever its value ('c', 0x63, becomes 'b',
        // 0x62) and keeps the file's length, so the trailer is still found where it was.
        bytes[at + offset] ^= 0x01;
        writeFile(package, bytes);
    }

    std::expected<pk::CheckedPackage, pk::PackageError> check() const {
        const std::string bytes = readFile(package);
        // Trust comes from the fixture root's own trust file. If that cannot be loaded, the check
        // runs with no anchors instead of stopping here.
        auto anchors = platform::codesign::loadTrustAnchors(fixture.layout());
        return pk::checkPackageSignature(pk::MemoryBytes(bytes), anchors.value_or(std::vector<platform::codesign::TrustAnchor>{}));
    }
};

TEST_F(PackageSignatureTest, ASignedPackagePassesWithItsLeafLine) {
    const auto report = fixture.tool("pkgutil", {"--check-signature", package.string()});
    EXPECT_EQ(report.status, 0) << report.output;
    // The newlines around the text pin whole lines: the leaf has to be number 1 and the anchor
    // number 2.
    EXPECT_NE(report.output.find("\n    1. Developer ID Installer: Quenlith Test (7QK2M5ZR9W)\n"), std::string::npos)
        << report.output;
    EXPECT_NE(report.output.find("\n    2. Quenlith Test Anchor\n"), std::string::npos) << report.output;
    const auto assessment = fixture.tool("spctl", {"--assess", "--type", "install", "--verbose=4", package.string()});
    EXPECT_EQ(assessment.status, 0) << assessment.output;
    EXPECT_NE(assessment.output.find("origin=Developer ID Installer: Quenlith Test (7QK2M5ZR9W)"), std::string::npos);
}

// Every way a package's signature can fail, seen by both tools and by the library's own error.
TEST_F(PackageSignatureTest, EveryBrokenSignatureIsRefused) {
    // `damage` takes the test as an argument, so the lambdas capture nothing. Only the library's
    // code differs by case; the exit statuses expected of the tools are the same for the whole
    // table.
    struct Case {
        const char* name;
        std::function<void(PackageSignatureTest&)> damage;
        pk::PackageErrorCode code;
    };
    // The first two cases change the archive under an intact trailer, the third drops the trailer,
    // and the others replace or damage the trailer over an unchanged archive. In the first, `"
    // version` ties the needle to the attributes of PackageInfo, which can be found as plain text
    // only because that member is stored uncompressed.
    const std::vector<Case> cases{
        {"a byte of PackageInfo", [](PackageSignatureTest& t) { t.corrupt("com.quenlith.pkg.product\" version"); },
         pk::PackageErrorCode::archiveModified},
        // The gzip stream of Scripts starts with 1f 8b; a byte well inside it is compressed script data.
        {"a byte of Scripts", [](PackageSignatureTest& t) { t.corrupt("\x1f\x8b", 20); }, pk::PackageErrorCode::archiveModified},
        {"the trailer stripped",
         [](PackageSignatureTest& t) {
             const std::string bytes = readFile(t.package);
             // The loop has just restored the original, so the trailer can be located and `parts`
             // holds a value. archiveSize is the offset at which the trailer begins.
             const auto parts = pk::locatePackageParts(pk::MemoryBytes(bytes));
             writeFile(t.package, bytes.substr(0, parts->archiveSize));
         },
         pk::PackageErrorCode::notSigned},
        {"an application-kind leaf",
         [](PackageSignatureTest& t) {
             // A signature made by hand, since the library signs with installer identities only.
             const auto application = t.fixture.issue("Developer ID Application: Quenlith Test (7QK2M5ZR9W)", kTeam,
                                                      platform::codesign::CertificateKind::developerIDApplication);
             const std::string bytes = readFile(t.package);
             const auto parts = pk::locatePackageParts(pk::MemoryBytes(bytes));
             const std::string archive = bytes.substr(0, parts->archiveSize);
             pk::PackageSignature signature;
             // Everything stated here is true: the identifier, the team, and the archive's real
             // size and hash. The leaf also comes from the trusted anchor, so its kind is the one
             // thing left to refuse.
             signature.statement = pk::PackageStatement{"com.quenlith.pkg.product", kTeam, archive.size(),
                                                        platform::crypto::sha256Hex(archive), application.certificate};
             signature.certificateSignature = application.certificateSignature;
             // The signature covers the bytes of the statement, so the statement has to be
             // complete before this call.
             signature.signature = *platform::crypto::ed25519Sign(application.privateKey,
                                                                  pk::packageStatementBytes(signature.statement));
             const std::string document = pk::packageSignatureDocument(signature);
             // A signed package is the archive, the signature document, then a footer made from
             // the document's length.
             writeFile(t.package, archive + document + platform::codesign::trailerFooter(document.size()));
         },
         pk::PackageErrorCode::wrongCertificateKind},
        {"an untrusted anchor",
         [](PackageSignatureTest& t) {
             // The stranger's identity has the right kind and team and signs without error; its
             // anchor is simply not in the fixture's trust file.
             const auto stranger = platform::codesign::generateAnchorKey("Stranger");
             const auto identity = *platform::codesign::issueSigningIdentity(
                 stranger, "Quenlith Test", kTeam, platform::codesign::CertificateKind::developerIDInstaller);
             const std::string bytes = readFile(t.package);
             const auto parts = pk::locatePackageParts(pk::MemoryBytes(bytes));
             writeFile(t.package, signedPackage(bytes.substr(0, parts->archiveSize), "com.quenlith.pkg.product", identity));
         },
         pk::PackageErrorCode::untrustedSigner},
        {"a trailer that does not fit",
         [](PackageSignatureTest& t) {
             std::string bytes = readFile(t.package);
             // The footer now claims a document far longer than the file. The expected code is
             // malformedSignature, not notSigned: a trailer with a bad length must not pass for an
             // absent one.
             bytes[bytes.size() - 10] = '\x7f'; // the length's high bytes
             writeFile(t.package, bytes);
         },
         pk::PackageErrorCode::malformedSignature},
    };
    const std::string original = readFile(package);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restoring first keeps damage from piling up. Without it, the cases after the stripped
        // trailer would start from a package that has none.
        writeFile(package, original);
        c.damage(*this);
        const auto checked = check();
        // An assertion, since error() may only be read when there is no value. A failure here also
        // skips the remaining cases.
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().code, c.code) << checked.error().message;
        const auto report = fixture.tool("pkgutil", {"--check-signature", package.string()});
        EXPECT_EQ(report.status, 1) << report.output;
        // No installer line may appear even when the certificate itself is good, as it is after a
        // changed archive byte.
        EXPECT_EQ(report.output.find("Developer ID Installer:"), std::string::npos) << report.output;
        // 3 is spctl's status for a denied assessment, so a tool that crashed, which tool()
        // reports as -1, does not count as a refusal.
        EXPECT_EQ(fixture.tool("spctl", {"--assess", "--type", "install", "--verbose=4", package.string()}).status, 3);
    }
}

TEST(PackageSignatureDocumentTest, RoundTripsCanonicallyAndRefusesOtherSpellings) {
    PackageFixture fixture;
    // Plain text will do, because signing takes only the size and hash of these bytes and locating
    // the parts depends on the trailer.
    const std::string archive = "not really an archive";
    const std::string bytes = signedPackage(archive, "com.quenlith.pkg.product", fixture.installer());
    const auto parts = pk::locatePackageParts(pk::MemoryBytes(bytes));
    ASSERT_TRUE(parts && parts->signatureDocument);
    EXPECT_EQ(parts->archiveSize, archive.size());
    auto signature = pk::parsePackageSignature(*parts->signatureDocument);
    ASSERT_TRUE(signature.has_value()) << signature.error().message;
    // Writing the parsed signature again must give the same bytes, which is what makes the
    // document's spelling canonical.
    EXPECT_EQ(pk::packageSignatureDocument(*signature), *parts->signatureDocument);
    EXPECT_EQ(signature->statement.archiveSize, archive.size());
    EXPECT_EQ(signature->statement.archiveSHA256, platform::crypto::sha256Hex(archive));

    std::string spaced = *parts->signatureDocument;
    // One space after the first character leaves the fields as they were, yet the document must be
    // refused.
    spaced.insert(1, " ");
    EXPECT_EQ(pk::parsePackageSignature(spaced).error().code, pk::PackageErrorCode::malformedSignature);
    // A statement of another team than its certificate's does not verify as the certificate's.
    signature->statement.teamIdentifier = "OTHERTEAM1";
    // These are the anchors that trust the signer, so the refusal comes from the changed team and
    // not from an unknown anchor.
    auto anchors = *platform::codesign::loadTrustAnchors(fixture.layout());
    EXPECT_EQ(pk::verifyPackageSignature(*signature, anchors).error().code, pk::PackageErrorCode::malformedSignature);
    // Only installer identities sign packages.
    const auto application = fixture.issue("Developer ID Application: X (7QK2M5ZR9W)", kTeam,
                                           platform::codesign::CertificateKind::developerIDApplication);
    // Signing refuses with the same code that checking gives for a package signed by hand with
    // such an identity.
    EXPECT_EQ(pk::packageSignatureTrailer(pk::MemoryBytes(archive), "com.quenlith.pkg.product", application).error().code,
              pk::PackageErrorCode::wrongCertificateKind);
}

} // namespace
} // namespace quenlith::testing::packages
