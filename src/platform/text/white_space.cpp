#include "platform/text/white_space.hpp"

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

// The invisible format characters that count as blank but are not White_Space.
constexpr std::string_view kInvisible[] = {
    "\xE1\xA0\x8E", "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x81\xA0", "\xEF\xBB\xBF",
};

std::size_t leadingInvisible(std::string_view text) {
    for (const auto mark : kInvisible) {
        if (text.starts_with(mark)) {
            return mark.size();
        }
    }
    return 0;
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
    while (!text.empty()) {
        std::size_t n = leadingWhiteSpace(text);
        if (n == 0) {
            n = leadingInvisible(text);
        }
        if (n == 0) {
            return false;
        }
        text.remove_prefix(n);
    }
    return true;
}

} // namespace quenlith::platform::text
