#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace quenlith::platform::codesign {

// What a leaf certificate was issued for. A Developer ID Application certificate carries the marker
// field 1.2.840.113635.100.6.1.13 that requirements of the "Developer ID" form ask for. A Developer ID
// Installer certificate signs installer packages only: code signatures never accept it, and package
// signatures accept nothing else.
enum class CertificateKind { developerIDApplication, development, developerIDInstaller };

// "developer_id_application", "development" or "developer_id_installer".
const char* certificateKindName(CertificateKind kind);
// Whether a certificate of `kind` may sign code (every kind but the installer's).
bool certificateSignsCode(CertificateKind kind);
std::optional<CertificateKind> certificateKindNamed(std::string_view name);

// A leaf certificate: who signs (subject), for which team (the organisational unit that requirements
// test with certificate leaf[subject.OU]), what for, and the Ed25519 public key it vouches for. A
// trust anchor certifies it by signing its canonical JSON form.
struct Certificate {
    std::string subject;
    std::string teamIdentifier;
    CertificateKind kind = CertificateKind::developerIDApplication;
    std::string publicKey; // 32 raw bytes
    friend bool operator==(const Certificate&, const Certificate&) = default;
};

// A public key that the trust file names as an anchor.
struct TrustAnchor {
    std::string subject;
    std::string publicKey; // 32 raw bytes
    friend bool operator==(const TrustAnchor&, const TrustAnchor&) = default;
};

// A team identifier: exactly ten characters of A-Z and 0-9.
bool isTeamIdentifier(std::string_view text);
// A subject: 1 to 255 bytes of UTF-8 without control characters.
bool isCertificateSubject(std::string_view text);

// {"kind","public_key","subject","team_identifier"}; the key is standard base64.
json::Value certificateJSON(const Certificate& certificate);
std::expected<Certificate, std::string> certificateFromJSON(const json::Value& value);

// {"public_key","subject"}: an anchor as the trust file and the extracted anchor certificate hold it.
json::Value trustAnchorJSON(const TrustAnchor& anchor);

// The bytes an anchor signs: the canonical JSON of the certificate.
std::string certificateSignedBytes(const Certificate& certificate);

// The leaf certificate as one file, {"certificate": {...}, "signature": base64}, canonical JSON: what
// `codesign --extract-certificates` writes as its first file; its SHA-256 pins a signer.
std::string leafCertificateDocument(const Certificate& certificate, std::string_view anchorSignature);
// The anchor as one file (trustAnchorJSON): the second extracted file.
std::string anchorCertificateDocument(const TrustAnchor& anchor);

// The anchor whose key verifies `signature` over the certificate, if any.
std::optional<TrustAnchor> certifyingAnchor(const Certificate& certificate, std::string_view signature,
                                            const std::vector<TrustAnchor>& anchors);

} // namespace quenlith::platform::codesign
