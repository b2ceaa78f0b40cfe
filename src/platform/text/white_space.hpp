#pragma once

#include <string_view>

namespace quenlith::platform::text {

// `text` without white space and line breaks at either end, in the Unicode sense: the White_Space
// code points (tab, line feed, vertical tab, form feed, carriage return, space, NEL, no-break space,
// U+1680, U+2000 to U+200A, the line and paragraph separators, U+202F, U+205F and U+3000). Bytes that
// are not UTF-8 are never trimmed away. Every place that trims what a user or the model wrote trims
// through this, so a text blank to one part is blank to all.
std::string_view trimWhiteSpace(std::string_view text);

// Shows nothing: empty, or made only of code points that show nothing on their own, by their Unicode
// properties: White_Space, controls (U+0000 among them), format characters (soft hyphen, the
// direction marks and embeddings, invisible operators, tags, zero width space and joiners, the byte
// order mark), Default_Ignorable_Code_Point (the combining grapheme joiner, variation selectors, the
// Hangul fillers), combining marks (which, with only such code points before them, have no base that
// shows), and the Braille blank U+2800. Bytes that are not UTF-8 are never blank. What a person has to
// write (an explanation, a reason) must not be blank in this sense. Only White_Space is ever trimmed:
// the others may carry meaning inside a name.
bool isBlank(std::string_view text);

} // namespace quenlith::platform::text
