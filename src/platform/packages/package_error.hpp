#pragma once

#include <string>

namespace quenlith::platform::packages {

// Why a package could not be built, read, checked or expanded.
enum class PackageErrorCode {
    notFound,             // no such file
    accessDenied,         // the file may not be read or written by this process
    ioError,              // a read or write failed
    notSigned,            // the package carries no signature
    malformedSignature,   // the signature does not decode or is not canonical
    untrustedSigner,      // the leaf certificate is not certified by a trusted anchor
    wrongCertificateKind, // the leaf certificate is not a Developer ID Installer certificate
    invalidSignature,     // an Ed25519 signature does not verify
    archiveModified,      // the archive's size or digest differs from the signed ones
    malformedArchive,     // not a xar archive, or "Scripts" is not a gzip cpio ("newc") archive
    unexpectedMembers,    // the archive does not hold exactly "PackageInfo" and "Scripts"
    unsafeEntry,          // a link, a device, an absolute or ".." name, a duplicate or a missing parent
    tooLarge,             // beyond the bounds of an expansion
    invalidPackageInfo,   // "PackageInfo" is not a pkg-info document of this system
    destinationExists,    // the folder to expand into exists already
    noSpace,              // the disk (or the user's quota) has no room for a write
};

struct PackageError {
    PackageErrorCode code = PackageErrorCode::ioError;
    std::string message;
    // What the package says it is (its PackageInfo's identifier) when it was refused before its
    // signature could be checked: a claim, never a verified fact, for words to a person only.
    std::string claimedIdentifier = {};
    friend bool operator==(const PackageError&, const PackageError&) = default;
};

// The code's snake_case name ("archive_modified"), for logs and tests.
const char* packageErrorName(PackageErrorCode code);

// An error from a failed system call: notFound, accessDenied or ioError with `what` and strerror.
PackageError systemPackageError(const std::string& what, int errorNumber);

} // namespace quenlith::platform::packages
