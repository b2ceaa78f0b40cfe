/*
 * Measures how far bytes are valid UTF-8, stopping at the start of the first bad or cut-off
 * sequence; a text is valid when that length is its whole size.
 */
#include "platform/json/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quenlith::platform::json {

std::size_t validUTF8PrefixLength(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: documents are mostly ASCII.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // No high bit set means eight ASCII bytes, whatever the machine's byte order.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) {
                // E0 80 to E0 9F would be overlong forms of characters that fit two bytes.
                low = 0xA0;
            } else if (b == 0xED) {
                high = 0x9F; // U+D800..U+DFFF are not characters
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) {
                low = 0x90;
            } else if (b == 0xF4) {
                high = 0x8F; // nothing above U+10FFFF
            }
        } else {
            // A stray continuation byte, C0 or C1 (overlong only), or F5 and above.
            return i;
        }
        // Keeps the reads below in bounds: a text of just E2 82 has 0 + 3 > 2 and answers 0.
        if (i + length > n) {
            return i;
        }
        if (p[i + 1] < low || p[i + 1] > high) {
            return i;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) {
                return i;
            }
        }
        i += length;
    }
    return i;
}

bool isValidUTF8(std::string_view bytes) { return validUTF8PrefixLength(bytes) == bytes.size(); }

} // namespace quenlith::platform::json
