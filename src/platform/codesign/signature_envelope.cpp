/*
 * Converts signatures between their stored canonical JSON and SignatureEnvelope, and checks a
 * decoded one against trust anchors. Reading goes through parseSignatureEnvelope, which hands the
 * nested code directory to codeDirectoryFromJSON and stops at the first invalid field.
 * verifySignatureEnvelope then encodes the decoded directory again, hashes it and checks the leaf
 * signature over that hash. Reader and writer must therefore agree on every key and value: a
 * change to codeDirectoryJSON alters the cdhash of code that is already signed.
 */
#include "platform/codesign/signature_envelope.hpp"

#include "platform/codesign/document_fields.hpp"
#include "platform/json/object_keys.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/json/integers.hpp"
#include "platform/json/utf8.hpp"
#include "platform/text/relative_path.hpp"
#include "platform/text/visible_ascii.hpp"

namespace quenlith::platform::codesign {
namespace {

// 2^53 - 1 = 9007199254740991, the top of the range in which a double represents every integer
// exactly, so the number survives JSON readers that use doubles.
constexpr std::int64_t kMaximumSigningTime = (std::int64_t{1} << 53) - 1;

CodeSigningError malformed(std::string message) {
    return CodeSigningError{CodeSigningErrorCode::malformedSignature, "the signature is malformed: " + message};
}

// These three keys are exactly the ones codeDirectoryFromJSON demands of each entry, so both must
// change together.
json::Value sealedFileJSON(const SealedFile& file) {
    return json::Value{{"mode", file.mode}, {"path", file.path}, {"sha256", file.sha256}};
}

// Errors are bare phrases; parseSignatureEnvelope wraps them with malformed. The format is read
// first because it selects the set of keys that must be present.
std::expected<CodeDirectory, std::string> codeDirectoryFromJSON(const json::Value& value) {
    if (!value.is_object()) {
        return std::unexpected("the code directory is not an object");
    }
    CodeDirectory directory;
    const auto format = detail::stringField(value, "format");
    if (format == "bundle") {
        directory.format = SealedFormat::bundle;
        // An extra key would be lost in CodeDirectory and so be missing from the bytes hashed for
        // the cdhash. The lookups by key further down also rely on every expected key being there.
        if (!json::hasExactKeys(value, {"files", "format", "identifier", "info_plist_sha256", "main_executable",
                                          "team_identifier", "version"})) {
            return std::unexpected("the bundle code directory has other keys than expected");
        }
    } else if (format == "executable") {
        directory.format = SealedFormat::executable;
        if (!json::hasExactKeys(value, {"executable_sha256", "format", "identifier", "info_plist_sha256",
                                          "team_identifier", "version"})) {
            return std::unexpected("the executable code directory has other keys than expected");
        }
    } else {
        return std::unexpected("the code directory's format is unknown");
    }
    // A value that does not convert compares unequal to 1 and is refused. The integer test keeps a
    // floating-point 1.0 from passing as 1.
    if (json::exactInteger<int>(value["version"]) != 1 || !value["version"].is_number_integer()) {
        return std::unexpected("the code directory's version is not 1");
    }
    auto identifier = detail::stringField(value, "identifier");
    if (!identifier || !isSigningIdentifier(*identifier)) {
        return std::unexpected("the signing identifier is invalid");
    }
    directory.identifier = std::move(*identifier);
    auto team = detail::stringField(value, "team_identifier");
    if (!team || !isTeamIdentifier(*team)) {
        return std::unexpected("the team identifier is invalid");
    }
    directory.teamIdentifier = std::move(*team);
    const auto& plistDigest = value["info_plist_sha256"];
    // There are three outcomes: a hexadecimal digest is kept, null is accepted for an executable
    // and leaves the field empty, and everything else fails. A bundle with null fails as well,
    // since its Info.plist must be sealed.
    if (plistDigest.is_string() && crypto::isSHA256Hex(plistDigest.get<std::string>())) {
        directory.infoPlistSHA256 = plistDigest.get<std::string>();
    } else if (!plistDigest.is_null() || directory.format == SealedFormat::bundle) {
        return std::unexpected("the Info.plist digest is invalid");
    }
    // An executable is complete here; its mainExecutable and files stay empty.
    if (directory.format == SealedFormat::executable) {
        auto digest = detail::stringField(value, "executable_sha256");
        if (!digest || !crypto::isSHA256Hex(*digest)) {
            return std::unexpected("the executable digest is invalid");
        }
        directory.executableSHA256 = std::move(*digest);
        return directory;
    }
    auto main = detail::stringField(value, "main_executable");
    // The main executable must sit directly in Contents/MacOS. The prefix is 15 characters long,
    // so the search for a further slash starts at index 15: "Contents/MacOS/Quenlith" passes,
    // while "Contents/MacOS/a/b" has a slash at index 16 and is refused.
    if (!main || !main->starts_with("Contents/MacOS/") || !text::isSafeRelativePath(*main) ||
        main->find('/', std::string_view("Contents/MacOS/").size()) != std::string::npos) {
        return std::unexpected("the main executable is invalid");
    }
    directory.mainExecutable = std::move(*main);
    const auto& files = value["files"];
    if (!files.is_array()) {
        return std::unexpected("the file list is not an array");
    }
    bool mainSealed = false;
    for (const auto& entry : files) {
        if (!json::hasExactKeys(entry, {"mode", "path", "sha256"}) || !entry["mode"].is_number_integer()) {
            return std::unexpected("a sealed file entry is invalid");
        }
        auto mode = json::exactInteger<unsigned>(entry["mode"]);
        auto path = detail::stringField(entry, "path");
        auto digest = detail::stringField(entry, "sha256");
        // Octal 07777 is 4095: the nine permission bits plus set-user-ID, set-group-ID and sticky.
        // The two excluded paths cannot be listed: Info.plist has its own digest field, and the
        // signature file cannot contain a digest of itself.
        if (!mode || *mode > 07777 || !path || !text::isSafeRelativePath(*path) || !digest || !crypto::isSHA256Hex(*digest) ||
            *path == kBundleInfoPlistPath || *path == kBundleSignaturePath) {
            return std::unexpected("a sealed file entry is invalid");
        }
        // Strictly ascending order rules out duplicates as well as disorder: "a" followed by "a"
        // fails just as "b" followed by "a" does. One set of files thus has one listing and one
        // cdhash. The first entry has no predecessor to compare with.
        if (!directory.files.empty() && !(directory.files.back().path < *path)) {
            return std::unexpected("the sealed files are not in ascending path order");
        }
        // This must come before the push_back below, which moves the path away.
        mainSealed = mainSealed || *path == directory.mainExecutable;
        directory.files.push_back(SealedFile{std::move(*path), *mode, std::move(*digest)});
    }
    // This also refuses an empty file list, as nothing in it could have matched.
    if (!mainSealed) {
        return std::unexpected("the main executable is not sealed");
    }
    return directory;
}

// The inverse of codeDirectoryFromJSON, but without its checks: the fields are written as they
// stand.
json::Value codeDirectoryJSON(const CodeDirectory& directory) {
    json::Value value{{"format", directory.format == SealedFormat::bundle ? "bundle" : "executable"},
                      {"identifier", directory.identifier},
                      {"team_identifier", directory.teamIdentifier},
                      {"version", 1}};
    // A missing digest is written as null instead of leaving the key out, because the reader
    // requires the key in both formats.
    value["info_plist_sha256"] = directory.infoPlistSHA256 ? json::Value(*directory.infoPlistSHA256) : json::Value();
    if (directory.format == SealedFormat::executable) {
        value["executable_sha256"] = directory.executableSHA256;
    } else {
        json::Value files = json::Value::array();
        for (const auto& file : directory.files) {
            files.push_back(sealedFileJSON(file));
        }
        value["files"] = std::move(files);
        value["main_executable"] = directory.mainExecutable;
    }
    return value;
}

} // namespace

bool isSigningIdentifier(std::string_view text) { return platform::text::isVisibleASCIIWord(text); }

std::string codeDirectoryBytes(const CodeDirectory& directory) {
    // A failed encoding is not reported as an error; it yields an empty string.
    return detail::canonicalBytes(codeDirectoryJSON(directory)).value_or(std::string());
}

// The result is the raw 32 bytes, unlike the file digests, which are hexadecimal text.
// signedAttributesBytes turns it into 44 base64 characters.
std::string codeDirectoryHash(const CodeDirectory& directory) {
    const auto digest = crypto::sha256(codeDirectoryBytes(directory));
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Without a signing time the key is left out, not set to null. Adding, removing or changing the
// time therefore changes the signed bytes, and the leaf signature no longer verifies.
std::string signedAttributesBytes(std::string_view cdhash, std::optional<std::int64_t> signingTime) {
    json::Value attributes{{"cdhash", crypto::base64Encode(cdhash)}};
    if (signingTime) {
        attributes["signing_time"] = *signingTime;
    }
    return detail::canonicalBytes(attributes).value_or(std::string());
}

std::string signatureEnvelopeDocument(const SignatureEnvelope& envelope) {
    json::Value document{{"certificate", certificateJSON(envelope.certificate)},
                         {"certificate_signature", crypto::base64Encode(envelope.certificateSignature)},
                         {"code_directory", codeDirectoryJSON(envelope.codeDirectory)},
                         {"signature", crypto::base64Encode(envelope.signature)}};
    // Both optional fields are left out when empty, since the reader takes a key's presence to
    // mean that it has a valid value.
    if (envelope.signingTime) {
        document["signing_time"] = *envelope.signingTime;
    }
    if (envelope.infoPlist) {
        document["info_plist"] = crypto::base64Encode(*envelope.infoPlist);
    }
    return detail::canonicalBytes(document).value_or(std::string());
}

std::expected<SignatureEnvelope, CodeSigningError> parseSignatureEnvelope(std::string_view bytes) {
    auto document = detail::parseCanonicalObject(bytes);
    if (!document) {
        return std::unexpected(malformed("it is not canonical JSON"));
    }
    // The optional keys found here extend the expected set, so the exact comparison below accepts
    // them and still refuses unknown ones. A key that is present with null passes that comparison
    // but fails its own check later.
    const bool withPlist = document->contains("info_plist");
    const bool withTime = document->contains("signing_time");
    std::vector<std::string_view> keys{"certificate", "certificate_signature", "code_directory", "signature"};
    if (withPlist) {
        keys.push_back("info_plist");
    }
    if (withTime) {
        keys.push_back("signing_time");
    }
    if (!json::hasExactKeys(*document, keys)) {
        return std::unexpected(malformed("it has other keys than expected"));
    }
    SignatureEnvelope envelope;
    auto certificate = certificateFromJSON((*document)["certificate"]);
    if (!certificate) {
        return std::unexpected(malformed(certificate.error()));
    }
    envelope.certificate = std::move(*certificate);
    auto directory = codeDirectoryFromJSON((*document)["code_directory"]);
    if (!directory) {
        return std::unexpected(malformed(directory.error()));
    }
    envelope.codeDirectory = std::move(*directory);
    // Ed25519 signatures are 64 bytes long. Both fields are decoded before either is tested, so
    // the error does not tell which one was wrong.
    auto certificateSignature = detail::base64Field(*document, "certificate_signature", 64);
    auto signature = detail::base64Field(*document, "signature", 64);
    if (!certificateSignature || !signature) {
        return std::unexpected(malformed("a signature is not 64 bytes of base64"));
    }
    envelope.certificateSignature = std::move(*certificateSignature);
    envelope.signature = std::move(*signature);
    if (withTime) {
        const auto& time = (*document)["signing_time"];
        auto signingTime = time.is_number_integer() ? json::exactInteger<std::int64_t>(time) : std::nullopt;
        // Zero, the start of 1970, is valid; negative times are not.
        if (!signingTime || *signingTime < 0 || *signingTime > kMaximumSigningTime) {
            return std::unexpected(malformed("the signing time is invalid"));
        }
        envelope.signingTime = *signingTime;
    }
    if (withPlist) {
        // A bundle keeps its Info.plist as a file of its own, so embedding one is refused before
        // it is decoded.
        if (envelope.codeDirectory.format != SealedFormat::executable) {
            return std::unexpected(malformed("a bundle signature embeds an Info.plist"));
        }
        auto text = detail::stringField(*document, "info_plist");
        auto plist = text ? crypto::base64Decode(*text) : std::nullopt;
        if (!plist || plist->empty()) {
            return std::unexpected(malformed("the embedded Info.plist is not base64"));
        }
        envelope.infoPlist = std::move(*plist);
    }
    // For an executable, the embedded Info.plist and its digest must both be present or both be
    // absent; either one alone is refused. Bundles need no such test, as they must have the digest
    // and were refused above if they embed the file.
    if (envelope.codeDirectory.format == SealedFormat::executable &&
        envelope.infoPlist.has_value() != envelope.codeDirectory.infoPlistSHA256.has_value()) {
        return std::unexpected(malformed("the embedded Info.plist and its digest do not go together"));
    }
    return envelope;
}

// Expects an envelope with valid fields, as parseSignatureEnvelope returns. The certificate is
// tied to an anchor before its kind, team or key is relied on, so an unknown signer is reported as
// untrustedSigner even if the signature is wrong too.
std::expected<TrustAnchor, CodeSigningError> verifySignatureEnvelope(const SignatureEnvelope& envelope,
                                                                   const std::vector<TrustAnchor>& anchors) {
    auto anchor = certifyingAnchor(envelope.certificate, envelope.certificateSignature, anchors);
    if (!anchor) {
        return std::unexpected(CodeSigningError{CodeSigningErrorCode::untrustedSigner,
                                                "the signing certificate is not certified by a trusted anchor"});
    }
    if (!certificateSignsCode(envelope.certificate.kind)) {
        return std::unexpected(CodeSigningError{CodeSigningErrorCode::untrustedSigner,
                                                "an installer certificate cannot sign code"});
    }
    // Without this comparison, a certified signer of one team could sign a code directory that
    // names another team.
    if (envelope.codeDirectory.teamIdentifier != envelope.certificate.teamIdentifier) {
        return std::unexpected(malformed("the code directory's team differs from the certificate's"));
    }
    // The hash is computed from the decoded directory, so a change to any sealed field, such as
    // one file's mode, gives other attribute bytes and fails the check below. The embedded
    // Info.plist is not part of these bytes; the directory carries its digest.
    const auto cdhash = codeDirectoryHash(envelope.codeDirectory);
    if (!crypto::ed25519Verify(envelope.certificate.publicKey, signedAttributesBytes(cdhash, envelope.signingTime),
                               envelope.signature)) {
        return std::unexpected(
            CodeSigningError{CodeSigningErrorCode::invalidSignature, "the code signature does not verify"});
    }
    return *anchor;
}

} // namespace quenlith::platform::codesign
