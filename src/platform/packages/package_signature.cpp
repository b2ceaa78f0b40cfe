/*
 * Turns a package's signing statement into canonical JSON, signs it with an Ed25519 leaf key, and
 * parses and verifies the stored result. Signing and verifying both rebuild the signed bytes from
 * the struct through packageStatementBytes, so a change to the keys or value formats in
 * statementJSON makes existing signatures fail. A stored signature goes first through
 * parsePackageSignature, which settles shape and ranges, and then through verifyPackageSignature,
 * which settles anchor, team and leaf signature. Neither compares the stated size and digest with
 * an archive; that is left to the caller. No state is kept between calls.
 */
#include "platform/packages/package_signature.hpp"

#include "platform/codesign/signature_envelope.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/json/canonical_writer.hpp"
#include "platform/json/integers.hpp"
#include "platform/json/object_keys.hpp"
#include "platform/json/parse.hpp"
#include "platform/packages/package_info.hpp"

namespace quenlith::platform::packages {
namespace {

namespace cs = codesign;

// Sizes travel as JSON integers, which stay exact up to 2^53.
constexpr std::uint64_t kMaximumArchiveSize = (std::uint64_t{1} << 53) - 1;

PackageError malformed(const std::string& message) {
    return PackageError{PackageErrorCode::malformedSignature, "the package signature is malformed: " + message};
}

// Holds exactly the members the leaf key signs. packageSignatureDocument starts from the same
// object and adds the two signatures, so a member added here changes both the signed bytes and the
// stored form, and the key list in parsePackageSignature must follow.
json::Value statementJSON(const PackageStatement& statement) {
    return json::Value{{"certificate", cs::certificateJSON(statement.certificate)},
                       {"identifier", statement.identifier},
                       {"sha256", statement.archiveSHA256},
                       {"size", statement.archiveSize},
                       {"team_identifier", statement.teamIdentifier}};
}

// Sorts keys by their bytes, so the order in which members were inserted has no effect on the
// result. A value that cannot be written comes back as an empty string rather than an error.
std::string canonical(const json::Value& value) {
    return json::writeCanonical(value, json::KeyOrder::bytewise).value_or(std::string());
}

std::optional<std::string> stringMember(const json::Value& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The length is tested on the decoded bytes, not on the text: a 64-byte Ed25519 signature takes 88
// base64 characters with padding. A missing member, a non-string, bad base64 and a wrong length
// all give nullopt.
std::optional<std::string> signatureMember(const json::Value& object, std::string_view key) {
    auto text = stringMember(object, key);
    auto bytes = text ? crypto::base64Decode(*text) : std::nullopt;
    if (!bytes || bytes->size() != 64) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

std::string packageStatementBytes(const PackageStatement& statement) { return canonical(statementJSON(statement)); }

std::string packageSignatureDocument(const PackageSignature& signature) {
    json::Value document = statementJSON(signature.statement);
    document["certificate_signature"] = crypto::base64Encode(signature.certificateSignature);
    document["signature"] = crypto::base64Encode(signature.signature);
    return canonical(document);
}

std::expected<PackageSignature, PackageError> parsePackageSignature(std::string_view bytes) {
    auto document = json::parse(bytes);
    // Writing the parsed value again and comparing it with the input leaves each signature a
    // single stored form: an extra space after a colon or two swapped keys are refused although
    // the JSON is valid. It also lets verification rebuild the signed bytes from the parsed fields
    // instead of keeping the original text.
    if (!document || !document->is_object() || canonical(*document) != bytes) {
        return std::unexpected(malformed("it is not canonical JSON"));
    }
    // Comes before the member lookups below, since operator[] on a mutable JSON object would
    // insert a null for an absent key.
    if (!json::hasExactKeys(*document, {"certificate", "certificate_signature", "identifier", "sha256", "signature",
                                        "size", "team_identifier"})) {
        return std::unexpected(malformed("it has other keys than expected"));
    }
    PackageSignature signature;
    auto certificate = cs::certificateFromJSON((*document)["certificate"]);
    if (!certificate) {
        return std::unexpected(malformed(certificate.error()));
    }
    signature.statement.certificate = std::move(*certificate);
    auto identifier = stringMember(*document, "identifier");
    if (!identifier || !isPackageIdentifier(*identifier)) {
        return std::unexpected(malformed("the package identifier is invalid"));
    }
    signature.statement.identifier = std::move(*identifier);
    auto team = stringMember(*document, "team_identifier");
    if (!team || !cs::isTeamIdentifier(*team)) {
        return std::unexpected(malformed("the team identifier is invalid"));
    }
    signature.statement.teamIdentifier = std::move(*team);
    auto digest = stringMember(*document, "sha256");
    if (!digest || !crypto::isSHA256Hex(*digest)) {
        return std::unexpected(malformed("the archive digest is invalid"));
    }
    signature.statement.archiveSHA256 = std::move(*digest);
    const auto& size = (*document)["size"];
    // The type test comes first, so a number written as a float, such as 1.0, is refused rather
    // than converted. The limit then admits 9007199254740991 and refuses 9007199254740992.
    auto archiveSize = size.is_number_integer() ? json::exactInteger<std::uint64_t>(size) : std::nullopt;
    if (!archiveSize || *archiveSize > kMaximumArchiveSize) {
        return std::unexpected(malformed("the archive size is invalid"));
    }
    signature.statement.archiveSize = *archiveSize;
    auto certificateSignature = signatureMember(*document, "certificate_signature");
    auto leafSignature = signatureMember(*document, "signature");
    // Both signatures are decoded before either is tested, so one message covers a fault in
    // either.
    if (!certificateSignature || !leafSignature) {
        return std::unexpected(malformed("a signature is not 64 bytes of base64"));
    }
    signature.certificateSignature = std::move(*certificateSignature);
    signature.signature = std::move(*leafSignature);
    return signature;
}

std::expected<PackageSignature, PackageError> signPackageStatement(std::string identifier, std::uint64_t archiveSize,
                                                                   std::string archiveSHA256,
                                                                   const codesign::SigningIdentity& identity) {
    // The same kind is demanded by verifyPackageSignature, so another identity is refused here
    // instead of yielding a signature that could not verify.
    if (identity.certificate.kind != cs::CertificateKind::developerIDInstaller) {
        return std::unexpected(PackageError{PackageErrorCode::wrongCertificateKind,
                                            "packages are signed with a Developer ID Installer identity only"});
    }
    if (!isPackageIdentifier(identifier)) {
        return std::unexpected(PackageError{PackageErrorCode::invalidPackageInfo,
                                            "the package identifier is invalid: " + identifier});
    }
    PackageSignature signature;
    // The team is copied from the certificate and not taken as a parameter, which makes the team
    // comparison in verifyPackageSignature hold for whatever is signed here. The statement must be
    // complete before the next step, because its canonical bytes are what the leaf key signs.
    signature.statement = PackageStatement{std::move(identifier), identity.certificate.teamIdentifier, archiveSize,
                                           std::move(archiveSHA256), identity.certificate};
    // The anchor's signature over the certificate is carried along from the identity and is not
    // checked at this point.
    signature.certificateSignature = identity.certificateSignature;
    auto leaf = crypto::ed25519Sign(identity.privateKey, packageStatementBytes(signature.statement));
    if (!leaf) {
        return std::unexpected(PackageError{PackageErrorCode::invalidSignature, "the signing key is unusable"});
    }
    signature.signature = std::move(*leaf);
    return signature;
}

std::expected<codesign::TrustAnchor, PackageError> verifyPackageSignature(const PackageSignature& signature,
                                                                         const std::vector<codesign::TrustAnchor>& anchors) {
    const auto& statement = signature.statement;
    if (statement.certificate.kind != cs::CertificateKind::developerIDInstaller) {
        return std::unexpected(PackageError{PackageErrorCode::wrongCertificateKind,
                                            "the package is not signed with a Developer ID Installer certificate"});
    }
    // Ties the certificate to an anchor before its public key is used below. Without this step the
    // leaf signature would only show that the statement matches a key that came with it.
    auto anchor = cs::certifyingAnchor(statement.certificate, signature.certificateSignature, anchors);
    if (!anchor) {
        return std::unexpected(PackageError{PackageErrorCode::untrustedSigner,
                                            "the signing certificate is not certified by a trusted anchor"});
    }
    // The statement repeats the team outside the certificate, and the anchor's signature covers
    // only the certificate. Requiring equality keeps a leaf key from vouching for a team other
    // than its own.
    if (statement.teamIdentifier != statement.certificate.teamIdentifier) {
        return std::unexpected(malformed("the statement's team differs from the certificate's"));
    }
    if (!crypto::ed25519Verify(statement.certificate.publicKey, packageStatementBytes(statement), signature.signature)) {
        return std::unexpected(PackageError{PackageErrorCode::invalidSignature, "the package signature does not verify"});
    }
    return *anchor;
}

std::string installerSignerName(const codesign::Certificate& certificate) {
    return "Developer ID Installer: " + certificate.subject + " (" + certificate.teamIdentifier + ")";
}

} // namespace quenlith::platform::packages
