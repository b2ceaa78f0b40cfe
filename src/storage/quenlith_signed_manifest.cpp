/*
 * Checks a signed update manifest and returns a typed value only after each stage passes: wrapper,
 * signature, payload fields and canonical form. The payload is decoded early but not parsed until
 * a signature over its encoded text has verified, so unsigned content gets no further than the
 * outer parser and the decoder. verify consults neither the clock nor earlier manifests; callers
 * need requireFreshness and requireNoRollback for that, and both refuse schema 1. The URL methods
 * build download addresses from the manifest's channel and build.
 */
#include "storage/quenlith_signed_manifest.hpp"

#include <chrono>
#include <cmath>
#include <span>

#include "platform/crypto/base64.hpp"
#include "platform/json/object_keys.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "storage/quenlith_update_policies.hpp"

namespace quenlith::storage {
namespace {

namespace crypto = platform::crypto;
using platform::json::hasExactKeys;
using Error = QuenlithUpdateSecurityError;

// Equal to 30 days; a window of exactly this length is still accepted.
constexpr std::int64_t kMaximumWindowSeconds = 2592000;
// Whole numbers below 2^53 convert to double exactly, so requireFreshness loses nothing when it
// compares times as doubles.
constexpr std::int64_t kTwoTo53 = 9007199254740992;
constexpr std::int64_t kMaximumArtifactBytes = 4294967296;
constexpr std::size_t kMaximumNotesBytes = 16384;

const char* const kWrapperInvalid = "signed manifest wrapper is invalid";
const char* const kPayloadInvalid = "signed manifest payload is invalid";
const char* const kFreshnessInvalid = "signed freshness metadata is invalid";
const char* const kStale =
    "Update metadata is stale or unavailable. Check your clock and retry when fresh signed metadata is available.";
const char* const kRollback = "Update metadata rollback was rejected.";

// Unpadded base64url with a single spelling per byte string (the strict decoder refuses leftover bits
// in the last character); an empty text is no value.
std::optional<std::string> decodeBase64URL(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return crypto::base64Decode(text, crypto::Base64Alphabet::url, false);
}

// A JSON integer value, not a boolean or floating value, and not the lowest 64-bit value.
std::optional<std::int64_t> exactInteger(const JSONValue& v) {
    auto i = strictInteger(v);
    if (!i || *i == INT64_MIN) {
        return std::nullopt;
    }
    return i;
}

bool isDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// ^[0-9]+(?:\.[0-9]+){1,3}$ over the whole text.
bool isReleaseVersion(std::string_view text) {
    std::size_t groups = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        // An empty group fails isDigits, which also rules out a leading, trailing or doubled dot
        // such as "1..2".
        if (!isDigits(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start))) {
            return false;
        }
        ++groups;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return groups >= 2 && groups <= 4;
}

// The key test comes first because the `at` calls rely on both keys being present. The size limit
// is inclusive, and zero bytes is refused.
std::optional<QuenlithManifestArtifact> artifact(const JSONValue& v) {
    if (!hasExactKeys(v, {"bytes", "sha256"})) {
        return std::nullopt;
    }
    const auto bytes = exactInteger(v.at("bytes"));
    const auto& digest = v.at("sha256");
    if (!bytes || *bytes < 1 || *bytes > kMaximumArtifactBytes || !digest.is_string() ||
        !policy::PolicyValidation::isSHA256(digest.get_ref<const std::string&>())) {
        return std::nullopt;
    }
    return QuenlithManifestArtifact{*bytes, digest.get<std::string>()};
}

// With issuedAt 1000, the latest expiresAt accepted is 2593000 (a difference of 2592000). The
// bounds tested first make both times positive, so the subtraction cannot overflow.
bool windowIsValid(std::int64_t issuedAt, std::int64_t expiresAt, std::int64_t sequence) {
    return issuedAt >= 1 && sequence >= 1 && sequence < kTwoTo53 && expiresAt > issuedAt && expiresAt < kTwoTo53 &&
           expiresAt - issuedAt <= kMaximumWindowSeconds;
}

// Inserts the values without escaping. That holds for a verified manifest, whose channel is
// "stable" or "beta", and for the fixed asset words passed below. The slash is added here, so an
// endpoint should not end in one.
std::string artifactURL(const QuenlithSignedManifest& m, std::string_view endpoint, std::string_view asset) {
    return std::string(endpoint) + "/update/serve.php?channel=" + m.channel + "&asset=" + std::string(asset) +
           "&build=" + std::to_string(m.build);
}

} // namespace

