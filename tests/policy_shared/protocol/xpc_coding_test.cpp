/*
 * Fixes the limits of the PolicyXPCCoding readers that take texts, numbers and objects out of an
 * archive. Each test wraps a value under a key, and readBack sends it through CBOR and hands the
 * reader an unarchiver, as for a received message. Cases sit on both sides of each limit. A list
 * with one bad element or one too many gives no value at all, never a shortened list, and an empty
 * list stays distinct from a missing value.
 */
#include <gtest/gtest.h>

#include "policy_shared/protocol/policy_value_messages.hpp"
#include "policy_shared/protocol/policy_xpc_coding.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using platform::xpc::ArchiveValue;
using testing::utf8Text;

// Reads `key` of an archive whose keys map is `keys`, after a CBOR trip.
template <class F>
auto readBack(const ArchiveValue& keys, F&& read) {
    ArchiveValue object = platform::xpc::makeArchivedObject("_TtC4test1K");
    // Replaces the whole keys map, so the reader sees exactly the keys that the test passed and
    // nothing else.
    object["keys"] = keys;
    const auto received = platform::xpc::decodeCBOR(platform::xpc::encodeCBOR(object)).value();
    // The reader runs while the received archive is still alive. Its result has to own its data,
    // because the archive ends with this call.
    return read(*platform::xpc::unarchiverForObject(received, "_TtC4test1K"));
}

ArchiveValue textArray(std::size_t count, std::size_t bytesEach) {
    ArchiveValue array = ArchiveValue::array();
    for (std::size_t i = 0; i < count; ++i) {
        array.push_back(utf8Text(bytesEach));
    }
    return array;
}

// The rules are all identical, id included, so the size check on 512 of them also shows that
// duplicates are kept.
ArchiveValue archivedRules(std::size_t count) {
    ArchiveValue array = ArchiveValue::array();
    for (std::size_t i = 0; i < count; ++i) {
        array.push_back(platform::xpc::archive(
            PolicySiteRuleV1(PolicySiteRule{"id", "example.com", true, PolicySiteAction::close})));
    }
    return array;
}

TEST(PolicyXPCCoding, TextIsBoundedInUTF8Bytes) {
    auto read = [](const ArchiveValue& value) {
        return readBack(ArchiveValue{{"k", value}},
                        [](const auto& coder) { return PolicyXPCCoding::string(coder, "k"); });
    };
    EXPECT_EQ(read(utf8Text(65536)), utf8Text(65536)); // 32768 characters, 65536 bytes
    // A limit of 65536 counted in characters would let this text through, as it has only 32769 of
    // them.
    EXPECT_FALSE(read(utf8Text(65537)).has_value());   // 32769 characters, 65537 bytes
    EXPECT_EQ(read(""), "");
    EXPECT_FALSE(read(7).has_value());
    EXPECT_FALSE(read(nullptr).has_value());
    EXPECT_FALSE(read(ArchiveValue::array({"a"})).has_value());
    EXPECT_FALSE(readBack(ArchiveValue::object(), [](const auto& c) { return PolicyXPCCoding::string(c, "k"); }));
}

TEST(PolicyXPCCoding, RequiredTextsComeInTheKeysOrderOrNotAtAll) {
    auto read = [](const ArchiveValue& keys) {
        return readBack(keys, [](const auto& coder) { return PolicyXPCCoding::requiredStrings(coder, {"b", "a"}); });
    };
    // The values follow the order of the keys in the call, not in the archive: asking for "b" then
    // "a" gives "2" then "1". Reordering the keys in a call swaps its results without any error.
    EXPECT_EQ(read(ArchiveValue{{"a", "1"}, {"b", "2"}}), (std::array<std::string, 2>{"2", "1"}));
    EXPECT_FALSE(read(ArchiveValue{{"b", "2"}}).has_value());
    EXPECT_FALSE(read(ArchiveValue{{"a", "1"}, {"b", utf8Text(65537)}}).has_value());
    EXPECT_FALSE(read(ArchiveValue{{"a", 1}, {"b", "2"}}).has_value());
}

