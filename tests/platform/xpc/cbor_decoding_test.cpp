// The CBOR a peer may send, at the edges of what the archive's reader accepts: the indefinite forms,
// lengths that run past the input or declare far more than it holds, break bytes out of place, heads
// longer than they need be, duplicate keys, and nesting at the bound and one past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/archive.hpp"
#include "platform/xpc/frame.hpp"

namespace x = quenlith::platform::xpc;
using x::ArchiveValue;

namespace {

// Bytes written as hexadecimal pairs, spaces between them ignored.
std::vector<std::uint8_t> hex(std::string_view text) {
    // Turns pairs of hexadecimal digits into bytes, so "61 c3" gives 0x61, 0xc3. Digits must be
    // lowercase and the two of a pair must stand together, since a space is skipped only where a
    // pair would begin.
    std::vector<std::uint8_t> out;
    // Digits sort below letters in ASCII, so one comparison tells them apart: '3' gives 3 and 'c'
    // gives 12, which makes "c3" 12 * 16 + 3 = 195.
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
        // Steps over the pair's second digit; the loop's own increment then moves to whatever
        // follows the pair.
        ++i;
    }
    return out;
}

// Builds a nest as bytes: `count` copies of `unit`, then `middle` once, then `count` copies of
// `closing`. With "9f", 2, "f6", "ff" the result is 9f 9f f6 ff ff. Definite heads such as 81 need
// no break byte, so their callers leave `closing` empty.
std::vector<std::uint8_t> repeated(std::string_view unit, std::size_t count, std::string_view middle,
                                   std::string_view closing = "") {
    std::vector<std::uint8_t> out;
    const auto opening = hex(unit);
    const auto inner = hex(middle);
    const auto close = hex(closing);
    for (std::size_t i = 0; i < count; ++i) {
        out.insert(out.end(), opening.begin(), opening.end());
    }
    out.insert(out.end(), inner.begin(), inner.end());
    for (std::size_t i = 0; i < count; ++i) {
        out.insert(out.end(), close.begin(), close.end());
    }
    return out;
}

// The value that the accepted nests must decode to. It is built from the inside out: depth 0 is
// null, and each round wraps the previous value in an array of one, so depth 2 is [[null]], which
// is what 81 81 f6 encodes.
ArchiveValue nestedArrays(std::size_t depth) {
    ArchiveValue value = nullptr;
    for (std::size_t i = 0; i < depth; ++i) {
        value = ArchiveValue::array({std::move(value)});
    }
    return value;
}

// Makes a value of the binary kind, so that a row expecting a byte string cannot be met by an
// array holding the same numbers.
ArchiveValue bytesValue(std::vector<std::uint8_t> content) { return ArchiveValue::binary(std::move(content)); }

// One row of the table. The name is shown when a check fails. An expected null is an `accepted`
// that holds a null value, which differs from an empty `accepted`.
struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::optional<ArchiveValue> accepted; // no value: refused
};

// Taken from the archive's own constant, so the rows at the bound and one past it move along when
// the bound changes.
constexpr std::size_t kDepth = x::kMaximumNestingDepth;

} // namespace

