/*
 * Checks the session history from single settings objects up to the list saved on disk. Static
 * functions that validate, compare, label and decode run against tables of cases and need no
 * fixture. The store tests drive one manager in the application role over a state store in a
 * temporary root, and compare the list a call returns with the one read back from state.json.
 * Where the starting content matters, the state file is written before the manager exists.
 */
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::session::test {
namespace {

using Role = SessionManagerRole;
using storage::QuenlithStrictJSON;

// Reads the file itself and not the manager's copy, so a test can tell what was persisted from
// what is only in memory. The two differ on purpose in the size limit test.
Value storedHistory(SessionFixture& f) {
    std::ifstream in(f.stateFile(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return QuenlithStrictJSON::parse(bytes.str()).value()["session_history"];
}

// Swaps just the history into a default document, so the history is the one part that can make the
// manager refuse the state.
std::string stateWithHistory(const Value& history) {
    auto document = storage::QuenlithStateStore::defaultDocument();
    document["session_history"] = history;
    return *QuenlithStrictJSON::canonicalData(document);
}

// Cases sit in pairs around a limit. The duration runs from 1 to 10080 minutes, which is 7 * 24 *
// 60 or one week; 30.0 counts as a whole number, while 2.5, a text and a boolean are refused.
// Unknown keys are accepted with nested values.
TEST(HistorySettingsTest, ValidationRules) {
    const struct {
        Value settings;
        bool valid;
    } cases[] = {
        {Value::object(), true},
        {Value{{"durationMin", 10080}}, true},
        {Value{{"durationMin", 1}}, true},
        {Value{{"durationMin", 30.0}}, true},
        {Value{{"durationMin", 10081}}, false},
        {Value{{"durationMin", 0}}, false},
        {Value{{"durationMin", 2.5}}, false},
        {Value{{"durationMin", "30"}}, false},
        {Value{{"durationMin", true}}, false},
        {Value{{"strict", 1}}, false},
        {Value{{"strict", true}}, true},
        {Value{{"accent", "#aBcDeF"}}, true},
        {Value{{"accent", "#abcdeG"}}, false},
        {Value{{"accent", "abcdef1"}}, false},
        {Value{{"apps", std::vector<std::string>(1000, "x")}}, true},
        {Value{{"apps", std::vector<std::string>(1001, "x")}}, false},
        {Value{{"apps", Value::array({1})}}, false},
        {Value{{"sites", Value::array({std::string(4097, 's')})}}, false},
        {Value{{"study_topic", ""}}, true},
        {Value{{"study_topic", std::string(4097, 't')}}, false},
        {Value{{"icon", "code"}}, true},
        {Value{{"icon", "Code"}}, false},
        {Value{{"timingMode", "fixed_finish"}}, true},
        {Value{{"appsMode", "allowlist"}}, false},
        {Value{{"anything", Value{{"nested", Value::array({nullptr, 1.5})}}}}, true},
        {Value::array(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionManager::validHistorySettings(c.settings), c.valid) << c.settings.dump();
    }
    // Small integers under unknown keys are acceptable one by one, so it is the number of keys,
    // 257, that gets this object refused.
    Value many = Value::object();
    for (int i = 0; i < 257; ++i) {
        many["k" + std::to_string(i)] = i;
    }
    EXPECT_FALSE(SessionManager::validHistorySettings(many));
    // The text alone is 256 KiB; the key, quotes and braces add 10 bytes, so the encoded object
    // comes to 262154 bytes.
    EXPECT_FALSE(SessionManager::validHistorySettings(Value{{"big", std::string(262144, 'b')}}));
}

// Equality ignores the order of keys but not the order of array items. Numbers compare by value,
// so 1, 1.0 and true are equal, and text compares by canonical equivalence, so a composed and a
// decomposed accent match. An absent value equals nothing, not even another absent one.
TEST(HistorySettingsTest, EqualityAndLabels) {
    const struct {
        std::optional<Value> a;
        std::optional<Value> b;
        bool equal;
    } cases[] = {
        {Value{{"a", 1}, {"b", "x"}}, Value{{"b", "x"}, {"a", 1}}, true},
        {Value{{"a", 1}}, Value{{"a", 2}}, false},
        {Value{{"a", 1}}, Value{{"a", 1}, {"b", 2}}, false},
        {Value{{"a", true}}, Value{{"a", 1}}, true},
        {Value{{"a", 1}}, Value{{"a", 1.0}}, true},
        {Value{{"a", "caf\u00e9"}}, Value{{"a", "cafe\u0301"}}, true},
        {Value{{"a", Value::array({1, 2})}}, Value{{"a", Value::array({2, 1})}}, false},
        {Value{{"a", nullptr}}, Value{{"a", nullptr}}, true},
        {Value{{"a", "1"}}, Value{{"a", 1}}, false},
        {Value::object(), std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionManager::settingsEqual(c.a, c.b), c.equal)
            << (c.a ? c.a->dump() : "absent") << " / " << (c.b ? c.b->dump() : "absent");
    }
    // A topic that is blank after trimming, or that isn't text, falls back to the fixed label;
    // otherwise the trimmed topic is the label.
    EXPECT_EQ(SessionManager::labelForSettings(Value{{"study_topic", "  \n "}}), "Untitled session");
    EXPECT_EQ(SessionManager::labelForSettings(Value{{"study_topic", 5}}), "Untitled session");
    EXPECT_EQ(SessionManager::labelForSettings(Value{{"study_topic", " Write\n"}}), "Write");
    // Cut at a character boundary at or below 4096 bytes.
    const auto label = SessionManager::labelForSettings(Value{{"study_topic", std::string(4095, 'a') + "\u00e9x"}});
    // The accented letter takes two bytes, numbers 4096 and 4097, so a plain cut at 4096 would
    // split it. The whole letter goes and 4095 bytes remain.
    EXPECT_EQ(label, std::string(4095, 'a'));
}

TEST(SessionHistoryStoreTest, SavingAgainRefreshesTheEntry) {
    SessionFixture f;
    auto manager = f.manager(Role::application);
    const Value settings{{"study_topic", "Write"}, {"durationMin", 25}};
    auto history = manager->saveSessionHistory(settings);
    ASSERT_EQ(history.size(), 1u);
    const auto firstID = history[0]["id"].get<std::string>();
    // The number after "h" is the fixture's wall clock in milliseconds: 1704067200 s * 1000.
    EXPECT_EQ(firstID, "h1704067200000-1");
    // Puts a second entry in front of the first, so finding the first at index 0 later proves that
    // it moved.
    manager->saveSessionHistory(Value{{"study_topic", "Read"}});
    f.clock->advance(10s);
    // Equal to the first settings in spite of the other key order and 25.0 for 25, so the save
    // refreshes that entry instead of adding a third.
    history = manager->saveSessionHistory(Value{{"durationMin", 25.0}, {"study_topic", "Write"}});
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["id"], firstID);
    // The start time 1704067200 plus the 10 seconds the clock was advanced.
    EXPECT_EQ(history[0]["ts"], 1704067210.0);
    EXPECT_EQ(history[0]["settings"], settings); // the stored settings stay
    EXPECT_EQ(storedHistory(f), history);
    // Invalid settings change nothing.
    EXPECT_EQ(manager->saveSessionHistory(Value{{"durationMin", 0}}), history);
}

TEST(SessionHistoryStoreTest, ListRules) {
    SessionFixture f;
    auto manager = f.manager(Role::application);
    // A full list: the next save drops the oldest entry from the end.
    Value full = Value::array();
    for (int i = 0; i < 2000; ++i) {
        full.push_back(Value{{"id", "f" + std::to_string(i)}, {"label", "L"}, {"ts", 1}, {"settings", {{"n", i}}}});
    }
    ASSERT_EQ(manager->importSessionHistory(full).size(), 2000u);
    auto history = manager->saveSessionHistory(Value{{"n", "new"}});
    ASSERT_EQ(history.size(), 2000u);
    EXPECT_EQ(history[0]["settings"]["n"], "new");
    // The new entry takes index 0 and pushes f0 to f1998 down to 1 through 1999; f1999 falls off
    // the end.
    EXPECT_EQ(history[1999]["id"], "f1998");
    EXPECT_EQ(storedHistory(f), history);

    // Deleting a shared id removes both entries; an unknown id rewrites the unchanged list.
    history = manager->importSessionHistory(Value::array({
        Value{{"id", "same"}, {"settings", {{"n", 1}}}},
        Value{{"id", "same"}, {"settings", {{"n", 2}}}},
        Value{{"id", "other"}, {"label", ""}, {"ts", -1}, {"settings", {{"study_topic", "Topic"}}}},
        Value{{"id", "bad"}, {"settings", {{"strict", 1}}}},
        5,
    }));
    // Five items go in and three stay: the one with invalid settings and the bare number are
    // skipped without failing the import. A repeated id is no reason to skip.
    ASSERT_EQ(history.size(), 3u);
    // An empty label is replaced by one made from the settings, and the negative time below it by
    // the current clock time.
    EXPECT_EQ(history[2]["label"], "Topic");
    EXPECT_EQ(history[2]["ts"], 1704067200.0);
    history = manager->deleteSessionHistory("same");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], "other");
    EXPECT_EQ(manager->deleteSessionHistory("unknown"), history);
    EXPECT_EQ(storedHistory(f), history);

    // An import of 2500 valid items keeps the first 2000.
    Value items = Value::array();
    for (int i = 0; i < 2500; ++i) {
        items.push_back(Value{{"id", "i" + std::to_string(i)}, {"label", "L"}, {"ts", 1}, {"settings", Value::object()}});
    }
    history = manager->importSessionHistory(items);
    ASSERT_EQ(history.size(), 2000u);
    EXPECT_EQ(history[1999]["id"], "i1999");
}

TEST(SessionHistoryStoreTest, AnInvalidStoredListIsQuarantinedUntilCleared) {
    SessionFixture f;
    // The unknown key "extra" is enough to make the whole list invalid.
    const Value stored = Value::array({Value{{"id", "a"}, {"label", "A"}, {"ts", 1}, {"settings", Value::object()}, {"extra", 1}}});
    f.writeState(stateWithHistory(stored));
    auto manager = f.manager(Role::application);
    // While the list is quarantined a save returns an empty list and leaves the file alone, so the
    // stored data isn't overwritten by a list that lacks it.
    EXPECT_EQ(manager->saveSessionHistory(Value{{"n", 1}}), Value::array());
    EXPECT_EQ(storedHistory(f), stored);
    EXPECT_EQ(f.sessionLines(), std::vector<std::string>{"[SessionManager] Invalid session history quarantined from profile loading."});
    // Clearing replaces the stored list with an empty one and ends the quarantine, which is why
    // the next save is written again.
    EXPECT_EQ(manager->clearSessionHistory(), Value::array());
    EXPECT_EQ(storedHistory(f), Value::array());
    EXPECT_EQ(manager->saveSessionHistory(Value{{"n", 1}}).size(), 1u);
    EXPECT_EQ(storedHistory(f).size(), 1u);
}

TEST(SessionHistoryStoreTest, AHistoryPastTheSizeLimitIsNotWritten) {
    SessionFixture f;
    auto manager = f.manager(Role::application);
    // Each entry's settings near the per-object limit: the 17th pushes the list past 4 MiB.
    Value history;
    for (int i = 0; i < 17; ++i) {
        // Each blob holds 16 * 15600 = 249600 bytes, below the 262144 of one settings object.
        // Sixteen entries make about 3.99 million bytes and seventeen about 4.24 million, against
        // a limit of 4194304. The changing "n" keeps the settings unequal, so each save adds an
        // entry.
        history = manager->saveSessionHistory(Value{{"n", i}, {"blob", std::vector<std::string>(16, std::string(15600, 'b'))}});
    }
    EXPECT_EQ(history.size(), 17u);                // memory keeps the new entry
    EXPECT_EQ(storedHistory(f).size(), 16u);       // the file keeps the last list that fit
    EXPECT_EQ(manager->saveSessionHistory(Value{{"n", 99}}).size(), 17u); // quarantined: nothing added
}

TEST(DecodedSessionHistoryTest, Table) {
    // Applies changes to a valid entry, so each case built with it differs from a valid one in a
    // single place. A null means that the key is removed, so the null label case tests a missing
    // label.
    const auto entry = [](Value changes) {
        Value e{{"id", "h1-1"}, {"label", "Write"}, {"ts", 1.5}, {"settings", Value::object()}};
        for (const auto& [key, value] : changes.items()) {
            if (value.is_null()) {
                e.erase(key);
            } else {
                e[key] = value;
            }
        }
        return Value::array({e}).dump();
    };
    // Decoding is stricter than an import: one bad entry, an extra key or a repeated key makes the
    // whole list fail, where an import would skip the item.
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"[]", true},
        {entry(Value::object()), true},
        {entry({{"id", ""}}), false},
        {entry({{"id", std::string(257, 'i')}}), false},
        {entry({{"label", " "}}), true},
        {entry({{"ts", -1}}), false},
        {entry({{"ts", true}}), false},
        {entry({{"settings", {{"strict", 1}}}}), false},
        {entry({{"extra", 1}}), false},
        {entry({{"label", nullptr}}), false},
        {"{}", false},
        {"[1]", false},
        {"not json", false},
        {"[{\"id\":\"a\",\"id\":\"b\",\"label\":\"L\",\"ts\":1,\"settings\":{}}]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionManager::decodedSessionHistory(c.bytes).has_value(), c.valid) << c.bytes;
    }
}

} // namespace
} // namespace quenlith::session::test