TEST(PolicyXPCCoding, TextListsBoundCountAndEachElement) {
    auto read = [](const ArchiveValue& value) {
        return readBack(ArchiveValue{{"k", value}},
                        [](const auto& coder) { return PolicyXPCCoding::strings(coder, "k"); });
    };
    // Together these texts come to 512 * 4096 = 2097152 bytes, far above the 65536 allowed for a
    // single text. The list is bounded by its count and by each element, not by that limit.
    const auto full = read(textArray(512, 4096));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->size(), 512u);
    EXPECT_EQ(full->back(), utf8Text(4096));
    EXPECT_FALSE(read(textArray(513, 1)).has_value());
    // Only the middle element is over the limit, by one byte. It is neither cut nor skipped: the
    // whole list is refused.
    ArchiveValue oneTooLong = textArray(3, 10);
    oneTooLong[1] = utf8Text(4097);
    EXPECT_FALSE(read(oneTooLong).has_value());
    EXPECT_EQ(read(ArchiveValue::array()), std::vector<std::string>{});
    EXPECT_FALSE(read(ArchiveValue::array({"a", 1})).has_value());
    // A bare text is not taken as a list of one.
    EXPECT_FALSE(read("a").has_value());
    // Order is kept.
    EXPECT_EQ(read(ArchiveValue::array({"b", "a", "c"})), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(PolicyXPCCoding, NumberListsHoldAtMostThirtyTwo) {
    auto read = [](const ArchiveValue& value) {
        return readBack(ArchiveValue{{"k", value}},
                        [](const auto& coder) { return PolicyXPCCoding::numbers(coder, "k"); });
    };
    ArchiveValue numbers = ArchiveValue::array();
    for (int i = 0; i < 32; ++i) {
        // Even entries are negated, giving 0, 1, -2, 3 and so on, so the check of index 2 covers
        // both sign and position.
        numbers.push_back(i % 2 == 0 ? -i : i);
    }
    const auto read32 = read(numbers);
    ASSERT_TRUE(read32.has_value());
    EXPECT_EQ(read32->size(), 32u);
    EXPECT_EQ((*read32)[2], -2);
    // The value itself is acceptable, so the refusal can come only from its being the 33rd.
    numbers.push_back(1);
    EXPECT_FALSE(read(numbers).has_value());
    EXPECT_EQ(read(ArchiveValue::array()), std::vector<std::int64_t>{});
    EXPECT_FALSE(read(ArchiveValue::array({1, "2"})).has_value());
}

TEST(PolicyXPCCoding, ObjectListsHoldAtMost512OfTheGivenClass) {
    auto read = [](const ArchiveValue& value) {
        return readBack(ArchiveValue{{"k", value}},
                        [](const auto& coder) { return PolicyXPCCoding::objects<PolicySiteRuleV1>(coder, "k"); });
    };
    const auto read512 = read(archivedRules(512));
    ASSERT_TRUE(read512.has_value());
    EXPECT_EQ(read512->size(), 512u);
    EXPECT_FALSE(read(archivedRules(513)).has_value());
    EXPECT_EQ(read(ArchiveValue::array())->size(), 0u);

    // An element of another class, or one that its own decoding refuses, spoils the whole list.
    ArchiveValue otherClass = archivedRules(2);
    otherClass.push_back(platform::xpc::archive(PolicyBrowserIdentityV1(PolicyBrowserIdentity{"a", "b", "c"})));
    EXPECT_FALSE(read(otherClass).has_value());
    ArchiveValue undecodable = archivedRules(2);
    // The edit reaches into the nested object's own keys, where a rule without its host does not
    // decode. The good rule at index 0 is lost with it.
    undecodable[1]["keys"].erase("host");
    EXPECT_FALSE(read(undecodable).has_value());
    EXPECT_FALSE(read(ArchiveValue::array({"text"})).has_value());
}

} // namespace
} // namespace quenlith::policy