// Each row is decoded on its own and must either equal its expected value or be refused with the
// archive's error prefix. A change to the reader that alters what a peer may send shows up here as
// a named row.
TEST(CBORDecoding, TrickyInputsAreAcceptedOrRefusedAsTheArchiveReaderAlwaysHas) {
    // A head's high three bits give the kind and its low five the argument or the argument's size:
    // 82 is an array of two, 9b an array whose count fills eight bytes, 9f an array closed by ff.
    // Negative integers hold -1 - n, so 3b with n = 2^63-1 is -2^63, and one more is refused. The
    // halves of c3 a9 are no valid text alone, yet the joined chunks are accepted. In 7f 61 ff ff
    // the first ff is the chunk's content and only the second is a break. An empty array counts as
    // a level: 80 inside kDepth arrays is refused.
    const std::vector<Case> cases = {
        // Indefinite lengths.
        {"indefinite array", hex("9f 01 02 ff"), ArchiveValue::array({1, 2})},
        {"indefinite empty array", hex("9f ff"), ArchiveValue::array()},
        {"indefinite map", hex("bf 61 61 01 61 62 80 ff"), ArchiveValue{{"a", 1}, {"b", ArchiveValue::array()}}},
        {"indefinite empty map", hex("bf ff"), ArchiveValue::object()},
        {"indefinite text", hex("7f 61 61 62 62 63 ff"), ArchiveValue("abc")},
        {"indefinite text of no chunks", hex("7f ff"), ArchiveValue("")},
        {"indefinite text with an empty chunk", hex("7f 60 61 61 ff"), ArchiveValue("a")},
        {"indefinite byte string", hex("5f 41 01 42 02 03 ff"), bytesValue({1, 2, 3})},
        {"indefinite text inside an indefinite text", hex("7f 7f 61 61 ff 61 62 ff"), ArchiveValue("ab")},
        {"indefinite bytes inside indefinite bytes", hex("5f 5f 41 01 ff 41 02 ff"), bytesValue({1, 2})},
        {"indefinite text as a map key", hex("a1 7f 61 6b ff 01"), ArchiveValue{{"k", 1}}},
        {"character split across two chunks", hex("7f 61 c3 61 a9 ff"), ArchiveValue("\xc3\xa9")},
        {"array count 2^64-1 reads as indefinite", hex("9b ffffffffffffffff 01 ff"), ArchiveValue::array({1})},
        {"map count 2^64-1 reads as indefinite", hex("bb ffffffffffffffff 61 61 01 ff"), ArchiveValue{{"a", 1}}},
        {"unclosed indefinite array", hex("9f 01"), std::nullopt},
        {"unclosed indefinite map", hex("bf 61 61 01"), std::nullopt},
        {"unclosed indefinite text", hex("7f 61 61"), std::nullopt},
        {"unclosed indefinite text inside one", hex("7f 7f 61 61 ff"), std::nullopt},
        {"array count 2^64-1 unclosed", hex("9b ffffffffffffffff 01"), std::nullopt},
        {"integer chunk in an indefinite text", hex("7f 01 ff"), std::nullopt},
        {"byte chunk in an indefinite text", hex("7f 41 00 ff"), std::nullopt},
        {"text chunk in an indefinite byte string", hex("5f 61 61 ff"), std::nullopt},
        {"chunk of reserved length", hex("7f 7c ff"), std::nullopt},
        {"invalid UTF-8 in a chunk", hex("7f 61 ff ff"), std::nullopt},

        // The break byte out of place.
        {"break alone", hex("ff"), std::nullopt},
        {"break in a definite array", hex("82 01 ff"), std::nullopt},
        {"break in place of a definite map's key", hex("a1 ff"), std::nullopt},
        {"break in place of a map value", hex("bf 61 61 ff"), std::nullopt},
        {"break after a whole item", hex("f6 ff"), std::nullopt},

        // Heads with a longer argument than needed are read as their value.
        {"integer 5 in one extra byte", hex("18 05"), ArchiveValue(5)},
        {"integer 5 in eight bytes", hex("1b 0000000000000005"), ArchiveValue(5)},
        {"integer -1 in two bytes", hex("39 0000"), ArchiveValue(-1)},
        {"text length in one byte", hex("78 01 61"), ArchiveValue("a")},
        {"text length in eight bytes", hex("7b 0000000000000001 61"), ArchiveValue("a")},
        {"array count in two bytes", hex("99 0001 01"), ArchiveValue::array({1})},
        {"map count in four bytes", hex("ba 00000001 61 61 01"), ArchiveValue{{"a", 1}}},
        {"byte length in one byte", hex("58 02 01 02"), bytesValue({1, 2})},

        // Duplicate keys: the last one wins, whatever the earlier one held.
        {"duplicate key", hex("a2 61 61 01 61 61 02"), ArchiveValue{{"a", 2}}},
        {"duplicate key over a map", hex("a2 61 61 a1 61 62 01 61 61 02"), ArchiveValue{{"a", 2}}},
        {"duplicate key with a map", hex("bf 61 61 01 61 61 a1 61 62 f5 ff"), ArchiveValue{{"a", {{"b", true}}}}},

        // Lengths past the input and lengths far beyond it.
        {"text one byte short", hex("63 61 62"), std::nullopt},
        {"bytes one byte short", hex("43 01 02"), std::nullopt},
        {"array one item short", hex("83 01 02"), std::nullopt},
        {"map one value short", hex("a2 61 61 01 61 62"), std::nullopt},
        {"truncated integer head", hex("1a 00 01"), std::nullopt},
        {"truncated length head", hex("79 00"), std::nullopt},
        {"text of 2^32-1 bytes", hex("7a ffffffff 61"), std::nullopt},
        {"bytes of 2^63 bytes", hex("5b 8000000000000000 00"), std::nullopt},
        {"array of 2^32-1 items", hex("9a ffffffff 01"), std::nullopt},
        {"array of 2^62 items", hex("9b 4000000000000000 01"), std::nullopt},
        {"map of 2^64-2 entries", hex("bb fffffffffffffffe 61 61 01"), std::nullopt},

        // Nesting at the bound and one past it.
        {"deepest arrays", repeated("81", kDepth, "f6"), nestedArrays(kDepth)},
        {"arrays one deeper", repeated("81", kDepth + 1, "f6"), std::nullopt},
        {"deepest indefinite arrays", repeated("9f", kDepth, "f6", "ff"), nestedArrays(kDepth)},
        {"indefinite arrays one deeper", repeated("9f", kDepth + 1, "f6", "ff"), std::nullopt},
        {"maps one deeper", repeated("a1 61 61", kDepth + 1, "f6"), std::nullopt},
        {"empty array one deeper", repeated("81", kDepth, "80"), std::nullopt},

        // Kinds outside the archive's.
        {"empty input", {}, std::nullopt},
        {"reserved integer head", hex("1c"), std::nullopt},
        {"indefinite integer", hex("1f"), std::nullopt},
        {"reserved negative head", hex("3d"), std::nullopt},
        {"reserved byte length", hex("5c"), std::nullopt},
        {"reserved text length", hex("7e"), std::nullopt},
        {"reserved array count", hex("9c"), std::nullopt},
        {"reserved map count", hex("bd"), std::nullopt},
        {"tag 0", hex("c0 61 61"), std::nullopt},
        {"tag 24 on bytes", hex("d8 18 41 00"), std::nullopt},
        {"tag 6", hex("c6 00"), std::nullopt},
        {"tag head 0xdc", hex("dc 00"), std::nullopt},
        {"simple value 0", hex("e0"), std::nullopt},
        {"undefined", hex("f7"), std::nullopt},
        {"simple value in one byte", hex("f8 20"), std::nullopt},
        {"half float", hex("f9 3c00"), std::nullopt},
        {"single float", hex("fa 3f800000"), std::nullopt},
        {"double", hex("fb 3ff0000000000000"), std::nullopt},
        {"reserved simple head", hex("fc"), std::nullopt},
        {"integer 2^63", hex("1b 8000000000000000"), std::nullopt},
        {"integer -2^63-1", hex("3b 8000000000000000"), std::nullopt},
        {"integer -2^64", hex("3b ffffffffffffffff"), std::nullopt},
        {"integer 2^63-1", hex("1b 7fffffffffffffff"), ArchiveValue(std::numeric_limits<std::int64_t>::max())},
        {"integer -2^63", hex("3b 7fffffffffffffff"), ArchiveValue(std::numeric_limits<std::int64_t>::min())},
        {"byte string key", hex("a1 41 61 01"), std::nullopt},
        {"integer key", hex("a1 01 01"), std::nullopt},
        {"overlong UTF-8", hex("62 c0 af"), std::nullopt},
        {"encoded surrogate", hex("63 eda080"), std::nullopt},
        {"above U+10FFFF", hex("64 f4908080"), std::nullopt},
        {"invalid UTF-8 key", hex("a1 61 80 01"), std::nullopt},
        {"text with a NUL", hex("63 61 00 62"), ArchiveValue(std::string("a\0b", 3))},
        {"all kinds", hex("a6 61 61 f4 61 62 f5 61 63 f6 61 64 40 61 65 60 61 66 20"),
         ArchiveValue{{"a", false}, {"b", true}, {"c", nullptr}, {"d", bytesValue({})}, {"e", ""}, {"f", -1}}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to the failures reported below, which otherwise would show only the
        // loop's shared source lines.
        SCOPED_TRACE(c.name);
        const auto result = x::decodeCBOR(c.input);
        if (!c.accepted) {
            // The streamed text is evaluated only when the assertion fails, which is when a value
            // exists to dump. A failing ASSERT also leaves the whole test, so later rows are not
            // run, and the next line may read the error.
            ASSERT_FALSE(result.has_value()) << result->dump();
            // Syntax errors, truncation, excessive depth and kinds the archive lacks must all
            // carry the same prefix, whatever detail follows it.
            EXPECT_TRUE(result.error().message.starts_with("malformed archive: ")) << result.error().message;
            continue;
        }
        // The mirror of the check above: the error is read only if there is no value, and the
        // dereference below is reached only if there is one.
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, *c.accepted);
        // Every integer reads as a signed one, as the archive's values hold them.
        if (result->is_number()) {
            // Checks how the number is held, apart from what it equals: a 5 must be signed just as
            // a -1 is. Only a number at the top level is looked at here; those inside arrays and
            // maps are covered by the equality alone.
            EXPECT_TRUE(result->is_number_integer() && !result->is_number_unsigned());
        }
    }
}

