/*
 * Turns raw bytes into lowercase hexadecimal text and back, two digits per byte with the high half
 * first.
 */
#include "platform/crypto/hex.hpp"

namespace quenlith::platform::crypto {

std::string hexLower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        // char may be signed; without the cast a byte from 0x80 up could give a negative index.
        const auto c = static_cast<unsigned char>(ch);
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigitValue(text[i]);
        const int lo = hexDigitValue(text[i + 1]);
        // The -1 of a bad digit must be caught before the halves are joined; "4a" gives 4 and 10,
        // so 0x4A.
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

} // namespace quenlith::platform::crypto
