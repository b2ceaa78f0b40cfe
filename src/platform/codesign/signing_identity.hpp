#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/codesign/certificate.hpp"

namespace quenlith::platform::codesign {

// The private half of a trust anchor: what certifies signing identities. Only the build (for its
// development anchor) and tests (for their own anchors) ever hold one; its public half goes into the
// trust file.
struct AnchorKey {
    std::string subject;
    std::string publicKey;  // 32 raw bytes
    std::string privateKey; // 32-byte Ed25519 seed
    TrustAnchor trustAnchor() const { return TrustAnchor{subject, publicKey}; }
    friend bool operator==(const AnchorKey&, const AnchorKey&) = default;
};

// What signs code: a certificate, the anchor's signature over it, and the certified private key.
struct SigningIdentity {
    Certificate certificate;
    std::string certificateSignature; // 64 bytes, by the anchor over certificateSignedBytes
    std::string privateKey;           // 32-byte seed whose public key the certificate holds
    friend bool operator==(const SigningIdentity&, const SigningIdentity&) = default;
};

// A fresh anchor key pair.
AnchorKey generateAnchorKey(std::string subject);

// A fresh leaf key certified by `anchor`. Fails with a message for an invalid subject or team.
std::expected<SigningIdentity, std::string> issueSigningIdentity(const AnchorKey& anchor, std::string subject,
                                                                 std::string teamIdentifier,
                                                                 CertificateKind kind = CertificateKind::developerIDApplication);

// Key files: canonical JSON, written by the development tool and read by the signer.
//   anchor:   {"private_key","public_key","subject"}
//   identity: {"certificate": {...}, "certificate_signature", "private_key"}
std::string anchorKeyDocument(const AnchorKey& anchor);
std::expected<AnchorKey, std::string> parseAnchorKey(std::string_view bytes);
std::string signingIdentityDocument(const SigningIdentity& identity);
std::expected<SigningIdentity, std::string> parseSigningIdentity(std::string_view bytes);

} // namespace quenlith::platform::codesign
