#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/json/canonical_writer.hpp"
#include "platform/json/integers.hpp"
#include "platform/json/object_keys.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/utf8.hpp"
#include "support/hostile_json.hpp"

namespace json = quenlith::platform::json;
using json::KeyOrder;
using json::Value;

namespace {
std::string canonical(const Value& v, KeyOrder order = KeyOrder::bytewise) {
    auto out = json::writeCanonical(v, order);
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
}
} // namespace

TEST(CanonicalWriter, EscapesOnlyWhatItMust) {
    const Value v = {{"b", 1}, {"a", "x/y \"q\" \\ \b\f\n\r\t\x01\x1f\x7f é"}};
    EXPECT_EQ(canonical(v), "{\"a\":\"x/y \\\"q\\\" \\\\ \\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\",\"b\":1}");
}

// Strings are scanned eight bytes at a time: every byte value, at every place around those words and
// in keys as in values, is escaped exactly as the value type's own dump escapes it (the same rules:
// only the quote, the backslash and bytes below 0x20, \u00xx in lowercase), and a byte that breaks
// UTF-8 is refused wherever it stands.
TEST(CanonicalWriter, EscapesEveryByteWhereverItStands) {
    for (std::size_t at = 0; at < 20; ++at) {
        for (int c = 0; c < 0x80; ++c) {
            std::string text(24, 'a');
            text[at] = static_cast<char>(c);
            const Value v = {{text, text}};
            EXPECT_EQ(canonical(v), v.dump()) << "byte " << c << " at " << at;
        }
        for (const std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\x80"}) {
            std::string text(24, 'a');
            text.replace(at, 1, bad);
            EXPECT_FALSE(json::writeCanonical(Value::array({text})).has_value()) << "at " << at;
            EXPECT_FALSE(json::writeCanonical(Value::object({{text, 1}})).has_value()) << "key, at " << at;
            std::string out = "kept";
            EXPECT_FALSE(json::appendCanonicalString(out, text));
            EXPECT_EQ(out, "kept");
        }
        std::string text(24, 'a');
        text.replace(at, 1, "\xc3\xa9\\\xe2\x80\x94\n");
        EXPECT_EQ(canonical(Value::array({text})), Value::array({text}).dump()) << "at " << at;
    }
}

TEST(CanonicalWriter, NumbersKeepTheirKind) {
    EXPECT_EQ(canonical(Value::parse(R"([-9223372036854775808,18446744073709551615,0,1.0,0.5,1e300,-0.0,1.5e-7])")),
              "[-9223372036854775808,18446744073709551615,0,1.0,0.5,1e+300,-0.0,1.5e-07]");
    // Writing is idempotent through a parse.
    const std::string once = canonical(Value::parse("[0.1,2.5e10,123456789.125]"));
    EXPECT_EQ(canonical(Value::parse(once)), once);
}

TEST(CanonicalWriter, KeyOrders) {
    const Value v = Value::parse(R"({"a10":1,"a9":2,"B":3,"a":4,"resulting":5,"result":6,"_x":7})");
    EXPECT_EQ(canonical(v, KeyOrder::bytewise), R"({"B":3,"_x":7,"a":4,"a10":1,"a9":2,"result":6,"resulting":5})");
    EXPECT_EQ(canonical(v, KeyOrder::localizedStandard),
              R"({"_x":7,"a":4,"a9":2,"a10":1,"B":3,"result":6,"resulting":5})");
}

TEST(CanonicalWriter, RefusesWhatCannotBeWritten) {
    EXPECT_FALSE(json::writeCanonical(Value(std::numeric_limits<double>::infinity())).has_value());
    EXPECT_FALSE(json::writeCanonical(Value(std::string("\xff"))).has_value());
    EXPECT_FALSE(json::writeCanonical(Value::binary({1, 2})).has_value());
}

TEST(Parse, ContainerOnlyWhenAsked) {
    EXPECT_TRUE(json::parse("\"x\"").has_value());
    EXPECT_FALSE(json::parseContainer("\"x\"").has_value());
    EXPECT_FALSE(json::parseContainer("null").has_value());
    EXPECT_TRUE(json::parseContainer("[]").has_value());
    EXPECT_FALSE(json::parseContainer("{").has_value());
    const auto big = json::parseContainer("[18446744073709551615,-9223372036854775808,1.0]");
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE((*big)[0].is_number_unsigned());
    EXPECT_TRUE((*big)[1].is_number_integer());
    EXPECT_TRUE((*big)[2].is_number_float());
}