std::expected<QuenlithSignedManifest, QuenlithUpdateSecurityError>
QuenlithSignedManifestVerifier::verify(std::string_view wrapper) {
    return verify(wrapper, QuenlithUpdateTrustAnchors::embeddedPublicKeysBase64());
}

std::expected<QuenlithSignedManifest, QuenlithUpdateSecurityError>
QuenlithSignedManifestVerifier::verify(std::string_view wrapper,
                                       const std::map<std::string, std::string>& publicKeysBase64) {
    if (wrapper.empty() || wrapper.size() > maximumManifestBytes) {
        return std::unexpected(Error::invalid("signed manifest size is invalid"));
    }
    auto outer = QuenlithStrictJSON::parse(wrapper);
    if (!outer) {
        return std::unexpected(outer.error());
    }
    if (!hasExactKeys(*outer, {"payload", "signature"}) || !outer->at("payload").is_string() ||
        !outer->at("signature").is_string()) {
        return std::unexpected(Error::invalid(kWrapperInvalid));
    }
    // Both references point into `outer`, which has to stay alive and unchanged while they are
    // used.
    const std::string& payloadText = outer->at("payload").get_ref<const std::string&>();
    const std::string& signatureText = outer->at("signature").get_ref<const std::string&>();
    const auto payload = decodeBase64URL(payloadText);
    const auto signature = decodeBase64URL(signatureText);
    if (!payload || !signature || !QuenlithEd25519Policy::acceptsSignature(*signature)) {
        return std::unexpected(Error::invalid(kWrapperInvalid));
    }

    bool verified = false;
    // One matching key is enough, so several can be valid side by side. A key that does not decode
    // or is refused by the policy is skipped, not reported; an empty map therefore ends in the
    // signature error.
    for (const auto& [identifier, keyText] : publicKeysBase64) {
        (void)identifier;
        const auto key = crypto::base64Decode(keyText, crypto::Base64Alphabet::standard, true);
        if (!key || !QuenlithEd25519Policy::acceptsPublicKey(*key)) {
            continue;
        }
        // The signature covers the payload text as written in the wrapper, not the decoded bytes.
        if (QuenlithEd25519Policy::verify(*key, payloadText, *signature)) {
            verified = true;
            break;
        }
    }
    if (!verified) {
        return std::unexpected(Error::invalid("signed manifest signature is invalid"));
    }

    auto document = QuenlithStrictJSON::parse(*payload);
    if (!document) {
        return std::unexpected(document.error());
    }
    const JSONValue& p = *document;
    if (!p.is_object() || !p.contains("schema")) {
        return std::unexpected(Error::invalid(kPayloadInvalid));
    }
    // The schema is read on its own first, because it decides which keys the document must have.
    const auto schema = exactInteger(p.at("schema"));
    if (!schema || (*schema != 1 && *schema != 2)) {
        return std::unexpected(Error::invalid(kPayloadInvalid));
    }
    // Schema 2 adds the freshness window to the keys of schema 1.
    static constexpr std::string_view keys[] = {"schema", "channel",   "version",    "build",     "minimum_os",
                                                "notes",  "update",    "installer",  "issued_at", "expires_at",
                                                "sequence"};
    // Takes the first 8 names for schema 1 and all 11 for schema 2, so the order of `keys`
    // matters: the three freshness names must stay last. A schema 1 payload that carries one of
    // them is refused.
    if (!hasExactKeys(p, std::span(keys, *schema == 2 ? 11 : 8))) {
        return std::unexpected(Error::invalid(kPayloadInvalid));
    }
    const auto& channel = p.at("channel");
    const auto& version = p.at("version");
    const auto build = exactInteger(p.at("build"));
    const auto& minimumOS = p.at("minimum_os");
    const auto& notes = p.at("notes");
    // Each type test stands before the get_ref on the same value, and the test of `build` before
    // its dereference; keep that order when adding fields.
    if (!channel.is_string() || (channel != "stable" && channel != "beta") || !version.is_string() ||
        !isReleaseVersion(version.get_ref<const std::string&>()) || !build || *build < 1 || !minimumOS.is_string() ||
        !QuenlithOperatingSystemPolicy::parse(minimumOS.get_ref<const std::string&>()) || !notes.is_string() ||
        notes.get_ref<const std::string&>().size() > kMaximumNotesBytes) {
        return std::unexpected(Error::invalid(kPayloadInvalid));
    }
    const auto update = artifact(p.at("update"));
    const auto installer = update ? artifact(p.at("installer")) : std::nullopt;
    if (!update || !installer) {
        return std::unexpected(Error::invalid(kPayloadInvalid));
    }
    // Encodes the parsed document again and demands the same bytes. Another spelling of the same
    // values fails even under a valid signature, so an accepted payload has one form.
    auto canonical = QuenlithStrictJSON::canonicalData(p);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    if (*canonical != *payload) {
        return std::unexpected(Error::invalid(kPayloadInvalid));
    }

    // The whole wrapper is kept as received because requireNoRollback compares it byte for byte.
    QuenlithSignedManifest manifest{
        .exactTransport = std::string(wrapper),
        .payloadSegment = payloadText,
        .channel = channel.get<std::string>(),
        .version = version.get<std::string>(),
        .build = *build,
        .minimumOS = minimumOS.get<std::string>(),
        .update = *update,
        .installer = *installer,
        .notes = notes.get<std::string>(),
        .schema = *schema,
    };
    // A schema 1 manifest skips this block and can still be returned by verify, but without a
    // window it does not pass requireFreshness.
    if (*schema == 2) {
        const auto issuedAt = exactInteger(p.at("issued_at"));
        const auto expiresAt = exactInteger(p.at("expires_at"));
        const auto sequence = exactInteger(p.at("sequence"));
        if (!issuedAt || !expiresAt || !sequence || !windowIsValid(*issuedAt, *expiresAt, *sequence)) {
            return std::unexpected(Error::invalid(kFreshnessInvalid));
        }
        manifest.issuedAt = issuedAt;
        manifest.expiresAt = expiresAt;
        manifest.sequence = sequence;
    }
    return manifest;
}

