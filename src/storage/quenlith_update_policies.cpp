/*
 * Decides whether an Ed25519 key and signature are acceptable and whether a system version meets a
 * requirement. Input that cannot be read gives false or no value.
 */
#include "storage/quenlith_update_policies.hpp"

#include <charconv>
#include <vector>

#include "platform/crypto/ed25519.hpp"
#include "platform/proc/system_version.hpp"
#include "platform/text/dotted_version.hpp"

namespace quenlith::storage {

const std::string& QuenlithEd25519Policy::compressedIdentity() {
    static const std::string& identity = *new std::string([] {
        // Built with an explicit length because zero bytes would end a string literal early.
        std::string s(32, '\0');
        s[0] = '\x01';
        return s;
    }());
    return identity;
}

bool QuenlithEd25519Policy::acceptsSignature(std::string_view signature) {
    return signature.size() == 64 && signature.substr(0, 32) != compressedIdentity();
}

bool QuenlithEd25519Policy::acceptsPublicKey(std::string_view publicKey) {
    return publicKey.size() == 32 && publicKey != compressedIdentity();
}

bool QuenlithEd25519Policy::verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    // The order matters: the curve check is reached only with a 32-byte key and a 64-byte
    // signature.
    return acceptsPublicKey(publicKey) && acceptsSignature(signature) &&
           platform::crypto::ed25519Verify(publicKey, message, signature);
}

std::optional<QuenlithOperatingSystemPolicy::Version> QuenlithOperatingSystemPolicy::parse(std::string_view text) {
    const auto parts = platform::text::parseDottedVersion(text, 3);
    if (!parts) {
        return std::nullopt;
    }
    // Absent parts count as zero, so "26.1" becomes 26.1.0.
    return Version{(*parts)[0], parts->size() > 1 ? (*parts)[1] : 0, parts->size() > 2 ? (*parts)[2] : 0};
}

bool QuenlithOperatingSystemPolicy::meets(std::string_view text, const Version& running) {
    const auto required = parse(text);
    // Compares major, then minor, then patch: 26.1.0 meets "26.1" but not "26.1.2", while 27.0.0
    // meets both.
    return required && running >= *required;
}

bool QuenlithOperatingSystemPolicy::currentSystemMeets(std::string_view text) {
    const auto running = platform::proc::runningSystemVersion();
    // An undetermined running version counts as not meeting the requirement.
    if (!running) {
        return false;
    }
    return meets(text, Version{running->major, running->minor, running->patch});
}

} // namespace quenlith::storage
