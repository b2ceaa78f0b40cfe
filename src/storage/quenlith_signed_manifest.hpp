#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "storage/quenlith_update_security_error.hpp"

namespace quenlith::storage {

struct QuenlithManifestArtifact {
    std::int64_t bytes = 0;
    std::string sha256; // 64 lowercase hexadecimal characters
    friend bool operator==(const QuenlithManifestArtifact&, const QuenlithManifestArtifact&) = default;
};

// A verified update manifest. Only `QuenlithSignedManifestVerifier::verify` makes one.
struct QuenlithSignedManifest {
    std::string exactTransport; // the wrapper bytes exactly as verified
    std::string payloadSegment; // the base64url payload text that was signed
    std::string channel;
    std::string version;
    std::int64_t build = 0;
    std::string minimumOS;
    QuenlithManifestArtifact update;
    QuenlithManifestArtifact installer;
    std::string notes;
    std::int64_t schema = 0;
    std::optional<std::int64_t> issuedAt;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::int64_t> sequence;

    friend bool operator==(const QuenlithSignedManifest&, const QuenlithSignedManifest&) = default;

    // Schema 2 metadata whose window holds `now` (seconds since 1970; a clock up to 300 s behind the
    // issuer is tolerated, none after expiry). Without an argument, the wall clock now.
    std::expected<void, QuenlithUpdateSecurityError> requireFreshness(double now) const;
    std::expected<void, QuenlithUpdateSecurityError> requireFreshness() const;
    // Refuses a manifest older than `previous` (lower sequence or build, other channel) and a
    // re-issue under the same sequence with different bytes.
    std::expected<void, QuenlithUpdateSecurityError> requireNoRollback(const QuenlithSignedManifest& previous) const;

    // Download locations: <endpoint>/update/serve.php?channel=...&asset=update|installer&build=...
    std::string updateURL() const;
    std::string installerURL() const;
    std::string updateURL(std::string_view endpoint) const;
    std::string installerURL(std::string_view endpoint) const;
};

struct QuenlithSignedManifestVerifier {
    static constexpr std::size_t maximumManifestBytes = 65536;

    // Turns wrapper bytes {"payload","signature"} into a manifest after every check; every key of
    // the table is tried (identifiers play no part).
    static std::expected<QuenlithSignedManifest, QuenlithUpdateSecurityError>
    verify(std::string_view wrapper, const std::map<std::string, std::string>& publicKeysBase64);
    // With the build's embedded trust anchors.
    static std::expected<QuenlithSignedManifest, QuenlithUpdateSecurityError> verify(std::string_view wrapper);
};

} // namespace quenlith::storage