// Nesting beyond the bound is refused as unreadable, whatever its shape and however deep (the reader
// stops at the bound, so a million levels cost no more than 65); at the bound a value reads and writes.
TEST(Parse, RefusesNestingDeeperThanTheBound) {
    for (const auto& c : quenlith::testing::hostileNesting()) {
        SCOPED_TRACE(c.name);
        const auto parsed = json::parse(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, "JSON nesting deeper than 64");
        EXPECT_FALSE(json::parseContainer(c.text).has_value());
    }
    const std::size_t deepest = json::maximumDepth + 1; // containers; the innermost sits at the bound
    const auto atBound = json::parse(quenlith::testing::nestedArrays(deepest));
    ASSERT_TRUE(atBound.has_value());
    EXPECT_EQ(canonical(*atBound), quenlith::testing::nestedArrays(deepest));
    EXPECT_EQ(atBound->dump(), quenlith::testing::nestedArrays(deepest));
    EXPECT_FALSE(json::parse(quenlith::testing::nestedArrays(deepest + 1)).has_value());
    // A scalar inside as many containers sits one level too deep.
    EXPECT_FALSE(json::parse(std::string(deepest, '[') + "1" + std::string(deepest, ']')).has_value());
    EXPECT_TRUE(json::parse(quenlith::testing::nestedObjects(json::maximumDepth)).has_value());
    EXPECT_FALSE(json::parse(quenlith::testing::nestedObjects(json::maximumDepth + 1)).has_value());
    // Ordinary faults keep the reader's own words.
    EXPECT_NE(json::parse("[1,").error().message.find("parse error"), std::string::npos);
}

TEST(ExactInteger, FitsOrNothing) {
    EXPECT_EQ(json::exactInteger<std::uint32_t>(Value(4294967295u)), 4294967295u);
    EXPECT_EQ(json::exactInteger<std::uint32_t>(Value(4294967296u)), std::nullopt);
    EXPECT_EQ(json::exactInteger<std::uint32_t>(Value(-1)), std::nullopt);
    EXPECT_EQ(json::exactInteger<std::int64_t>(Value(9223372036854775808u)), std::nullopt);
    EXPECT_EQ(json::exactInteger<std::uint64_t>(Value(18446744073709551615u)), 18446744073709551615u);
    EXPECT_EQ(json::exactInteger<std::int64_t>(Value(1.0)), 1);
    EXPECT_EQ(json::exactInteger<std::int64_t>(Value(1.5)), std::nullopt);
    EXPECT_EQ(json::exactInteger<std::int64_t>(Value(9223372036854775808.0)), std::nullopt);
    EXPECT_EQ(json::exactInteger<std::int64_t>(Value(true)), std::nullopt);
    EXPECT_EQ(json::exactInteger<std::int64_t>(Value("1")), std::nullopt);
}

TEST(ObjectKeys, ExactlyTheListedKeys) {
    const Value object = {{"a", 1}, {"b", nullptr}};
    EXPECT_TRUE(json::hasExactKeys(object, {"b", "a"}));
    EXPECT_FALSE(json::hasExactKeys(object, {"a"}));
    EXPECT_FALSE(json::hasExactKeys(object, {"a", "c"}));
    EXPECT_FALSE(json::hasExactKeys(object, {"a", "b", "c"}));
    EXPECT_TRUE(json::hasExactKeys(Value::object(), {}));
    EXPECT_FALSE(json::hasExactKeys(Value::array(), {}));
}

TEST(UTF8, StrictValidation) {
    EXPECT_TRUE(json::isValidUTF8("plain é 日本 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(json::isValidUTF8("\xC0\xAF"));         // overlong "/"
    EXPECT_FALSE(json::isValidUTF8("\xED\xA0\x80"));     // encoded surrogate
    EXPECT_FALSE(json::isValidUTF8("\xF4\x90\x80\x80")); // above U+10FFFF
    EXPECT_FALSE(json::isValidUTF8("\xE2\x82"));         // truncated
    EXPECT_EQ(json::validUTF8PrefixLength("ab\xFF"), 2u);
    // Runs of ASCII are checked eight bytes at a time: a fault at every place around those words is
    // still found where it is.
    for (std::size_t at = 0; at < 20; ++at) {
        std::string text(24, 'a');
        text[at] = '\xFF';
        EXPECT_EQ(json::validUTF8PrefixLength(text), at) << at;
        text.replace(at, 1, "\xE2\x82");
        text.resize(at + 2);
        EXPECT_EQ(json::validUTF8PrefixLength(text), at) << "truncated at " << at;
        text += "\xAC";
        EXPECT_TRUE(json::isValidUTF8(text)) << at;
    }
}
