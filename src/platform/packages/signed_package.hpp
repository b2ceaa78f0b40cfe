#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/certificate.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_error.hpp"
#include "platform/packages/package_signature.hpp"

namespace quenlith::platform::packages {

// A package file is its xar archive followed, when signed, by a trailer in the layout of the code
// signing stand-in's executable trailer:
//   [archive bytes][signature document][document length, 8 bytes little-endian]["QNLCSIG1"]
// Readers hand libarchive only the archive bytes.
struct PackageParts {
    std::uint64_t archiveSize = 0;                // the whole file when unsigned
    std::optional<std::string> signatureDocument; // the trailer's document, when there is one
    friend bool operator==(const PackageParts&, const PackageParts&) = default;
};

// Finds the trailer. A file that does not end with the trailer's magic is unsigned (all archive); a
// trailer whose announced document does not fit is malformedSignature.
std::expected<PackageParts, PackageError> locatePackageParts(const ByteSource& package);

// A package whose signature passed every check.
struct CheckedPackage {
    PackageSignature signature;
    codesign::TrustAnchor anchor;
    std::uint64_t archiveSize = 0;
    friend bool operator==(const CheckedPackage&, const CheckedPackage&) = default;
};

// The whole signature check: the package is signed (notSigned otherwise), its signature decodes and
// verifies (verifyPackageSignature), and the archive bytes have the signed size and SHA-256
// (archiveModified otherwise). The archive is read once, in 1 MiB blocks.
std::expected<CheckedPackage, PackageError> checkPackageSignature(const ByteSource& package,
                                                                  const std::vector<codesign::TrustAnchor>& anchors);

// The SHA-256 (64 lowercase hexadecimal characters) of the first `length` bytes of `source`.
std::expected<std::string, PackageError> digestOfLeadingBytes(const ByteSource& source, std::uint64_t length);

// The trailer that signs `archive` (an unsigned package's bytes) as package `identifier`: append it to
// the archive to get the signed package.
std::expected<std::string, PackageError> packageSignatureTrailer(const ByteSource& archive, std::string identifier,
                                                                const codesign::SigningIdentity& identity);

} // namespace quenlith::platform::packages
