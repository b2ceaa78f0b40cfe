#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/dotted_version.hpp"
#include "platform/text/relative_path.hpp"
#include "platform/text/uuid_text.hpp"
#include "platform/text/visible_ascii.hpp"

namespace quenlith::platform::text {
namespace {

using namespace std::string_literals;

// The cases mark where the package reader's copy (no encoding check) and the signature's copy differed:
// the one check refuses what either refused.
TEST(TextFormsTest, SafeRelativePaths) {
    const struct {
        const char* name;
        std::string path;
        bool safe;
    } cases[] = {
        {"one component", "preinstall", true},
        {"nested", "Contents/MacOS/Quenlith", true},
        {"dots inside names", "a..b/.hidden/c.", true},
        {"UTF-8 name", "R\xC3\xA9sum\xC3\xA9/file", true},
        {"exactly the longest", std::string(kMaximumRelativePathBytes, 'a'), true},
        {"empty", "", false},
        {"absolute", "/etc/passwd", false},
        {"trailing slash", "Contents/", false},
        {"empty component", "Contents//MacOS", false},
        {"dot component", "./preinstall", false},
        {"dot-dot component", "Contents/../../etc", false},
        {"dot-dot alone", "..", false},
        {"one byte too long", std::string(kMaximumRelativePathBytes + 1, 'a'), false},
        {"NUL inside (a package's name would stop there)", "pre\0install"s, false},
        {"not UTF-8 (a package reader let it through)", "bad\xFFname", false},
        {"overlong slash (a package reader let it through)", "a\xC0\xAF..\xC0\xAF" "b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeRelativePath(c.path), c.safe) << c.name;
    }
}

// The engine's copy took either case; the agent that sends those ids writes lowercase only, so the
// canonical rule holds there. The storage cleanups keep either case: other programs name those files.
TEST(TextFormsTest, UUIDTexts) {
    const struct {
        const char* name;
        std::string text;
        bool lowercase;
        bool eitherCase;
    } cases[] = {
        {"canonical", "0f8fad5b-d9cb-469f-a165-70867728950e", true, true},
        {"all zeros", "00000000-0000-0000-0000-000000000000", true, true},
        {"upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E", false, true},
        {"mixed case", "0f8fad5b-D9CB-469f-a165-70867728950e", false, true},
        {"one short", "0f8fad5b-d9cb-469f-a165-70867728950", false, false},
        {"one long", "0f8fad5b-d9cb-469f-a165-70867728950e0", false, false},
        {"hyphen moved", "0f8fad5bd-9cb-469f-a165-70867728950e", false, false},
        {"no hyphens, padded", "0f8fad5bd9cb469fa16570867728950e0000", false, false},
        {"a letter past f", "0f8fad5b-d9cb-469f-a165-70867728950g", false, false},
        {"braced", "{f8fad5b-d9cb-469f-a165-70867728950}", false, false},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUUIDText(c.text), c.lowercase) << c.name;
        EXPECT_EQ(isUUIDText(c.text, UUIDLetters::eitherCase), c.eitherCase) << c.name;
    }
}

// The two copies agreed on each piece; only the number of pieces is the caller's (the system version
// takes at most three, an extension version any number).
TEST(TextFormsTest, DottedVersions) {
    using Pieces = std::optional<std::vector<std::int64_t>>;
    const struct {
        const char* name;
        std::string text;
        Pieces any;
        Pieces upToThree;
    } cases[] = {
        {"one piece", "2", Pieces{{2}}, Pieces{{2}}},
        {"three pieces", "1.38.0", Pieces{{1, 38, 0}}, Pieces{{1, 38, 0}}},
        {"four pieces", "1.2.3.4", Pieces{{1, 2, 3, 4}}, std::nullopt},
        {"leading zero", "1.05", Pieces{{1, 5}}, Pieces{{1, 5}}},
        {"largest piece", "9223372036854775807", Pieces{{INT64_MAX}}, Pieces{{INT64_MAX}}},
        {"piece too large", "9223372036854775808", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"empty piece", "1..2", std::nullopt, std::nullopt},
        {"trailing dot", "1.38.", std::nullopt, std::nullopt},
        {"leading dot", ".1", std::nullopt, std::nullopt},
        {"suffix", "1.38-beta", std::nullopt, std::nullopt},
        {"sign", "+1.38", std::nullopt, std::nullopt},
        {"leading space", " 1.38", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDottedVersion(c.text), c.any) << c.name;
        EXPECT_EQ(parseDottedVersion(c.text, 3), c.upToThree) << c.name;
    }
}

// Signing identifiers and package versions: what either took before they shared the check.
TEST(TextFormsTest, VisibleASCIIWords) {
    const struct {
        const char* name;
        std::string text;
        bool word;
    } cases[] = {
        {"identifier", "com.quenlith.policyd", true},
        {"version with symbols", "1.2.3-beta+7~!", true},
        {"the longest", std::string(kMaximumVisibleASCIIWordBytes, '~'), true},
        {"empty", "", false},
        {"one byte too long", std::string(kMaximumVisibleASCIIWordBytes + 1, 'a'), false},
        {"space", "com.quenlith app", false},
        {"tab", "1.0\t", false},
        {"NUL", "a\0b"s, false},
        {"DEL", "a\x7f", false},
        {"UTF-8", "R\xC3\xA9sum\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isVisibleASCIIWord(c.text), c.word) << c.name;
    }
}

} // namespace
} // namespace quenlith::platform::text
