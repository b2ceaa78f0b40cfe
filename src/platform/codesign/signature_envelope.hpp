#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/certificate.hpp"
#include "platform/codesign/code_signing_error.hpp"

namespace quenlith::platform::codesign {

// One sealed file of a bundle: its path below the bundle, its permission bits and its SHA-256.
struct SealedFile {
    std::string path;   // "Contents/MacOS/Quenlith"
    unsigned mode = 0;  // st_mode & 07777
    std::string sha256; // 64 lowercase hexadecimal characters
    friend bool operator==(const SealedFile&, const SealedFile&) = default;
};

enum class SealedFormat { bundle, executable };

// Where a bundle keeps its Info.plist and its signature, relative to the bundle folder.
inline constexpr std::string_view kBundleInfoPlistPath = "Contents/Info.plist";
inline constexpr std::string_view kBundleSignaturePath = "Contents/_CodeSignature/CodeResources";
// The most a bundle's signature document may hold, as read to check it or to staple a ticket to it.
inline constexpr std::size_t kMaximumSignatureBytes = 32u << 20;
// A stapled notarisation ticket: beside the signature, outside the seal (see notarisation_ticket.hpp).
inline constexpr std::string_view kBundleTicketPath = "Contents/_CodeSignature/Ticket";

// What a signature seals. Its canonical JSON is what the signer signs and what the cdhash hashes.
//   bundle:     {"files": [{"mode","path","sha256"}...], "format": "bundle", "identifier",
//                "info_plist_sha256", "main_executable", "team_identifier", "version": 1}
//   executable: {"executable_sha256", "format": "executable", "identifier",
//                "info_plist_sha256" (or null), "team_identifier", "version": 1}
// The bundle's files are every regular file below it except "Contents/Info.plist" (sealed by its own
// digest), "Contents/_CodeSignature/CodeResources" (the signature itself) and a stapled
// "Contents/_CodeSignature/Ticket", sorted by path bytes.
struct CodeDirectory {
    SealedFormat format = SealedFormat::bundle;
    std::string identifier;
    std::string teamIdentifier;
    std::optional<std::string> infoPlistSHA256;
    std::string mainExecutable;     // bundles: "Contents/MacOS/<CFBundleExecutable>"
    std::vector<SealedFile> files;  // bundles
    std::string executableSHA256;   // executables: the bytes before the trailer
    friend bool operator==(const CodeDirectory&, const CodeDirectory&) = default;
};

// A signing identifier: a visible-ASCII word (1 to 255 printable ASCII characters without spaces).
bool isSigningIdentifier(std::string_view text);

// A signature: the signer's certificate with its anchor's signature, the code directory, the signing
// time (when one was recorded), and the leaf key's signature over the signed attributes {"cdhash",
// ["signing_time"]}. A single executable's signature also embeds its Info.plist. Stored as canonical JSON:
//   {"certificate", "certificate_signature", "code_directory", ["info_plist",] "signature", ["signing_time"]}
struct SignatureEnvelope {
    Certificate certificate;
    std::string certificateSignature; // 64 bytes
    CodeDirectory codeDirectory;
    std::optional<std::int64_t> signingTime; // seconds since 1970
    std::string signature;            // 64 bytes
    std::optional<std::string> infoPlist;
    friend bool operator==(const SignatureEnvelope&, const SignatureEnvelope&) = default;
};

// The canonical bytes of a code directory; the cdhash is their SHA-256 (32 raw bytes).
std::string codeDirectoryBytes(const CodeDirectory& directory);
std::string codeDirectoryHash(const CodeDirectory& directory);
// The bytes the leaf key signs.
std::string signedAttributesBytes(std::string_view cdhash, std::optional<std::int64_t> signingTime);

std::string signatureEnvelopeDocument(const SignatureEnvelope& envelope);
// Decodes a stored signature: canonical JSON of exactly the shape above with valid fields. Checks no
// signature (verifySignatureEnvelope does).
std::expected<SignatureEnvelope, CodeSigningError> parseSignatureEnvelope(std::string_view bytes);

// The certificate must be certified by one of `anchors` and the signature must verify under its key;
// the code directory's team must be the certificate's. Answers the certifying anchor.
std::expected<TrustAnchor, CodeSigningError> verifySignatureEnvelope(const SignatureEnvelope& envelope,
                                                                   const std::vector<TrustAnchor>& anchors);

} // namespace quenlith::platform::codesign
