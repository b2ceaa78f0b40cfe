/*
 * Turns leaf certificates and trust anchors into JSON, reads certificates back, and finds the
 * anchor that signed a leaf. An anchor signs the canonical JSON of the whole certificate, so
 * certificateSignedBytes, leafCertificateDocument and certifyingAnchor all build on
 * certificateJSON; changing its keys or values would invalidate existing signatures.
 * certificateFromJSON checks the form of each field but no signature: a certificate it returns is
 * vouched for only once certifyingAnchor has found an anchor for it.
 */
#include "platform/codesign/certificate.hpp"

#include "platform/codesign/document_fields.hpp"
#include "platform/json/object_keys.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/json/utf8.hpp"

namespace quenlith::platform::codesign {

const char* certificateKindName(CertificateKind kind) {
    switch (kind) {
    case CertificateKind::developerIDApplication:
        return "developer_id_application";
    case CertificateKind::development:
        return "development";
    case CertificateKind::developerIDInstaller:
        return "developer_id_installer";
    }
    return "development";
}

// The match is exact and case-sensitive: "Development" gives nullopt, which certificateFromJSON
// reports as an unknown kind.
std::optional<CertificateKind> certificateKindNamed(std::string_view name) {
    if (name == "developer_id_application") {
        return CertificateKind::developerIDApplication;
    }
    if (name == "development") {
        return CertificateKind::development;
    }
    if (name == "developer_id_installer") {
        return CertificateKind::developerIDInstaller;
    }
    return std::nullopt;
}

bool certificateSignsCode(CertificateKind kind) { return kind != CertificateKind::developerIDInstaller; }

bool isTeamIdentifier(std::string_view text) {
    if (text.size() != 10) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
bool isCertificateSubject(std::string_view text) {
    if (text.empty() || text.size() > 255 || !json::isValidUTF8(text)) {
        return false;
    }
    // `c` has to be unsigned: bytes from 0x80 up belong to multi-byte characters, and as signed
    // values they would fall below 0x20 and be taken for control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

json::Value certificateJSON(const Certificate& certificate) {
    return json::Value{{"kind", certificateKindName(certificate.kind)},
                       {"public_key", crypto::base64Encode(certificate.publicKey)},
                       {"subject", certificate.subject},
                       {"team_identifier", certificate.teamIdentifier}};
}

std::expected<Certificate, std::string> certificateFromJSON(const json::Value& value) {
    // An extra key is refused rather than dropped, because the signed bytes are built again from
    // the four known fields and would silently lack it.
    if (!json::hasExactKeys(value, {"kind", "public_key", "subject", "team_identifier"})) {
        return std::unexpected("certificate has other keys than kind, public_key, subject and team_identifier");
    }
    Certificate certificate;
    auto kind = detail::stringField(value, "kind");
    auto parsedKind = kind ? certificateKindNamed(*kind) : std::nullopt;
    if (!parsedKind) {
        return std::unexpected("certificate kind is unknown");
    }
    certificate.kind = *parsedKind;
    auto key = detail::base64Field(value, "public_key", 32);
    if (!key) {
        return std::unexpected("certificate public key is not 32 bytes of base64");
    }
    certificate.publicKey = std::move(*key);
    auto subject = detail::stringField(value, "subject");
    if (!subject || !isCertificateSubject(*subject)) {
        return std::unexpected("certificate subject is invalid");
    }
    certificate.subject = std::move(*subject);
    auto team = detail::stringField(value, "team_identifier");
    if (!team || !isTeamIdentifier(*team)) {
        return std::unexpected("certificate team identifier is invalid");
    }
    certificate.teamIdentifier = std::move(*team);
    return certificate;
}

json::Value trustAnchorJSON(const TrustAnchor& anchor) {
    return json::Value{{"public_key", crypto::base64Encode(anchor.publicKey)}, {"subject", anchor.subject}};
}

// Empty when the certificate has no canonical encoding; certifyingAnchor takes that as having no
// anchor.
std::string certificateSignedBytes(const Certificate& certificate) {
    return detail::canonicalBytes(certificateJSON(certificate)).value_or(std::string());
}

std::string leafCertificateDocument(const Certificate& certificate, std::string_view anchorSignature) {
    const json::Value document{{"certificate", certificateJSON(certificate)},
                               {"signature", crypto::base64Encode(anchorSignature)}};
    return detail::canonicalBytes(document).value_or(std::string());
}

std::string anchorCertificateDocument(const TrustAnchor& anchor) {
    return detail::canonicalBytes(trustAnchorJSON(anchor)).value_or(std::string());
}

std::optional<TrustAnchor> certifyingAnchor(const Certificate& certificate, std::string_view signature,
                                            const std::vector<TrustAnchor>& anchors) {
    const std::string signedBytes = certificateSignedBytes(certificate);
    // Without this, a signature made over zero bytes would count for any certificate that cannot
    // be encoded.
    if (signedBytes.empty()) {
        return std::nullopt;
    }
    // The first anchor that verifies wins, so of two anchors with the same key the earlier one
    // supplies the subject.
    for (const auto& anchor : anchors) {
        if (crypto::ed25519Verify(anchor.publicKey, signedBytes, signature)) {
            return anchor;
        }
    }
    return std::nullopt;
}

} // namespace quenlith::platform::codesign
