#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform::crypto {

// Raw Ed25519 keys (RFC 8032): 32-byte public keys, 32-byte private seeds, 64-byte signatures.
struct Ed25519KeyPair {
    std::string publicKey;  // 32 bytes
    std::string privateKey; // 32-byte seed
    friend bool operator==(const Ed25519KeyPair&, const Ed25519KeyPair&) = default;
};

// A fresh key pair from the system's random source.
Ed25519KeyPair ed25519Generate();

// The public key of a 32-byte seed; no value when the seed has the wrong size.
std::optional<std::string> ed25519PublicKey(std::string_view privateKey);

// Signature of `message`; no value when the seed has the wrong size.
std::optional<std::string> ed25519Sign(std::string_view privateKey, std::string_view message);

// Strict verification: wrong key or signature sizes, non-canonical S and invalid points all fail.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

} // namespace quenlith::platform::crypto
