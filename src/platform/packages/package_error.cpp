/*
 * Gives package errors their fixed snake_case names and builds a PackageError from an errno.
 * systemPackageError chooses the code and joins the caller's words to the strerror text, so that
 * failed system calls are reported in one form.
 */
#include "platform/packages/package_error.hpp"

#include <cerrno>
#include <cstring>

namespace quenlith::platform::packages {

const char* packageErrorName(PackageErrorCode code) {
    // Without a default label, a compiler that warns about switches can point out an enumerator
    // that has no name yet.
    switch (code) {
    case PackageErrorCode::notFound:
        return "not_found";
    case PackageErrorCode::accessDenied:
        return "access_denied";
    case PackageErrorCode::ioError:
        return "io_error";
    case PackageErrorCode::notSigned:
        return "not_signed";
    case PackageErrorCode::malformedSignature:
        return "malformed_signature";
    case PackageErrorCode::untrustedSigner:
        return "untrusted_signer";
    case PackageErrorCode::wrongCertificateKind:
        return "wrong_certificate_kind";
    case PackageErrorCode::invalidSignature:
        return "invalid_signature";
    case PackageErrorCode::archiveModified:
        return "archive_modified";
    case PackageErrorCode::malformedArchive:
        return "malformed_archive";
    case PackageErrorCode::unexpectedMembers:
        return "unexpected_members";
    case PackageErrorCode::unsafeEntry:
        return "unsafe_entry";
    case PackageErrorCode::tooLarge:
        return "too_large";
    case PackageErrorCode::invalidPackageInfo:
        return "invalid_package_info";
    case PackageErrorCode::destinationExists:
        return "destination_exists";
    case PackageErrorCode::noSpace:
        return "no_space";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "io_error";
}

// An errno without a branch of its own stays ioError. For example, "cannot open the package" with
// ENOENT gives notFound and "cannot open the package: No such file or directory".
PackageError systemPackageError(const std::string& what, int errorNumber) {
    PackageErrorCode code = PackageErrorCode::ioError;
    if (errorNumber == ENOENT) {
        code = PackageErrorCode::notFound;
    } else if (errorNumber == EACCES || errorNumber == EPERM) {
        code = PackageErrorCode::accessDenied;
    } else if (errorNumber == EEXIST) {
        code = PackageErrorCode::destinationExists;
    } else if (errorNumber == ELOOP) {
        // ELOOP also comes from this module's tree walks when folders nest too deeply, not only
        // from symbolic links.
        code = PackageErrorCode::unsafeEntry;
    } else if (errorNumber == ENOSPC || errorNumber == EDQUOT) {
        // A full disk and an exhausted quota share one code and the same advice; the strerror text
        // in parentheses tells them apart.
        return PackageError{PackageErrorCode::noSpace, what + ": there is not enough disk space (" +
                                                           std::strerror(errorNumber) +
                                                           "). Free some space and run the installer again"};
    }
    return PackageError{code, what + ": " + std::strerror(errorNumber)};
}

} // namespace quenlith::platform::packages
