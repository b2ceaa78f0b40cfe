/*
 * Draws random bytes from OpenSSL and formats 16 of them as a UUID.
 */
#include "platform/crypto/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>

#include "platform/crypto/hex.hpp"

namespace quenlith::platform::crypto {

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        std::abort(); // no randomness means no safe identifiers or keys; never continue with zeros
    }
    return out;
}

std::string randomUUID() {
    std::string raw = randomBytes(16);
    // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B. The top two bits of
    // byte 8 become the variant, 10: 0xFF turns into 0xBF.
    raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40);
    raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80);
    const std::string hex = hexLower(raw);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

} // namespace quenlith::platform::crypto