std::expected<void, QuenlithUpdateSecurityError> QuenlithSignedManifest::requireFreshness() const {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return requireFreshness(now);
}

// Checks the window again, so it does not depend on the fields having come through verify. The
// start has 300 seconds of leeway for a slow clock and the end has none: with issuedAt 1000 and
// expiresAt 5000, a `now` from 700 up to but not including 5000 passes.
std::expected<void, QuenlithUpdateSecurityError> QuenlithSignedManifest::requireFreshness(double now) const {
    if (schema != 2 || !issuedAt || !expiresAt || !sequence || !windowIsValid(*issuedAt, *expiresAt, *sequence) ||
        !std::isfinite(now) || now + 300 < static_cast<double>(*issuedAt) ||
        !(now < static_cast<double>(*expiresAt))) {
        return std::unexpected(Error::invalid(kStale));
    }
    return {};
}

// Neither sequence nor build may go down within a channel. After sequence 7 and build 40, sequence
// 8 with build 40 passes, while sequence 8 with build 39 or sequence 6 fails. Sequence 7 again
// passes only with an identical wrapper, so a repeated download is accepted but two different
// manifests cannot share a number.
std::expected<void, QuenlithUpdateSecurityError>
QuenlithSignedManifest::requireNoRollback(const QuenlithSignedManifest& previous) const {
    if (schema != 2 || previous.schema != 2 || channel != previous.channel || !sequence || !previous.sequence ||
        *sequence < *previous.sequence || build < previous.build ||
        (*sequence == *previous.sequence && exactTransport != previous.exactTransport)) {
        return std::unexpected(Error::invalid(kRollback));
    }
    return {};
}

// Without an argument the endpoint comes from the update policy; the overloads below let the
// caller supply another.
std::string QuenlithSignedManifest::updateURL() const { return updateURL(QuenlithUpdatePolicy::updateEndpoint()); }
std::string QuenlithSignedManifest::installerURL() const {
    return installerURL(QuenlithUpdatePolicy::updateEndpoint());
}
std::string QuenlithSignedManifest::updateURL(std::string_view endpoint) const {
    return artifactURL(*this, endpoint, "update");
}
std::string QuenlithSignedManifest::installerURL(std::string_view endpoint) const {
    return artifactURL(*this, endpoint, "installer");
}

} // namespace quenlith::storage
