#pragma once

#include <string_view>

namespace quenlith::platform::text {

// `text` without white space and line breaks at either end, in the Unicode sense: the White_Space
// code points (tab, line feed, vertical tab, form feed, carriage return, space, NEL, no-break space,
// U+1680, U+2000 to U+200A, the line and paragraph separators, U+202F, U+205F and U+3000). Bytes that
// are not UTF-8 are never trimmed away. Every place that trims what a user or the model wrote trims
// through this, so a text blank to one part is blank to all.
std::string_view trimWhiteSpace(std::string_view text);

// Empty after trimming.
inline bool isBlank(std::string_view text) { return trimWhiteSpace(text).empty(); }

} // namespace quenlith::platform::text
