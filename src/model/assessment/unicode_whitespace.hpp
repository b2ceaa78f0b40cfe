#pragma once

#include <string_view>

namespace quenlith::model {

// The text without leading and trailing white space and line breaks (Unicode separators, tabs, line
// and paragraph breaks, NEL). Invalid UTF-8 is never trimmed away.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Empty after trimming.
inline bool isBlank(std::string_view text) {
    return trimWhitespaceAndNewlines(text).empty();
}

} // namespace quenlith::model
