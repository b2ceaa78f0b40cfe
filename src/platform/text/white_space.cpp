#include "platform/text/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quenlith::platform::text {
namespace {

// The UTF-8 encodings of the White_Space code points. Matching whole encodings (never decoding) keeps
// an overlong or broken sequence from passing for a space; a lead byte is never a continuation byte,
// so a match at the end is always a whole character.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Shows nothing on its own: white space, a control, a format character, a code point that renders as
// nothing where it is not understood, a combining mark (whose base, in a text of these alone, shows
// nothing either), and the Braille blank, a filler that is none of these but draws no dot.
bool showsNothing(UChar32 c) {
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
        return true;
    default:
        return u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || c == 0x2800;
    }
}

std::size_t leadingWhiteSpace(std::string_view text) {
    for (const auto space : kWhiteSpace) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::size_t trailingWhiteSpace(std::string_view text) {
    for (const auto space : kWhiteSpace) {
        if (text.ends_with(space)) {
            return space.size();
        }
    }
    return 0;
}

} // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    while (const std::size_t n = leadingWhiteSpace(text)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = trailingWhiteSpace(text)) {
        text.remove_suffix(n);
    }
    return text;
}

bool isBlank(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    for (std::int64_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        // A sequence that is not UTF-8 is something, not nothing.
        if (c < 0 || !showsNothing(c)) {
            return false;
        }
    }
    return true;
}

} // namespace quenlith::platform::text
