#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/certificate.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/packages/package_error.hpp"

namespace quenlith::platform::packages {

// What a package signature vouches for: the package's identifier, the signer's team, and the size and
// SHA-256 of the archive bytes (everything before the signature trailer), under the leaf certificate.
struct PackageStatement {
    std::string identifier;     // "com.quenlith.pkg.policy-service"
    std::string teamIdentifier; // the certificate's team
    std::uint64_t archiveSize = 0;
    std::string archiveSHA256; // 64 lowercase hexadecimal characters
    codesign::Certificate certificate;
    friend bool operator==(const PackageStatement&, const PackageStatement&) = default;
};

// A statement with the anchor's signature over the leaf certificate and the leaf key's signature over
// the statement. Stored as canonical JSON:
//   {"certificate", "certificate_signature", "identifier", "sha256", "signature", "size", "team_identifier"}
// The leaf signs the canonical JSON of the same object without "certificate_signature" and "signature".
struct PackageSignature {
    PackageStatement statement;
    std::string certificateSignature; // 64 bytes
    std::string signature;            // 64 bytes
    friend bool operator==(const PackageSignature&, const PackageSignature&) = default;
};

std::string packageStatementBytes(const PackageStatement& statement);
std::string packageSignatureDocument(const PackageSignature& signature);
// Decodes a stored signature of exactly the shape above; checks no signature.
std::expected<PackageSignature, PackageError> parsePackageSignature(std::string_view bytes);

// Signs a statement of `identifier` over an archive of `archiveSize` bytes with digest `archiveSHA256`;
// the certificate and team come from `identity`, which must be a Developer ID Installer identity.
std::expected<PackageSignature, PackageError> signPackageStatement(std::string identifier, std::uint64_t archiveSize,
                                                                   std::string archiveSHA256,
                                                                   const codesign::SigningIdentity& identity);

// The leaf must be a Developer ID Installer certificate certified by one of `anchors`, the statement's
// team must be the certificate's and the leaf's signature must verify. Answers the certifying anchor.
// The archive itself is not read (see checkPackageSignature).
std::expected<codesign::TrustAnchor, PackageError> verifyPackageSignature(const PackageSignature& signature,
                                                                         const std::vector<codesign::TrustAnchor>& anchors);

// The report line that names the signer: "Developer ID Installer: <subject> (<team>)".
std::string installerSignerName(const codesign::Certificate& certificate);

} // namespace quenlith::platform::packages
