/*
 * Exercises keyed archiving with small classes that write their fields under string keys and read
 * them back. An object becomes a map of its class name and its keys, that map becomes CBOR, and
 * the way back checks the class before the fields are read. Some tests make the whole trip, while
 * others alter the archived map in between to reach states that encoding would not produce. The
 * last ones feed raw bytes to the CBOR reader to fix what it refuses.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/xpc/archive.hpp"

namespace x = quenlith::platform::xpc;
using x::ArchiveValue;

namespace {

// A small class of every value kind, with one nested object and one object list.
struct Leaf {
    // Written into the archived map and compared when an object is read back, so it, and not the
    // C++ type's name, decides what is admitted as a Leaf.
    static constexpr std::string_view className = "_TtC4test4Leaf";
    static constexpr bool supportsSecureCoding = true;
    std::string name;
    void encode(x::KeyedArchiver& a) const { a.encodeString("name", name); }
    static std::optional<Leaf> decode(const x::KeyedUnarchiver& u) {
        auto name = u.decodeStringForKey("name");
        // A missing or wrongly typed name refuses the leaf, and `Sample::decode` then refuses the
        // whole sample.
        if (!name) {
            return std::nullopt;
        }
        return Leaf{*name};
    }
    friend bool operator==(const Leaf&, const Leaf&) = default;
};

// Matches Leaf in its field, key and encoding and differs only in class name, so when one is
// refused in a Leaf's place the class must be the reason.
struct OtherLeaf {
    static constexpr std::string_view className = "_TtC4test9OtherLeaf";
    static constexpr bool supportsSecureCoding = true;
    std::string name;
    void encode(x::KeyedArchiver& a) const { a.encodeString("name", name); }
    static std::optional<OtherLeaf> decode(const x::KeyedUnarchiver& u) {
        auto name = u.decodeStringForKey("name");
        if (!name) {
            return std::nullopt;
        }
        return OtherLeaf{*name};
    }
};

struct Sample {
    static constexpr std::string_view className = "_TtC4test6Sample";
    static constexpr bool supportsSecureCoding = true;
    std::string text;
    // No value and an empty string are different states, and both have to survive the round trip.
    std::optional<std::string> maybe;
    std::int64_t wide = 0;
    std::int32_t narrow = 0;
    bool flag = false;
    std::vector<std::uint8_t> data;
    std::vector<std::string> texts;
    std::vector<std::int64_t> numbers;
    Leaf leaf;
    std::vector<Leaf> leaves;

    // Keys are plain strings, so each must be spelled as in `decode` below. A mismatch in a number
    // or the flag would not be refused; it would read back as zero or false.
    void encode(x::KeyedArchiver& a) const {
        a.encodeString("text", text);
        a.encodeOptionalString("maybe", maybe);
        a.encodeInt64("wide", wide);
        a.encodeInt32("narrow", narrow);
        a.encodeBool("flag", flag);
        a.encodeData("data", data);
        a.encodeStringArray("texts", texts);
        a.encodeNumberArray("numbers", numbers);
        a.encodeObject("leaf", leaf);
        a.encodeObjectArray("leaves", leaves);
    }
    static std::optional<Sample> decode(const x::KeyedUnarchiver& u) {
        Sample s;
        auto text = u.decodeStringForKey("text");
        auto data = u.decodeDataForKey("data");
        auto texts = u.decodeStringArrayForKey("texts");
        auto numbers = u.decodeNumberArrayForKey("numbers");
        auto leaf = u.decodeObjectOfClass<Leaf>("leaf");
        // Gives one unarchiver per element after checking each element's class; the leaves
        // themselves are decoded in the loop below. `decodeObjectOfClass` above does both steps in
        // one call.
        auto leaves = u.nestedObjectArrayForKey("leaves", Leaf::className);
        // These fields are required, and an absent key or a wrong kind refuses the sample. An
        // empty string or list is still a value and passes.
        if (!text || !data || !texts || !numbers || !leaf || !leaves) {
            return std::nullopt;
        }
        s.text = *text;
        // Absent, null and wrongly typed all read as no value here, so this field cannot refuse
        // the sample. The numbers and the flag below fall back to zero and false in the same way.
        s.maybe = u.decodeStringForKey("maybe");
        s.wide = u.decodeInt64ForKey("wide");
        s.narrow = u.decodeInt32ForKey("narrow");
        s.flag = u.decodeBoolForKey("flag");
        s.data = *data;
        s.texts = *texts;
        s.numbers = *numbers;
        s.leaf = *leaf;
        for (const auto& element : *leaves) {
            auto decoded = Leaf::decode(element);
            // One bad element refuses the whole sample instead of being dropped from the list.
            if (!decoded) {
                return std::nullopt;
            }
            s.leaves.push_back(*decoded);
        }
        return s;
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

// Values chosen at the edges: both ends of the 64-bit range, a negative 32-bit number, a zero
// byte, an empty string inside a list, and text with quotes, a newline and a letter outside ASCII.
// The two leaves differ, so a change of order would show. The initializers follow the order of
// Sample's fields.
Sample fullSample() {
    return Sample{"héllo / \"quoted\"\n",
                  std::nullopt,
                  std::numeric_limits<std::int64_t>::min(),
                  -2,
                  true,
                  {0, 1, 0xff},
                  {"a", "", "ü"},
                  {-1, 0, std::numeric_limits<std::int64_t>::max()},
                  Leaf{"root"},
                  {Leaf{"x"}, Leaf{"y"}}};
}

// Lets a row mix numbers and characters: {0x63, 'a'} gives 63 61. Each int is cut to its low eight
// bits, so entries should stay within 0 to 255.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) {
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

} // namespace

TEST(KeyedArchive, EveryValueKindRoundTripsThroughCBOR) {
    const Sample sample = fullSample();
    const auto data = x::archivedData(sample);
    const auto back = x::unarchivedObject<Sample>(data);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, sample);

    Sample withText = sample;
    withText.maybe = "";
    // Compares the returned wrapper itself with a sample; one without a value is unequal, so a
    // refusal fails here without being dereferenced.
    EXPECT_EQ(x::unarchivedObject<Sample>(x::archivedData(withText)), withText);

    // The archived form: the class name and a flat keys map; a null object keeps its key.
    const ArchiveValue archived = x::archive(sample);
    EXPECT_EQ(x::archivedClassName(archived), "_TtC4test6Sample");
    const auto u = x::unarchiverForObject(archived, Sample::className);
    ASSERT_TRUE(u.has_value());
    // A null under a key and a missing key both read as no string, and this query is what tells
    // them apart.
    EXPECT_TRUE(u->containsValueForKey("maybe"));
    EXPECT_FALSE(u->decodeStringForKey("maybe").has_value());
    EXPECT_FALSE(u->containsValueForKey("absent"));
}

TEST(KeyedArchive, AbsentAndWrongKindReadsAnswerZeroFalseOrNoValue) {
    ArchiveValue archived = x::archive(fullSample());
    // A reference into `archived`, so the entries added below become part of the object that is
    // unarchived.
    auto& keys = archived["keys"];
    keys["as_text"] = "7";
    keys["as_bool"] = true;
    keys["as_int"] = 7;
    keys["as_null"] = nullptr;
    // The CBOR reader refuses floating numbers and integers above 2^63-1, so this entry and the
    // next are put straight into the map to reach the typed reads.
    keys["as_float"] = 1.5;
    keys["huge"] = std::numeric_limits<std::uint64_t>::max();
    keys["mixed_texts"] = ArchiveValue::array({"a", 1});
    keys["mixed_numbers"] = ArchiveValue::array({1, "a"});
    keys["bool_numbers"] = ArchiveValue::array({1, true});
    const auto u = x::unarchiverForObject(archived, Sample::className);
    ASSERT_TRUE(u.has_value());

    for (const char* key : {"absent", "as_text", "as_bool", "as_null", "as_float", "huge", "texts"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(u->decodeInt64ForKey(key), 0);
        EXPECT_EQ(u->decodeIntegerForKey(key), 0);
        EXPECT_EQ(u->decodeInt32ForKey(key), 0);
        // The plain reads answer 0 both for a stored zero and for a failed read; the optional one
        // keeps the two apart, as the check of "as_zero" below shows.
        EXPECT_EQ(u->decodeOptionalInt64ForKey(key), std::nullopt);
    }
    EXPECT_EQ(u->decodeInt64ForKey("as_int"), 7);
    EXPECT_EQ(u->decodeOptionalInt64ForKey("as_int"), std::optional<std::int64_t>(7));
    keys["as_zero"] = 0;
    EXPECT_EQ(x::unarchiverForObject(archived, Sample::className)->decodeOptionalInt64ForKey("as_zero"),
              std::optional<std::int64_t>(0));
    // No conversion takes place: the number 7 reads as false, not as true.
    for (const char* key : {"absent", "as_text", "as_int", "as_null"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(u->decodeBoolForKey(key));
    }
    EXPECT_TRUE(u->decodeBoolForKey("as_bool"));
    for (const char* key : {"absent", "as_int", "as_bool", "as_null", "texts", "leaf", "data"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(u->decodeStringForKey(key).has_value());
    }
    EXPECT_FALSE(u->decodeDataForKey("text").has_value());
    EXPECT_FALSE(u->decodeStringArrayForKey("mixed_texts").has_value());
    EXPECT_FALSE(u->decodeStringArrayForKey("text").has_value());
    EXPECT_FALSE(u->decodeNumberArrayForKey("mixed_numbers").has_value());
    // A boolean among the numbers spoils the list just as a text does.
    EXPECT_FALSE(u->decodeNumberArrayForKey("bool_numbers").has_value());
    EXPECT_TRUE(u->containsValueForKey("as_null"));
}

TEST(KeyedArchive, Int32ReadsKeepTheBitsAndRefuseWiderValues) {
    ArchiveValue archived = x::makeArchivedObject("_TtC4test1Z");
    auto a = x::keysArchiver(archived);
    // 4294967294 is 2^32 - 2, which as a signed 32-bit number is -2. It is stored as -2, so the
    // 64-bit read gives -2, and casting the 32-bit read back to unsigned gives 4294967294 again.
    a.encodeInt32("minus_two", static_cast<std::int32_t>(std::uint32_t{4294967294u}));
    a.encodeInt64("wider", std::int64_t{1} << 32);
    // Written as a 64-bit value but read as a 32-bit one below: what counts is whether the value
    // fits, not which call wrote it.
    a.encodeInt64("max32", std::numeric_limits<std::int32_t>::max());
    a.encodeInt64("min32", std::numeric_limits<std::int32_t>::min());
    const auto decoded = x::decodeCBOR(x::encodeCBOR(archived));
    ASSERT_TRUE(decoded.has_value());
    const auto u = x::unarchiverForObject(*decoded, "_TtC4test1Z");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(static_cast<std::uint32_t>(u->decodeInt32ForKey("minus_two")), 4294967294u);
    EXPECT_EQ(u->decodeInt64ForKey("minus_two"), -2);
    EXPECT_EQ(u->decodeInt32ForKey("wider"), 0); // never truncated to its low bits
    EXPECT_EQ(u->decodeInt32ForKey("max32"), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(u->decodeInt32ForKey("min32"), std::numeric_limits<std::int32_t>::min());
}

TEST(KeyedArchive, OnlyTheExactClassIsAdmitted) {
    const Sample sample = fullSample();
    // Kept unchanged as the base: each case below copies it and spoils one thing, so a refusal has
    // a single cause.
    ArchiveValue archived = x::archive(sample);

    // The top level.
    EXPECT_FALSE(x::unarchive<Leaf>(archived).has_value());
    EXPECT_FALSE(x::unarchive<Sample>(x::archive(Leaf{"a"})).has_value());

    // A nested object of another class.
    ArchiveValue wrongNested = archived;
    // Holds the same name, "root", as the leaf it replaces, so only the class differs.
    wrongNested["keys"]["leaf"] = x::archive(OtherLeaf{"root"});
    EXPECT_FALSE(x::unarchive<Sample>(wrongNested).has_value());

    // One list element of another class spoils the list.
    ArchiveValue wrongElement = archived;
    // The two leaves before it stay valid; the added third element alone must refuse the sample.
    wrongElement["keys"]["leaves"].push_back(x::archive(OtherLeaf{"z"}));
    EXPECT_FALSE(x::unarchive<Sample>(wrongElement).has_value());

    // A map that is not exactly {class, keys} is no archived object.
    ArchiveValue extraMember = archived;
    extraMember["keys"]["leaf"]["more"] = 1;
    EXPECT_FALSE(x::unarchive<Sample>(extraMember).has_value());
    ArchiveValue keysNotMap = archived;
    // The class name is still right here, but its `keys` member is an array where a map is needed.
    keysNotMap["keys"]["leaf"]["keys"] = ArchiveValue::array();
    EXPECT_FALSE(x::unarchive<Sample>(keysNotMap).has_value());
    ArchiveValue classNotText = archived;
    classNotText["class"] = 5;
    EXPECT_FALSE(x::archivedClassName(classNotText).has_value());
    EXPECT_FALSE(x::unarchive<Sample>(classNotText).has_value());
}

TEST(KeyedArchive, UnknownKeysAreIgnored) {
    ArchiveValue archived = x::archive(fullSample());
    archived["keys"]["from_a_newer_peer"] = ArchiveValue::array({1, "two", nullptr});
    // A map that would be refused as a nested object does no harm under a key that
    // `Sample::decode` does not ask for.
    archived["keys"]["odd_map"] = ArchiveValue::object({{"not", "an archived object"}});
    EXPECT_EQ(x::unarchive<Sample>(archived), fullSample());
}

TEST(KeyedArchive, DecodingRefusesWhatIsOutsideTheArchiveKinds) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input;
    };
    // Negative integers hold -1 - n, so 3b with n = 2^63 means -2^63-1, just below the range; the
    // row inside a map shows the limit also holds for nested values. In 62 c3 28 the byte c3 opens
    // a two-byte character that 28 cannot continue. The last two rows declare 2^63-1 items or
    // bytes and supply none.
    const std::vector<Case> refused = {
        {"empty", {}},
        {"truncated text", bytes({0x63, 'a'})},
        {"double", bytes({0xfb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
        {"half float", bytes({0xf9, 0x3c, 0x00})},
        {"tag", bytes({0xc1, 0x00})},
        {"undefined", bytes({0xf7})},
        {"integer above signed 64 bits", bytes({0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"integer -2^63-1", bytes({0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"integer -2^64", bytes({0x3b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {"integer below signed 64 bits inside a map",
         bytes({0xa1, 0x64, 'k', 'e', 'y', 's', 0xa1, 0x61, 'n', 0x3b, 0xc0, 0, 0, 0, 0, 0, 0, 0})},
        {"invalid UTF-8 text", bytes({0x62, 0xc3, 0x28})},
        {"invalid UTF-8 key", bytes({0xa1, 0x61, 0xff, 0xf6})},
        {"integer map key", bytes({0xa1, 0x01, 0xf6})},
        {"trailing byte", bytes({0xf6, 0xf6})},
        {"array longer than the input", bytes({0x9b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {"text longer than the input", bytes({0x7b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = x::decodeCBOR(c.input);
        // Must be an ASSERT, as the next line reads the error, which exists only when there is no
        // value.
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().message.empty());
    }
    // The most negative 64-bit integer and the largest positive one are accepted.
    EXPECT_EQ(x::decodeCBOR(bytes({0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})).value(),
              ArchiveValue(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(x::decodeCBOR(bytes({0x1b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})).value(),
              ArchiveValue(std::numeric_limits<std::int64_t>::max()));
}

TEST(KeyedArchive, NestingIsBoundedWithoutExhaustingTheStack) {
    // Apart from its depth the input is sound CBOR, with each array holding the next and the
    // innermost holding null, so depth is the only ground for refusing it.
    auto nested = [](std::size_t depth) {
        std::vector<std::uint8_t> input(depth, 0x81); // an array holding one element, repeated
        input.push_back(0xf6);
        return input;
    };
    EXPECT_TRUE(x::decodeCBOR(nested(x::kMaximumNestingDepth)).has_value());
    EXPECT_FALSE(x::decodeCBOR(nested(x::kMaximumNestingDepth + 1)).has_value());
    // About two million levels in as many bytes. The bound has to stop the reader on the way down,
    // since a check made only after reading the whole nest would come too late for a recursive
    // one.
    EXPECT_FALSE(x::decodeCBOR(nested(2 * 1024 * 1024)).has_value());
}
