/*
 * Converts between bytes and base64 text by regrouping 8-bit bytes as 6-bit positions in one of
 * two alphabets. Encoding takes whole groups of three bytes and then a remainder of one or two.
 * Decoding settles length and padding first, then moves the characters through a bit buffer.
 */
#include "platform/crypto/base64.hpp"

#include <array>
#include <cstdint>

namespace quenlith::platform::crypto {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view table(Base64Alphabet a) { return a == Base64Alphabet::url ? kURL : kStandard; }

int indexOf(std::string_view alphabet, char c) {
    const auto pos = alphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

} // namespace

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
    const std::string_view t = table(alphabet);
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left over fills two characters, the second with four zero low bits: "M" (0x4D)
    // gives positions 19 and 16, so "TQ==".
    if (rest == 1) {
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        if (pad) {
            out += "==";
        }
    } else if (rest == 2) {
        const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        if (pad) {
            out += '=';
        }
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad) {
    const std::string_view t = table(alphabet);
    std::size_t padding = 0;
    if (pad) {
        if (text.size() % 4 != 0) {
            return std::nullopt;
        }
        // Strips two "=" at most; a third stays in the text and fails the alphabet lookup below.
        while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
            ++padding;
        }
        text.remove_suffix(padding);
    }
    // A single left-over character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    if (pad && padding != (4 - text.size() % 4) % 4) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = indexOf(t, c);
        if (v < 0) {
            return std::nullopt;
        }
        // Older bits may fall off the top of the unsigned buffer; at most the lowest 12 are still
        // needed.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // "TQ==" passes, but "TR==" ends in position 17, whose low four bits are 0001, and is refused.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
        return std::nullopt; // non-zero unused bits: a second text for the same bytes
    }
    return out;
}

} // namespace quenlith::platform::crypto
