#include <gtest/gtest.h>

#include <string>

#include "platform/text/white_space.hpp"

namespace quenlith::platform::text {
namespace {

// Every White_Space code point goes at either end; what is not white space, or not UTF-8, stays.
TEST(WhiteSpaceTest, TrimsUnicodeWhiteSpaceAtTheEndsOnly) {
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
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimWhiteSpace(c.text), c.trimmed);
    }
}

// Blank is what shows nothing: white space and the invisible format characters, alone or mixed; one
// visible character, or bytes that are not UTF-8, make a text that is not blank.
TEST(WhiteSpaceTest, BlankMeansNothingVisible) {
    const struct {
        const char* name;
        std::string text;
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
        {"a word between invisible marks", "\xEF\xBB\xBFword\xE2\x80\x8B", false},
        {"one visible letter", "\xE2\x80\x8B\xE2\x80\x8Bx", false},
        {"a cut byte order mark is no mark", "\xEF\xBB", false},
        {"an overlong space is no space", "\xC0\xA0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isBlank(c.text), c.blank);
    }
}

} // namespace
} // namespace quenlith::platform::text