// Nested indefinite strings are read without recursion: a peer's frame of nothing else neither
// exhausts the stack nor is turned away for its nesting.
TEST(CBORDecoding, IndefiniteStringsNestedAFrameDeepAreReadWithoutRecursion) {
    // A level costs two bytes, one to open and one to break, so half the payload bound in levels
    // makes an input as large as a frame can carry.
    const std::size_t depth = x::kMaximumFramePayload / 2;
    // Runs the same nest for text (7f) and for byte strings (5f).
    for (const char* opening : {"7f", "5f"}) {
        SCOPED_TRACE(opening);
        const auto closed = repeated(opening, depth, "", "ff");
        const auto result = x::decodeCBOR(closed);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // No level holds a chunk, so the joined string is empty. The size is read through the
        // accessor that matches the kind, as the two openings give different kinds of value.
        EXPECT_EQ(result->is_string() ? result->get<std::string>().size() : result->get_binary().size(), 0u);
        // The same number of bytes as the closed input, but all of them openings: the input runs
        // out with each level still open, and this must end in a plain refusal.
        const auto unclosed = repeated(opening, 2 * depth, "");
        EXPECT_FALSE(x::decodeCBOR(unclosed).has_value());
    }
}

// An envelope is a map of exactly the keys id, kind, selector and value. The rows differ in how
// that map is written, and the expected envelopes show that keys are judged by the value they hold
// at the end.
TEST(CBORDecoding, EnvelopesReadTheirMapAsTheDecoderDoes) {
    // The envelope's keys and the kind "call" as CBOR texts.
    const std::string id = " 62 6964 ";
    // Unlike the other fragments, this one carries a key and its value together, so a row that
    // needs another kind has to spell out both. The spaces at both ends keep joined fragments
    // apart, and `hex` ignores them.
    const std::string kind = " 64 6b696e64 64 63616c6c ";
    const std::string selector = " 68 73656c6563746f72 ";
    const std::string value = " 65 76616c7565 ";
    // The input stays hexadecimal text until the loop, so that rows can be put together from the
    // fragments above.
    struct EnvelopeCase {
        const char* name;
        std::string input;
        std::optional<x::Envelope> accepted;
    };
    // The map head counts entries, not distinct keys, so a row that repeats one of the four starts
    // with a5. In "a text id replaced by a number" the id is first "x" and then 7: the unfit kind
    // does no harm because it is replaced. A replaced half float is still refused, as it is
    // outside the archive's kinds wherever it stands. The unknown kind is "calm", one letter away
    // from "call", and the negative id 20 is -1.
    const std::vector<EnvelopeCase> cases = {
        {"the four keys", "a4" + id + "01" + kind + selector + "61 73" + value + "f6",
         x::Envelope{x::Envelope::Kind::call, 1, "s", nullptr}},
        {"in an indefinite map", "bf" + id + "01" + kind + selector + "61 73" + value + "f6 ff",
         x::Envelope{x::Envelope::Kind::call, 1, "s", nullptr}},
        // A repeated key counts by its last value, whatever the earlier one was.
        {"a repeated id", "a5" + id + "01" + kind + selector + "61 73" + value + "f6" + id + "07",
         x::Envelope{x::Envelope::Kind::call, 7, "s", nullptr}},
        {"a text id replaced by a number", "a5" + id + "61 78" + kind + selector + "61 73" + value + "f6" + id + "07",
         x::Envelope{x::Envelope::Kind::call, 7, "s", nullptr}},
        {"a selector replaced by one in chunks",
         "a5" + id + "01" + kind + selector + "62 6162" + value + "f6" + selector + "7f 61 63 ff",
         x::Envelope{x::Envelope::Kind::call, 1, "c", nullptr}},
        {"a value replaced", "a5" + id + "01" + kind + selector + "61 73" + value + "f6" + value + "81 01",
         x::Envelope{x::Envelope::Kind::call, 1, "s", ArchiveValue::array({1})}},
        {"a number id replaced by an array", "a5" + id + "01" + kind + selector + "61 73" + value + "f6" + id + "80",
         std::nullopt},
        {"a floating value replaced", "a5" + id + "01" + kind + selector + "61 73" + value + "f93c00" + value + "f6",
         std::nullopt},
        {"a fifth key", "a5" + id + "01" + kind + selector + "61 73" + value + "f6 61 78 01", std::nullopt},
        {"a key missing", "a3" + id + "01" + kind + selector + "61 73", std::nullopt},
        {"a negative id", "a4" + id + "20" + kind + selector + "61 73" + value + "f6", std::nullopt},
        {"a byte string selector", "a4" + id + "01" + kind + selector + "41 73" + value + "f6", std::nullopt},
        {"an unknown kind", "a4" + id + "01 64 6b696e64 64 63616c6d" + selector + "61 73" + value + "f6", std::nullopt},
        {"an array", "84 01 02 03 04", std::nullopt},
        {"a trailing byte", "a4" + id + "01" + kind + selector + "61 73" + value + "f6 f6", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto envelope = x::decodeEnvelope(hex(c.input));
        if (!c.accepted) {
            // Some refused rows are broken CBOR and others are sound maps that make no envelope,
            // so only the missing value is checked, not the message.
            EXPECT_FALSE(envelope.has_value());
            continue;
        }
        ASSERT_TRUE(envelope.has_value()) << envelope.error().message;
        EXPECT_EQ(*envelope, *c.accepted);
    }
}
