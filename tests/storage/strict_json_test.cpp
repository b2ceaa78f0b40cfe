/*
 * Pins down the strict JSON reader and the canonical writer: which texts are accepted, the exact
 * message and byte offset of a refusal, how numbers keep their kind, and the one text form a value
 * is written in. Table tests pass each document through parseError() and compare messages, while
 * the writer tests go through canonicalText() or feed parsed values back through canonicalData().
 * The round trips join both halves, since whatever the writer produces must parse to the same
 * value. The final test runs the reader over the JSONTestSuite files when they are present.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/quenlith_strict_json.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"
#include "support/canonical_text.hpp"

using quenlith::storage::JSONValue;
using quenlith::storage::QuenlithStrictJSON;
using quenlith::storage::QuenlithUpdateSecurityError;

namespace {

using quenlith::testing::canonicalText;

// Puts depth arrays around inner, so nested(2, "1") gives [[1]]. An empty inner leaves the
// innermost array empty, which matters when counting depth.
std::string nested(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Turns either outcome into text. An unexpectedly accepted document then shows up as a plain
// mismatch against the expected message.
std::string parseError(std::string_view document) {
    auto result = QuenlithStrictJSON::parse(document);
    return result ? std::string("<accepted>") : result.error().message;
}


using quenlith::testing::readText;

} // namespace

// The messages show the order of checks: size first, then UTF-8, then grammar, and only then
// decoding. So "[1," followed by a bad byte reports UTF-8 rather than truncation, and "[-1e400,
// x]" reports the stray x rather than the number that is too large.
TEST(StrictJSONReader, ReportsTheFirstFaultWithItsByteOffset) {
    struct Case {
        std::string document;
        std::string message;
    };
    // Offsets count bytes from zero. In "[1,]" the bracket at byte 3 is where a value was
    // expected. A bad literal is reported at its first byte, while a duplicate key or an
    // undecodable string is reported just past its closing quote: in {"a":1,"a":2} the second key
    // ends at byte 9, so the offset is 10. Size, UTF-8 and decoding errors carry no offset.
    const std::vector<Case> cases = {
        {"", "JSON size is outside the accepted bounds"},
        {std::string(QuenlithStrictJSON::maximumBytes + 1, ' '), "JSON size is outside the accepted bounds"},
        {"\"\xC0\xAF\"", "JSON is not valid UTF-8"},
        {"[\"\xED\xA0\x80\"]", "JSON is not valid UTF-8"},
        {"[\"\xF4\x90\x80\x80\"]", "JSON is not valid UTF-8"},
        {"[1,\xFF", "JSON is not valid UTF-8"},
        {"\xEF\xBB\xBF{}", "unexpected JSON token at byte 0"},
        {"  ", "JSON nesting or truncation at byte 2"},
        {"[", "JSON nesting or truncation at byte 1"},
        {"{\"a\":", "JSON nesting or truncation at byte 5"},
        {nested(65, "1"), "JSON nesting or truncation at byte 65"},
        {"1 2", "trailing JSON bytes at byte 2"},
        {"{} x", "trailing JSON bytes at byte 3"},
        {"truex", "trailing JSON bytes at byte 4"},
        {"[truex]", "missing array comma at byte 5"},
        {"tru", "invalid JSON literal at byte 0"},
        {"[nul]", "invalid JSON literal at byte 1"},
        {"[fals", "invalid JSON literal at byte 1"},
        {"01", "leading zero in JSON number at byte 1"},
        {"-", "truncated JSON number at byte 1"},
        {"-a", "invalid JSON number at byte 1"},
        {"[-]", "invalid JSON number at byte 2"},
        {"1.", "invalid JSON fraction at byte 2"},
        {"1.e5", "invalid JSON fraction at byte 2"},
        {"1e", "invalid JSON exponent at byte 2"},
        {"1e+", "invalid JSON exponent at byte 3"},
        {"[1E-x]", "invalid JSON exponent at byte 4"},
        {"[1,]", "unexpected JSON token at byte 3"},
        {"[1 2]", "missing array comma at byte 3"},
        {"[1", "missing array comma at byte 2"},
        {"{\"a\":1,}", "object key is not a string at byte 7"},
        {"{1:2}", "object key is not a string at byte 1"},
        {"{", "object key is not a string at byte 1"},
        {"{\"a\" 1}", "missing object colon at byte 5"},
        {"{\"a\":1 \"b\":2}", "missing object comma at byte 7"},
        {"{\"a\":1", "missing object comma at byte 6"},
        {"{\"a\":1,\"a\":2}", "duplicate JSON object key: a at byte 10"},
        {"{\"a\":1,\"\\u0061\":2}", "duplicate JSON object key: a at byte 15"},
        {"[\"a\tb\"]", "control byte in JSON string at byte 3"},
        {"\"abc", "unterminated JSON string at byte 4"},
        {"\"abc\\", "truncated JSON escape at byte 5"},
        {"\"\\x\"", "invalid JSON escape at byte 2"},
        {"\"\\u12\"", "truncated Unicode escape at byte 3"},
        {"\"\\u12G4\"", "invalid Unicode escape at byte 3"},
        {"[\"\\uD800\"]", "invalid JSON string at byte 9"},
        {"\"\\uDC00\\uD800\"", "invalid JSON string at byte 14"},
        {"\"\\uD800x\"", "invalid JSON string at byte 9"},
        // A string that does not decode fails at its closing quote, after every scanning fault inside it.
        {"[\"\\uD800\" 1]", "invalid JSON string at byte 9"},
        {"\"\\uD800\x01\"", "control byte in JSON string at byte 7"},
        {"[1e400]", "JSON could not be decoded"},
        {"[-1e400, x]", "unexpected JSON token at byte 9"},
    };
    for (const auto& c : cases) {
        // Prints at most 80 bytes, because one of the documents is longer than the reader's size
        // limit.
        EXPECT_EQ(parseError(c.document), c.message) << "document: " << c.document.substr(0, 80);
    }
}

TEST(StrictJSONReader, AcceptsWhatTheGrammarAllows) {
    // The reader takes a bare number, string or null as a whole document, unlike the writer, which
    // refuses them at the top level.
    EXPECT_EQ(*QuenlithStrictJSON::parse("1"), JSONValue(1));
    EXPECT_EQ(*QuenlithStrictJSON::parse("\"x\""), JSONValue("x"));
    EXPECT_EQ(*QuenlithStrictJSON::parse(" \t\r\nnull \n"), JSONValue(nullptr));
    // A value may have at most 64 arrays around it. With 64 arrays the 1 just fits, and 65 empty
    // arrays fit because the innermost has 64 around it. The 66th array would have 65 around it
    // and is refused.
    EXPECT_TRUE(QuenlithStrictJSON::parse(nested(64, "1")).has_value());
    EXPECT_TRUE(QuenlithStrictJSON::parse(nested(65, "")).has_value());
    EXPECT_FALSE(QuenlithStrictJSON::parse(nested(66, "")).has_value());

    // A document of exactly the limit is scanned.
    std::string big = "[" + std::string(QuenlithStrictJSON::maximumBytes - 2, ' ') + "]";
    EXPECT_TRUE(QuenlithStrictJSON::parse(big).has_value());

    auto strings = QuenlithStrictJSON::parse(R"(["\t","\u00e9","\ud834\udd1e","\/","a\u0000b","\u00C9"])");
    ASSERT_TRUE(strings.has_value());
    EXPECT_EQ((*strings)[0], "\t");
    EXPECT_EQ((*strings)[1], "\xC3\xA9");
    EXPECT_EQ((*strings)[2], "\xF0\x9D\x84\x9E");
    EXPECT_EQ((*strings)[3], "/");
    // The explicit length of 3 is needed because a plain C string would end at the embedded zero
    // byte.
    EXPECT_EQ((*strings)[4], std::string("a\0b", 3));
    EXPECT_EQ((*strings)[5], "\xC3\x89");
}

// The spelling decides the kind: a number with a fraction or exponent is floating even when its
// value is whole, as with 1E+9 and 3.0. strictInteger() then accepts only true integers within
// int64 and converts nothing.
TEST(StrictJSONReader, KeepsIntegersFloatsAndBooleansApart) {
    auto v = QuenlithStrictJSON::parse(
        "[-0,0.5e-3,1E+9,9223372036854775807,-9223372036854775808,9223372036854775808,3.0,true,1e-400]");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE((*v)[0].is_number_integer());
    // Negative zero without a fraction is read as an integer, so its sign is lost.
    EXPECT_EQ((*v)[0].get<std::int64_t>(), 0);
    EXPECT_TRUE((*v)[1].is_number_float());
    EXPECT_DOUBLE_EQ((*v)[1].get<double>(), 0.0005);
    EXPECT_TRUE((*v)[2].is_number_float());
    // Both ends of the int64 range must survive exactly; going through a double would round the
    // upper one to 9223372036854775808.
    EXPECT_EQ(quenlith::storage::strictInteger((*v)[3]), INT64_MAX);
    EXPECT_EQ(quenlith::storage::strictInteger((*v)[4]), INT64_MIN);
    EXPECT_TRUE((*v)[5].is_number_float()); // beyond int64: a floating value
    EXPECT_EQ(quenlith::storage::strictInteger((*v)[5]), std::nullopt);
    EXPECT_EQ(quenlith::storage::strictInteger((*v)[6]), std::nullopt);
    EXPECT_EQ(quenlith::storage::strictInteger((*v)[7]), std::nullopt);
    // A number too small for a double becomes zero and is accepted, while one too large, such as
    // 1e400, is refused.
    EXPECT_EQ((*v)[8].get<double>(), 0.0);
    // This value is built directly as unsigned, since the parser yields a floating value for
    // numbers that large. It must still be refused, not wrapped to -1.
    EXPECT_EQ(quenlith::storage::strictInteger(JSONValue(std::uint64_t{18446744073709551615ULL})), std::nullopt);
}

TEST(StrictJSONReader, RefusesKeysEqualUnderCanonicalEquivalence) {
    struct Case {
        std::string document;
        std::string message;
    };
    const std::string precomposed = "\xC3\xA9";  // é
    const std::string decomposed = "e\xCC\x81"; // e + combining acute
    const std::vector<Case> cases = {
        {"{\"" + precomposed + "\":1,\"" + decomposed + "\":2}",
         "duplicate JSON object key: " + decomposed + " at byte 13"},
        {"{\"" + decomposed + "\":1,\"\\u00e9\":2}", "duplicate JSON object key: " + precomposed + " at byte 17"},
        // U+037E GREEK QUESTION MARK is canonically the ASCII semicolon, in either order.
        {"{\";\":1,\"\xCD\xBE\":2}", "duplicate JSON object key: \xCD\xBE at byte 11"},
        {"{\"\xCD\xBE\":1,\";\":2}", "duplicate JSON object key: ; at byte 11"},
        // The Kelvin sign is canonically K.
        {"{\"K\":1,\"\\u212a\":2}", "duplicate JSON object key: \xE2\x84\xAA at byte 15"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseError(c.document), c.message) << c.document;
    }
    // Keys that differ only by letter case, or are merely compatible (not canonical) forms, are distinct.
    EXPECT_TRUE(QuenlithStrictJSON::parse("{\"a\":1,\"A\":2}").has_value());
    EXPECT_TRUE(QuenlithStrictJSON::parse("{\"\xEF\xAC\x81\":1,\"fi\":2}").has_value()); // U+FB01 ligature
    // The same key in two different objects is fine.
    EXPECT_TRUE(QuenlithStrictJSON::parse("[{\"" + precomposed + "\":1},{\"" + decomposed + "\":2}]").has_value());
}

TEST(StrictJSONWriter, WritesTheCanonicalForm) {
    // canonicalText() returns the error's message in angle brackets, so a refusal can be compared
    // like any other text. Only an object or array may be the top level value.
    EXPECT_EQ(canonicalText(JSONValue("x")), "<JSON value is not serializable>");
    EXPECT_EQ(canonicalText(JSONValue(1)), "<JSON value is not serializable>");
    EXPECT_EQ(canonicalText(JSONValue::parse(R"({"b":1,"a":"x/y"})")), R"({"a":"x/y","b":1})");
    // Keys are not sorted by bytes, which would give B, a, a10, a9. Letter case does not separate
    // a from B, and runs of digits compare as numbers, so a9 comes before a10.
    EXPECT_EQ(canonicalText(JSONValue::parse(R"({"a10":1,"a9":2,"B":3,"a":4})")), R"({"a":4,"a9":2,"a10":1,"B":3})");
    EXPECT_EQ(canonicalText(JSONValue::array({"\"\\\b\f\n\r\t\x01\x1f\x7f\xC3\xA9"})),
              "[\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"]");
    // JSON has no spelling for infinity, so the writer refuses the value instead of replacing it.
    EXPECT_EQ(canonicalText(JSONValue::array({std::numeric_limits<double>::infinity()})),
              "<JSON value is not serializable>");
    EXPECT_EQ(canonicalText(JSONValue::array({std::string("\xFF")})), "<JSON value is not serializable>");
    // isCanonical() asks whether the text is byte for byte what the writer would produce. Unsorted
    // keys, a space after a colon or a final newline are each enough to fail.
    EXPECT_TRUE(QuenlithStrictJSON::isCanonical(R"({"a":[1,2.5,true,null],"b":{}})"));
    EXPECT_FALSE(QuenlithStrictJSON::isCanonical(R"({"b":1,"a":2})"));
    EXPECT_FALSE(QuenlithStrictJSON::isCanonical(R"({"a": 1})"));
    EXPECT_FALSE(QuenlithStrictJSON::isCanonical("{\"a\":1}\n"));
}

// Collects values that are easily lost in a round trip: the smallest and largest doubles, a
// decimal that needs 17 digits, negative zero, integers at and beyond the int64 limits, and a key
// holding a zero byte.
TEST(StrictJSONWriter, ParseWriteParseIsStable) {
    const std::vector<std::string> documents = {
        R"({"z":[0.1,2.5e10,123456789.125,-0.0,1e300,5e-324,1.7976931348623157e308,100.0,1E2]})",
        R"([0.30000000000000004,1e21,1e-7,123e-2,-9223372036854775808,9223372036854775807])",
        R"({"é":"\u00e9","a\u0000":"\ud834\udd1e","k":{"a10":1,"a9":2,"B":[{}],"_":[]}})",
        R"([9223372036854775808,18446744073709551616,-0,1.5,2])",
    };
    for (const auto& document : documents) {
        auto first = QuenlithStrictJSON::parse(document);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(first.has_value()) << document << ": " << first.error().message;
        auto once = QuenlithStrictJSON::canonicalData(*first);
        ASSERT_TRUE(once.has_value()) << document;
        auto second = QuenlithStrictJSON::parse(*once);
        ASSERT_TRUE(second.has_value()) << *once;
        // Checks the value after one round trip; the comparison of twice with once then checks
        // that writing it again gives the same bytes.
        EXPECT_EQ(*second, *first) << *once;
        auto twice = QuenlithStrictJSON::canonicalData(*second);
        ASSERT_TRUE(twice.has_value());
        EXPECT_EQ(*twice, *once);
        // Every double keeps its exact value and stays floating.
        EXPECT_TRUE(QuenlithStrictJSON::isCanonical(*once)) << *once;
    }
    auto doubles = QuenlithStrictJSON::parse("[0.1,1e21,100.0]");
    // Fixes the floating forms literally. 100.0 must keep its fraction, because 100 would read
    // back as an integer, and 1e21 gains a plus sign.
    EXPECT_EQ(*QuenlithStrictJSON::canonicalData(*doubles), "[0.1,1e+21,100.0]");
}

// JSONTestSuite: every n_ file refused, every y_ file accepted except where a rule of the reader
// refuses it, and the i_ files decided as the reader's rules say.
TEST(StrictJSONReader, JSONTestSuite) {
    const auto folder = quenlith::testing::sharedTestData("json-test-suite/test_parsing");
    if (!folder) {
        // Missing test data skips the test with a message, so its absence is visible but does not
        // fail the run.
        GTEST_SKIP() << "shared test data json-test-suite/test_parsing is absent; JSONTestSuite not run";
    }
    // y_ files that a rule refuses, with that rule's message.
    const std::map<std::string, std::string> refusedValid = {
        {"y_object_duplicated_key.json", "duplicate JSON object key: a at byte 12"},
        {"y_object_duplicated_key_and_value.json", "duplicate JSON object key: a at byte 12"},
    };
    // i_ files: the message when refused, "" when accepted.
    const std::map<std::string, std::string> implementationDefined = {
        {"i_number_double_huge_neg_exp.json", ""},
        {"i_number_huge_exp.json", "JSON could not be decoded"},
        {"i_number_neg_int_huge_exp.json", "JSON could not be decoded"},
        {"i_number_pos_double_huge_exp.json", "JSON could not be decoded"},
        {"i_number_real_neg_overflow.json", "JSON could not be decoded"},
        {"i_number_real_pos_overflow.json", "JSON could not be decoded"},
        {"i_number_real_underflow.json", ""},
        {"i_number_too_big_neg_int.json", ""},
        {"i_number_too_big_pos_int.json", ""},
        {"i_number_very_big_negative_int.json", ""},
        {"i_object_key_lone_2nd_surrogate.json", "invalid JSON string at byte 9"},
        {"i_string_1st_surrogate_but_2nd_missing.json", "invalid JSON string at byte 9"},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", "invalid JSON string at byte 15"},
        {"i_string_UTF-16LE_with_BOM.json", "JSON is not valid UTF-8"},
        {"i_string_UTF-8_invalid_sequence.json", "JSON is not valid UTF-8"},
        {"i_string_UTF8_surrogate_U+D800.json", "JSON is not valid UTF-8"},
        {"i_string_incomplete_surrogate_and_escape_valid.json", "invalid JSON string at byte 11"},
        {"i_string_incomplete_surrogate_pair.json", "invalid JSON string at byte 10"},
        {"i_string_incomplete_surrogates_escape_valid.json", "invalid JSON string at byte 17"},
        {"i_string_invalid_lonely_surrogate.json", "invalid JSON string at byte 9"},
        {"i_string_invalid_surrogate.json", "invalid JSON string at byte 12"},
        {"i_string_invalid_utf-8.json", "JSON is not valid UTF-8"},
        {"i_string_inverted_surrogates_U+1D11E.json", "invalid JSON string at byte 15"},
        {"i_string_iso_latin_1.json", "JSON is not valid UTF-8"},
        {"i_string_lone_second_surrogate.json", "invalid JSON string at byte 9"},
        {"i_string_lone_utf8_continuation_byte.json", "JSON is not valid UTF-8"},
        {"i_string_not_in_unicode_range.json", "JSON is not valid UTF-8"},
        {"i_string_overlong_sequence_2_bytes.json", "JSON is not valid UTF-8"},
        {"i_string_overlong_sequence_6_bytes.json", "JSON is not valid UTF-8"},
        {"i_string_overlong_sequence_6_bytes_null.json", "JSON is not valid UTF-8"},
        {"i_string_truncated-utf-8.json", "JSON is not valid UTF-8"},
        {"i_string_utf16BE_no_BOM.json", "JSON is not valid UTF-8"},
        {"i_string_utf16LE_no_BOM.json", "JSON is not valid UTF-8"},
        {"i_structure_500_nested_arrays.json", "JSON nesting or truncation at byte 65"},
        {"i_structure_UTF-8_BOM_empty_object.json", "unexpected JSON token at byte 0"},
    };
    // Counts the files examined. With an empty or incomplete folder the loop would check little or
    // nothing and still pass, so the test demands more than 300 at the end.
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".json")) {
            continue;
        }
        ++seen;
        const std::string document = readText(entry.path());
        const auto result = QuenlithStrictJSON::parse(document);
        // Only the refusal itself is required here; which message an n_ file gives is left open.
        if (name.starts_with("n_")) {
            EXPECT_FALSE(result.has_value()) << name << " was accepted";
        } else if (name.starts_with("y_")) {
            // A y_ file listed as an exception must fail with exactly the stated message, so being
            // refused for some other reason does not pass.
            if (auto it = refusedValid.find(name); it != refusedValid.end()) {
                EXPECT_EQ(parseError(document), it->second) << name;
            } else {
                EXPECT_TRUE(result.has_value()) << name << ": " << result.error().message;
                // The writer takes only objects and arrays at the top level, so accepted files
                // holding a bare value are left out of the round trip.
                if (result && (result->is_object() || result->is_array())) {
                    // Whatever is accepted can be written canonically and reads back the same.
                    auto bytes = QuenlithStrictJSON::canonicalData(*result);
                    ASSERT_TRUE(bytes.has_value()) << name;
                    EXPECT_EQ(*QuenlithStrictJSON::parse(*bytes), *result) << name;
                }
            }
        } else if (name.starts_with("i_")) {
            auto it = implementationDefined.find(name);
            // Stops the test at an i_ file that has no entry in the table, and so also keeps the
            // next line from dereferencing end().
            ASSERT_NE(it, implementationDefined.end()) << "no decision for " << name;
            // Acceptance is turned into an empty string to match the table, so one comparison
            // covers both accepted and refused files.
            EXPECT_EQ(result ? std::string() : result.error().message, it->second) << name;
        }
    }
    EXPECT_GT(seen, 300);
}
