/*
 * Trims white space from both ends of UTF-8 text by whole code points, so a multi-byte character
 * is never split. The front is decoded forwards; at the back, the start of the last code point is
 * found first and then decoded with the same function. Either side stops at the first code point
 * that is not white space or does not decode. The result is a view into the caller's text and
 * lives no longer than that text.
 */
#include "model/assessment/unicode_whitespace.hpp"

#include <cstdint>

namespace quenlith::model {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` and its length in bytes; length 0 for an invalid sequence.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte's high bits give the length; a stray continuation byte such as 0x80 fits no
    // pattern and gets 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) {
        return {0, 0};
    }
    // The mask keeps the lead byte's payload bits. For E3 80 80 the length is 3 and the mask 0x0F,
    // giving 3, then 0xC0, then 0x3000, the ideographic space.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return {0, 0};
        }
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length};
}

// Start of the code point that ends just before `end`.
std::size_t previousStart(std::string_view text, std::size_t end) {
    // Needs end above 0, which the caller's loop ensures. It steps back over at most three
    // continuation bytes, the most a code point can have.
    std::size_t at = end - 1;
    while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        --at;
    }
    return at;
}

} // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, length] = decodeAt(text, begin);
        if (length == 0 || !isWhitespaceOrNewline(c)) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previousStart(text, end);
        const auto [c, length] = decodeAt(text, start);
        // The code point must end exactly at end. For a space followed by a stray 0x80, the space
        // decodes with length 1 instead of 2, so trimming stops.
        if (length == 0 || start + length != end || !isWhitespaceOrNewline(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace quenlith::model
