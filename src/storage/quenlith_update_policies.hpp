#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::storage {

// Shape rules for Ed25519 signatures and keys, applied before any curve arithmetic.
struct QuenlithEd25519Policy {
    // The encoding of the identity point: 0x01 followed by 31 zero bytes.
    static const std::string& compressedIdentity();
    // 64 bytes whose R half is not the identity encoding.
    static bool acceptsSignature(std::string_view signature);
    // 32 bytes that are not the identity encoding.
    static bool acceptsPublicKey(std::string_view publicKey);
    // The whole check the manifest verifier makes for one key: both shape rules, then RFC 8032
    // verification of `message`.
    static bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);
};

// The update-signing key the build carries: identifier "quenlith-2026" mapped to the configured
// public key in standard base64 (empty when the build was configured without one, which verifies
// nothing).
struct QuenlithUpdateTrustAnchors {
    static const std::map<std::string, std::string>& embeddedPublicKeysBase64();
};

// Dotted operating-system versions ("26", "26.1", "26.1.2").
struct QuenlithOperatingSystemPolicy {
    struct Version {
        std::int64_t major = 0;
        std::int64_t minor = 0;
        std::int64_t patch = 0;
        friend auto operator<=>(const Version&, const Version&) = default;
    };
    static std::optional<Version> parse(std::string_view text);
    // True when `text` parses and the running system's version is at least that.
    static bool currentSystemMeets(std::string_view text);
    // The comparison itself, against a given running version.
    static bool meets(std::string_view text, const Version& running);
};

// Fixed identity of the product's updates.
struct QuenlithUpdatePolicy {
    static constexpr std::string_view product = "quenlith";
    static constexpr std::string_view platform = "macos";
    static constexpr std::string_view architecture = "arm64";
    static constexpr std::string_view channel = "stable";
    static constexpr std::string_view audience = "public";
    static constexpr std::string_view bundleIdentifier = "com.quenlith.app";
    static constexpr std::string_view safariExtensionIdentifier = "com.quenlith.app.SafariWebExtension";
    static constexpr std::string_view teamIdentifier = "7QK2M5ZR9W";
    // The expected SHA-256 of the maker's package-signing certificate (a build setting).
    static const std::string& certificateSHA256();
    // Scheme and host of the update server (a build setting), without a trailing slash.
    static const std::string& updateEndpoint();
    // The maker's download page for a fresh installer (a build setting beside the endpoint).
    static const std::string& downloadPage();
};

} // namespace quenlith::storage
