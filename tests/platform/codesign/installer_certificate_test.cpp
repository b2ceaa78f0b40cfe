// A Developer ID Installer certificate signs installer packages only: never code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/codesign/executable_trailer.hpp"
#include "platform/codesign/signature_envelope.hpp"
#include "platform/crypto/ed25519.hpp"
#include "signing_fixture.hpp"

namespace quenlith::testing::codesign {
namespace {

// Signing and validation have to refuse the certificate separately: a signature put together
// without signCode must still fail when it is checked.
TEST(InstallerCertificateTest, NeitherSignsNorValidatesCode) {
    SigningFixture fixture;
    const auto installer = fixture.issue(kTeam, cs::CertificateKind::developerIDInstaller);
    const auto program = fixture.root() / "usr/libexec/tool";
    fixture.copyProbe(program);
    auto refused = cs::signCode(program, installer, cs::SigningOptions{.identifier = "com.quenlith.tool"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, cs::CodeSigningErrorCode::untrustedSigner);

    // The same signature made by hand: a valid application signature whose leaf is swapped for the
    // installer certificate and signed again with its key.
    fixture.sign(program, "com.quenlith.tool");
    // Read after signing, because the trailer reader below is given the file's full size.
    const std::string bytes = readText(program);
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    auto trailer = cs::readExecutableTrailer(fd, bytes.size());
    ::close(fd);
    // Two levels are checked: that the read succeeded, and that the program has a trailer at all.
    ASSERT_TRUE(trailer && trailer->has_value());
    auto envelope = cs::parseSignatureEnvelope((*trailer)->document);
    ASSERT_TRUE(envelope.has_value());
    envelope->certificate = installer.certificate;
    envelope->certificateSignature = installer.certificateSignature;
    // The code directory is unchanged, and the new signature covers its hash and the signing time.
    // It must be made with the key of the swapped certificate; otherwise the check could fail on a
    // broken signature and prove nothing about the certificate's kind.
    envelope->signature = *platform::crypto::ed25519Sign(
        installer.privateKey, cs::signedAttributesBytes(cs::codeDirectoryHash(envelope->codeDirectory), envelope->signingTime));
    const std::string document = cs::signatureEnvelopeDocument(*envelope);
    // Cutting at imageSize drops the old document and footer. The new footer is built from the new
    // document's length, so the trailer can still be found.
    writeFile(program, bytes.substr(0, (*trailer)->imageSize) + document + cs::trailerFooter(document.size()), 0755);

    auto checked = fixture.signing().staticCode(program, cs::Validation::strict);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, cs::CodeSigningErrorCode::untrustedSigner) << checked.error().message;
}

} // namespace
} // namespace quenlith::testing::codesign
