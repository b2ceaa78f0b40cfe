/*
 * Creates Ed25519 anchor keys and signing identities, and turns both into canonical JSON and back.
 * An anchor's private key signs the certificate of each fresh signing key, and the result travels
 * as one SigningIdentity. The parsers accept a document only with exactly the expected keys and
 * with a private key that yields the recorded public key, so a mismatched pair is caught on
 * loading rather than at signing.
 */
#include "platform/codesign/signing_identity.hpp"

#include "platform/codesign/document_fields.hpp"
#include "platform/json/object_keys.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/ed25519.hpp"

namespace quenlith::platform::codesign {

// Takes the subject as given; parseAnchorKey applies the subject rule when the key is read back.
AnchorKey generateAnchorKey(std::string subject) {
    auto pair = crypto::ed25519Generate();
    return AnchorKey{std::move(subject), std::move(pair.publicKey), std::move(pair.privateKey)};
}

std::expected<SigningIdentity, std::string> issueSigningIdentity(const AnchorKey& anchor, std::string subject,
                                                                 std::string teamIdentifier, CertificateKind kind) {
    // Both names are checked before a key is generated, and neither can change afterwards because
    // the certificate is signed with them inside.
    if (!isCertificateSubject(subject)) {
        return std::unexpected("the subject is not 1 to 255 bytes of printable UTF-8");
    }
    if (!isTeamIdentifier(teamIdentifier)) {
        return std::unexpected("the team identifier is not ten characters of A-Z and 0-9");
    }
    auto pair = crypto::ed25519Generate();
    Certificate certificate{std::move(subject), std::move(teamIdentifier), kind, pair.publicKey};
    // The certificate must be complete here: the anchor signs its encoded bytes, so changing a
    // field later would invalidate the signature. The new private key is not part of what is
    // signed.
    auto signature = crypto::ed25519Sign(anchor.privateKey, certificateSignedBytes(certificate));
    if (!signature) {
        return std::unexpected("the anchor key is unusable");
    }
    return SigningIdentity{std::move(certificate), std::move(*signature), std::move(pair.privateKey)};
}

std::string anchorKeyDocument(const AnchorKey& anchor) {
    const json::Value document{{"private_key", crypto::base64Encode(anchor.privateKey)},
                               {"public_key", crypto::base64Encode(anchor.publicKey)},
                               {"subject", anchor.subject}};
    // If the value has no canonical form the answer is an empty string, so a caller must check for
    // that before writing a file.
    return detail::canonicalBytes(document).value_or(std::string());
}

std::expected<AnchorKey, std::string> parseAnchorKey(std::string_view bytes) {
    auto document = detail::parseCanonicalObject(bytes);
    // An additional key is refused just like a missing one.
    if (!document || !json::hasExactKeys(*document, {"private_key", "public_key", "subject"})) {
        return std::unexpected("not an anchor key file");
    }
    auto privateKey = detail::base64Field(*document, "private_key", 32);
    auto publicKey = detail::base64Field(*document, "public_key", 32);
    auto subject = detail::stringField(*document, "subject");
    // The order matters: the fields are known to be present before they are dereferenced. Deriving
    // the public key again from the seed shows that the two stored halves belong together.
    if (!privateKey || !publicKey || !subject || !isCertificateSubject(*subject) ||
        crypto::ed25519PublicKey(*privateKey) != publicKey) {
        return std::unexpected("the anchor key file is inconsistent");
    }
    return AnchorKey{std::move(*subject), std::move(*publicKey), std::move(*privateKey)};
}

std::string signingIdentityDocument(const SigningIdentity& identity) {
    const json::Value document{{"certificate", certificateJSON(identity.certificate)},
                               {"certificate_signature", crypto::base64Encode(identity.certificateSignature)},
                               {"private_key", crypto::base64Encode(identity.privateKey)}};
    // As with the anchor document, an empty string means that encoding failed.
    return detail::canonicalBytes(document).value_or(std::string());
}

std::expected<SigningIdentity, std::string> parseSigningIdentity(std::string_view bytes) {
    auto document = detail::parseCanonicalObject(bytes);
    if (!document || !json::hasExactKeys(*document, {"certificate", "certificate_signature", "private_key"})) {
        return std::unexpected("not a signing identity file");
    }
    // The key is known to exist after the exact-keys check, so this lookup cannot miss.
    auto certificate = certificateFromJSON(document->at("certificate"));
    if (!certificate) {
        return std::unexpected(certificate.error());
    }
    auto signature = detail::base64Field(*document, "certificate_signature", 64);
    auto privateKey = detail::base64Field(*document, "private_key", 32);
    // The file has no public key field of its own, so the seed is compared with the key inside the
    // certificate.
    if (!signature || !privateKey || crypto::ed25519PublicKey(*privateKey) != certificate->publicKey) {
        return std::unexpected("the signing identity file is inconsistent");
    }
    return SigningIdentity{std::move(*certificate), std::move(*signature), std::move(*privateKey)};
}

} // namespace quenlith::platform::codesign
