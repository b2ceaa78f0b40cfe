/*
 * Two tables of UTF-8 texts, one for trimWhiteSpace and one for isBlank. Characters that show
 * nothing are written as byte escapes, so that a reader can tell them apart. The two functions
 * differ on purpose: a zero-width space or byte order mark is not trimmed, yet a text made only of
 * them is blank. Bytes that are not valid UTF-8 count as content in both.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/text/white_space.hpp"

namespace quenlith::platform::text {
namespace {

// Every White_Space code point goes at either end; what is not white space, or not UTF-8, stays.
TEST(WhiteSpaceTest, TrimsUnicodeWhiteSpaceAtTheEndsOnly) {
    // Trimming stops at the first thing from each end that is not white space. In "word\x80 " the
    // last space goes and the stray byte stays; in "\xE2\x80word \xC2" the cut sequence at the end
    // also keeps the space before it.
    const struct {
        const char* name;
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"ASCII spaces and line breaks", " \t\r\n\v\fword \t\r\n\v\f", "word"},
        {"no-break space and next line", "\xC2\xA0\xC2\x85word\xC2\x85\xC2\xA0", "word"},
        {"the U+2000 block", "\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8Aword\xE2\x80\x83", "word"},
        {"separators and the rest", "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80\xE1\x9A\x80word", "word"},
        {"inner white space stays", "\xC2\xA0two\xC2\xA0 words\n", "two\xC2\xA0 words"},
        {"only white space", "\n\xE2\x80\x83 \xE3\x80\x80", ""},
        {"zero-width space and BOM are no white space", "\xE2\x80\x8B\xEF\xBB\xBF", "\xE2\x80\x8B\xEF\xBB\xBF"},
        {"an overlong space is no space", "\xC0\xA0word\xC0\xA0", "\xC0\xA0word\xC0\xA0"},
        {"broken sequences at the ends stay", "\xE2\x80word \xC2", "\xE2\x80word \xC2"},
        {"a stray continuation byte before a space", "word\x80 ", "word\x80"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure, since the texts themselves may print as nothing.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimWhiteSpace(c.text), c.trimmed);
    }
}

// Blank is what shows nothing, by Unicode property: white space, controls, format characters,
// default-ignorable code points, combining marks with nothing that shows before them, and the Braille
// blank, alone or mixed. One visible character, or bytes that are not UTF-8, make a text that is not
// blank.
TEST(WhiteSpaceTest, BlankMeansNothingVisible) {
    // A text with a NUL is built from a count and a character, because a plain literal would end
    // at the NUL. "\xCC\x81" "a" is split in two because a is a hex digit and would otherwise
    // become part of the escape.
    const struct {
        const char* name;
        std::string text;
        // A combining mark is blank only while nothing visible is in the text: U+0301 alone is
        // blank, but with a letter before or after it the text is not. Neighbours of blank
        // characters guard the edges: U+2800 is blank and U+2801 is not, U+3164 is blank and
        // U+3165 is not.
        bool blank;
    } cases[] = {
        {"empty", "", true},
        {"ASCII white space", " \t\r\n", true},
        {"Unicode white space", "\xC2\xA0\xE2\x80\x83\xE3\x80\x80", true},
        {"byte order mark alone", "\xEF\xBB\xBF", true},
        {"zero width space alone", "\xE2\x80\x8B", true},
        {"Mongolian vowel separator alone", "\xE1\xA0\x8E", true},
        {"joiners and word joiner", "\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0", true},
        {"invisible marks among blanks", " \xEF\xBB\xBF\n\xE2\x80\x8B\xC2\xA0\xE1\xA0\x8E\t", true},
        {"NUL", std::string(1, '\0'), true},
        {"other controls", "\x01\x1B\x7F\xC2\x80\xC2\x9F", true},
        {"combining grapheme joiner U+034F", "\xCD\x8F", true},
        {"combining marks without a base", "\xCC\x81\xCC\x82\xCC\xA3", true},
        {"an enclosing circle without a base", "\xE2\x83\x9D", true},
        {"a spacing mark without a base", "\xE0\xA4\x83", true},
        {"soft hyphen U+00AD", "\xC2\xAD", true},
        {"left-to-right and right-to-left marks", "\xE2\x80\x8E\xE2\x80\x8F", true},
        {"embeddings and overrides U+202A to U+202E", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", true},
        {"invisible operators U+2061 to U+2064", "\xE2\x81\xA1\xE2\x81\xA2\xE2\x81\xA3\xE2\x81\xA4", true},
        {"Hangul filler U+3164", "\xE3\x85\xA4", true},
        {"Hangul choseong and jungseong fillers U+115F U+1160", "\xE1\x85\x9F\xE1\x85\xA0", true},
        {"halfwidth Hangul filler U+FFA0", "\xEF\xBE\xA0", true},
        {"variation selector 16 U+FE0F", "\xEF\xB8\x8F", true},
        {"tag space U+E0020", "\xF3\xA0\x80\xA0", true},
        {"Braille blank U+2800", "\xE2\xA0\x80", true},
        {"Arabic letter mark U+061C", "\xD8\x9C", true},
        {"all of them together", std::string("\xCD\x8F\xC2\xAD\xE2\x80\x8E\xE2\x80\xAE\xE2\x81\xA4\xE3\x85\xA4\xEF\xB8\x8F"
                                             "\xF3\xA0\x80\xA0\xE2\xA0\x80\xD8\x9C\xCC\x81 ") + std::string(1, '\0'), true},
        {"a word between invisible marks", "\xEF\xBB\xBFword\xE2\x80\x8B", false},
        {"one visible letter", "\xE2\x80\x8B\xE2\x80\x8Bx", false},
        {"a letter with its combining mark", "a\xCC\x81", false},
        {"a combining mark before a letter", "\xCC\x81" "a", false},
        {"a Braille pattern with a dot", "\xE2\xA0\x81", false},
        {"a Hangul letter", "\xE3\x85\xA5", false},
        {"an emoji", "\xF0\x9F\x98\x80", false},
        {"a cut byte order mark is no mark", "\xEF\xBB", false},
        {"an overlong space is no space", "\xC0\xA0", false},
        {"an encoded surrogate is no code point", "\xED\xA0\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isBlank(c.text), c.blank);
    }
}

} // namespace
} // namespace quenlith::platform::text
