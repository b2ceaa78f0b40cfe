#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "platform/codesign/info_plist.hpp"

namespace quenlith::platform::codesign {
namespace {

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
const std::string kTail = "</dict></plist>\n";

// A well-formed Info.plist of exactly `size` bytes: entries, then white space up to the size.
std::string plainOfSize(std::size_t size) {
    std::string text = kHead;
    for (int i = 0;; ++i) {
        const std::string entry = fmt::format("<key>Key{:06}</key><string>value {}</string>\n", i, i);
        if (text.size() + entry.size() + kTail.size() > size) {
            break;
        }
        text += entry;
    }
    text.append(size - text.size() - kTail.size(), '\n');
    return text + kTail;
}

// The bound holds at the byte: a list of the largest size is read whole, one a byte larger is refused
// before any reading with a sentence that names the bound, as is an empty one.
TEST(InfoPlistTest, ReadsUpToItsBoundAndRefusesBeyondItWithASentenceThatSaysSo) {
    const auto largest = plainOfSize(maximumInfoPlistBytes);
    ASSERT_EQ(largest.size(), maximumInfoPlistBytes);
    const auto read = parseInfoPlist(largest);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->at("Key000000"), "value 0");
    EXPECT_GT(read->size(), 4'000u);

    const struct {
        const char* name;
        std::string bytes;
        std::string error;
    } refused[] = {
        {"one byte over", plainOfSize(maximumInfoPlistBytes + 1),
         fmt::format("the Info.plist is larger than 256 KiB ({} bytes)", maximumInfoPlistBytes + 1)},
        {"1 MiB", plainOfSize(std::size_t{1} << 20),
         fmt::format("the Info.plist is larger than 256 KiB ({} bytes)", std::size_t{1} << 20)},
        {"empty", "", "the Info.plist is empty"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseInfoPlist(c.bytes);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Within its size, an Info.plist is bounded by what costs the XML reader most: values beyond any real
// list's count and more than a few comments are refused, with the reader's sentence.
TEST(InfoPlistTest, RefusesMoreValuesOrCommentsThanAnyRealOneHolds) {
    const auto many = [](const std::string& unit, int count) {
        std::string text = kHead + "<key>k</key><array>";
        for (int i = 0; i < count; ++i) {
            text += unit;
        }
        return text + "</array>" + kTail;
    };
    // The dictionary, its key and its array are values too.
    ASSERT_TRUE(parseInfoPlist(many("<true/>", 16384 - 3)).has_value());
    EXPECT_EQ(parseInfoPlist(many("<true/>", 16384 - 2)).error(),
              "the Info.plist cannot be read: the XML property list is refused: it holds more than 16384 values");
    // The XML declaration is one of them.
    ASSERT_TRUE(parseInfoPlist(many("<!---->", 255)).has_value());
    EXPECT_EQ(parseInfoPlist(many("<!---->", 256)).error(),
              "the Info.plist cannot be read: the XML property list is refused: it holds more than 256 comments, "
              "processing instructions and CDATA sections");
}

} // namespace
} // namespace quenlith::platform::codesign
