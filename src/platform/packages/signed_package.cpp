/*
 * Splits a package into archive bytes and signature trailer, checks the one against the other, and
 * builds the trailer for a new package. Checking runs from the end of the file backwards: the
 * footer gives the document's length, the document gives the signed statement, and the statement
 * gives the size and digest the archive must have. Signing uses the same digest function as
 * checking, so both sides hash the same range in the same way. All reads go through ByteSource at
 * explicit offsets, with no shared file position.
 */
#include "platform/packages/signed_package.hpp"

#include <cerrno>
#include <cstring>

#include "platform/codesign/executable_trailer.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"

namespace quenlith::platform::packages {
namespace {

namespace cs = codesign;

// Amount hashed per read; it bounds the memory used, whatever the size of the package.
constexpr std::size_t kDigestBlock = 1 << 20;

// Returns exactly `count` bytes or an error. readAt may deliver less than asked, so the loop goes
// on from where the last read stopped; a read of 0 bytes means the source ended early and is
// reported as EIO, which also keeps the loop from spinning.
std::expected<std::string, PackageError> readExactly(const ByteSource& source, std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        auto n = source.readAt(bytes.data() + done, count - done, offset + done);
        if (!n) {
            return std::unexpected(systemPackageError("cannot read the package", n.error()));
        }
        if (*n == 0) {
            return std::unexpected(systemPackageError("cannot read the package", EIO));
        }
        done += *n;
    }
    return bytes;
}

} // namespace

// Looks at the layout alone and verifies nothing cryptographic; the document it returns is still
// unchecked input.
std::expected<PackageParts, PackageError> locatePackageParts(const ByteSource& package) {
    const std::uint64_t size = package.size();
    // Too short to hold a footer, so there can be no trailer. This also keeps the subtraction
    // below from wrapping around.
    if (size < cs::kTrailerFooterBytes) {
        return PackageParts{size, std::nullopt};
    }
    auto footer = readExactly(package, size - cs::kTrailerFooterBytes, cs::kTrailerFooterBytes);
    if (!footer) {
        return std::unexpected(footer.error());
    }
    // The first 8 footer bytes are the length and the rest is the magic. Without the magic those
    // length bytes are ordinary archive content and must not be interpreted.
    if (std::string_view(*footer).substr(8) != cs::kTrailerMagic) {
        return PackageParts{size, std::nullopt};
    }
    std::uint64_t length = 0;
    // Little-endian, so the loop starts at the highest byte. Bytes 2C 01 followed by six zeros
    // give 0x01 * 256 + 0x2C = 300.
    for (int i = 7; i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>((*footer)[static_cast<std::size_t>(i)]);
    }
    // The order matters: the cap is tested before the sum, so a huge length is refused before the
    // addition could overflow. A sum equal to the file size passes and means an archive of 0
    // bytes.
    if (length == 0 || length > cs::kMaximumTrailerDocumentBytes || length + cs::kTrailerFooterBytes > size) {
        return std::unexpected(PackageError{PackageErrorCode::malformedSignature,
                                            "the package signature is malformed: its trailer does not fit"});
    }
    // The archive is what remains in front of document and footer. With a 16-byte footer, a file
    // of 1000 bytes and a document of 300 leave 684 archive bytes.
    const std::uint64_t archiveSize = size - cs::kTrailerFooterBytes - length;
    auto document = readExactly(package, archiveSize, static_cast<std::size_t>(length));
    if (!document) {
        return std::unexpected(document.error());
    }
    return PackageParts{archiveSize, std::move(*document)};
}

// Hashes in blocks, so memory use does not grow with `length`. For 2.5 MiB the requests are 1, 1
// and 0.5 MiB when reads come back full. A length of 0 yields the digest of empty input, and a
// source shorter than `length` is an EIO error.
std::expected<std::string, PackageError> digestOfLeadingBytes(const ByteSource& source, std::uint64_t length) {
    crypto::Sha256 hash;
    std::string block(kDigestBlock, '\0');
    for (std::uint64_t offset = 0; offset < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - offset));
        auto n = source.readAt(block.data(), want, offset);
        if (!n) {
            return std::unexpected(systemPackageError("cannot read the package", n.error()));
        }
        if (*n == 0) {
            return std::unexpected(systemPackageError("cannot read the package", EIO));
        }
        hash.update(block.data(), *n);
        // Advances by what was actually read, so a short read is followed by another from the
        // right place.
        offset += *n;
    }
    const auto digest = hash.finish();
    return crypto::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The steps build on each other: the statement's size and digest mean nothing until
// verifyPackageSignature has accepted the signature, and the archive is hashed last because that
// is the costly step.
std::expected<CheckedPackage, PackageError> checkPackageSignature(const ByteSource& package,
                                                                  const std::vector<codesign::TrustAnchor>& anchors) {
    auto parts = locatePackageParts(package);
    if (!parts) {
        return std::unexpected(parts.error());
    }
    if (!parts->signatureDocument) {
        // Any package cut short loses the end of its trailer first: without the whole trailer, whether
        // it was ever signed cannot be told apart from damage.
        return std::unexpected(PackageError{PackageErrorCode::notSigned,
                                            "the package is damaged: it carries no complete signature (cut short "
                                            "on its way, or never signed); get it again and run the installer again"});
    }
    auto signature = parsePackageSignature(*parts->signatureDocument);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    auto anchor = verifyPackageSignature(*signature, anchors);
    if (!anchor) {
        return std::unexpected(anchor.error());
    }
    // Comparing sizes needs no reading, so a mismatch is reported without hashing the archive.
    if (signature->statement.archiveSize != parts->archiveSize) {
        return std::unexpected(PackageError{PackageErrorCode::archiveModified,
                                            "the package is damaged: its archive does not have the size its "
                                            "signature seals (changed or cut short on its way); get it again and "
                                            "run the installer again"});
    }
    auto digest = digestOfLeadingBytes(package, parts->archiveSize);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    // Both digests are compared as text. digestOfLeadingBytes produces lowercase hexadecimal, so a
    // statement with uppercase digits would not match.
    if (*digest != signature->statement.archiveSHA256) {
        // A byte changed on the way reads exactly like this, and is by far the likelier cause.
        return std::unexpected(PackageError{PackageErrorCode::archiveModified,
                                            "the package is damaged: its archive differs from the one its "
                                            "signature seals (changed or cut short on its way); get it again and "
                                            "run the installer again"});
    }
    return CheckedPackage{std::move(*signature), std::move(*anchor), parts->archiveSize};
}

// `archive` must not carry a trailer yet: all its bytes are hashed and its full size is sealed, so
// an old trailer would be signed as archive content.
std::expected<std::string, PackageError> packageSignatureTrailer(const ByteSource& archive, std::string identifier,
                                                                const codesign::SigningIdentity& identity) {
    auto digest = digestOfLeadingBytes(archive, archive.size());
    if (!digest) {
        return std::unexpected(digest.error());
    }
    auto signature = signPackageStatement(std::move(identifier), archive.size(), std::move(*digest), identity);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    std::string trailer = packageSignatureDocument(*signature);
    // The footer records the document's length, so it is made while `trailer` still holds just the
    // document.
    trailer += cs::trailerFooter(trailer.size());
    return trailer;
}

} // namespace quenlith::platform::packages
