#pragma once

#include <string_view>

namespace quenlith::platform::text {

// `text` without white space and line breaks at either end, in the Unicode sense: the White_Space
// code points (tab, line feed, vertical tab, form feed, carriage return, space, NEL, no-break space,
// U+1680, U+2000 to U+200A, the line and paragraph separators, U+202F, U+205F and U+3000). Bytes that
// are not UTF-8 are never trimmed away. Every place that trims what a user or the model wrote trims
// through this, so a text blank to one part is blank to all.
std::string_view trimWhiteSpace(std::string_view text);

// Shows nothing: empty, or only White_Space code points and the invisible format characters that
// stand in for a space (Mongolian vowel separator U+180E, zero width space, non-joiner and joiner
// U+200B to U+200D, word joiner U+2060, and the byte order mark or zero width no-break space U+FEFF),
// in any mix. What a person has to write (an explanation, a reason) must not be blank in this sense.
// Those format characters are never trimmed: inside a name they may carry meaning.
bool isBlank(std::string_view text);

} // namespace quenlith::platform::text
