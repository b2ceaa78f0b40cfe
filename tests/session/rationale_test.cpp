/*
 * Checks that a rationale becomes one line of at most 240 user-perceived characters, and that a
 * history entry cleans its reasoning in this way when it is turned into a dictionary.
 */
#include <gtest/gtest.h>

#include "session/backend_history_entry.hpp"

namespace quenlith::session {
namespace {

std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

TEST(BoundedGUIRationaleTest, OneLineOfAtMost240Characters) {
    // A family emoji: four people joined by U+200D, one user-perceived character of 25 bytes.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    // The limit counts what a reader sees, not bytes, and the ellipsis is part of it: 241 emoji
    // become 239 plus the ellipsis. White space is collapsed before counting, so the 240
    // characters of "ab  " repeated 60 times shrink to 179 and stay whole.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"tabs and line breaks", "  one\ttwo\r\n\nthree  ", "one two three"},
        {"other control characters", "a\x01\x7F" "b\u0085c", "a b c"},
        {"unicode white space", "a\u00A0\u2003b\u3000", "a b"},
        {"240 emoji sequences stay", repeat(family, 240), repeat(family, 240)},
        {"241 emoji sequences are cut", repeat(family, 241), repeat(family, 239) + "\u2026"},
        {"runs of spaces", repeat("ab  ", 60), repeat("ab ", 59) + "ab"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boundedGUIRationale(c.text), c.expected) << c.name;
    }
}

TEST(BackendHistoryEntryTest, DictionaryForm) {
    const BackendHistoryEntry entry{1700000000.5, "Editor", "BLOCKED", "Not\tneeded\nnow"};
    EXPECT_EQ(entry.asDict(), (platform::json::Value{
                                  {"timestamp", 1700000000.5}, {"app_name", "Editor"}, {"result", "BLOCKED"}, {"reasoning", "Not needed now"}}));
}

} // namespace
} // namespace quenlith::session
