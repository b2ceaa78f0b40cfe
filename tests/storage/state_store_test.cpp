/*
 * Checks how QuenlithStateStore keeps one JSON document in step between memory and state.json, and
 * which documents and changes it refuses. The StateStore tests build a fixture over a fresh
 * temporary root, sometimes plant raw bytes before constructing a store, and then compare the
 * store's answers with the exact text on disk. Static calls such as durableSnapshot reach the same
 * file without a store object, so the disk can be checked apart from a store's memory. Lock
 * behaviour is tested across processes, because one side must hold the writer lock while the other
 * tries to write. The last test calls the value validators directly, with no storage.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "safe_storage_fixtures.hpp"
#include "storage/quenlith_state_store.hpp"
#include "storage/quenlith_stored_state_validation.hpp"
#include "support/temp_root.hpp"
#include "support/canonical_text.hpp"

using namespace quenlith::storage;
using namespace quenlith::storage::testing;
using quenlith::testing::TempRoot;
namespace stdfs = std::filesystem;

namespace {

using quenlith::testing::canonicalText;


struct StateFixture {
    // Member order matters: storage is built from root.layout(), data from storage, and file from
    // data. Destruction runs in reverse, so storage is gone before the root it works in.
    TempRoot root;
    QuenlithSafeStorage storage{root.layout()};
    stdfs::path data{storage.dataDirectory().path};
    stdfs::path file = data / "state.json";

    // Plants raw bytes as the document, bypassing the store's own checks, so a test can start from
    // text the store would refuse to write. The data directory has to be prepared first, since
    // makeFile writes into it.
    void store(const std::string& bytes) {
        EXPECT_TRUE(storage.prepare(storage.dataDirectory()).has_value());
        makeFile(file, bytes);
    }
};

} // namespace

// The file is checked only after snapshot(), because reading is what creates it. The result must
// agree in three places: the returned value, the text on disk and the typed accessors.
TEST(StateStore, CreatesTheDefaultDocumentOnFirstRead) {
    StateFixture f;
    QuenlithStateStore store(f.storage);
    const auto document = store.snapshot();
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(*document, QuenlithStateStore::defaultDocument());
    EXPECT_EQ(readText(f.file), canonicalText(QuenlithStateStore::defaultDocument()));
    // Spells the text out instead of deriving it from defaultDocument(), so a changed default, key
    // order or spacing shows up here even if the line above still agrees with itself.
    EXPECT_EQ(readText(f.file),
              R"({"completed_sessions":[],"preferences":{"accent":{"a1":"#8b5cf6","a2":"#22d3ee"},)"
              R"("ask_before_blocking":true,"audio":{},"daily_goal_min":90,"theme":"dark","update_snooze":{}},)"
              R"("schema":2,"session_history":[]})");
    // Only the owner may read or write the document, and only the owner may enter its folder.
    EXPECT_EQ(modeOf(f.file), 0600u);
    EXPECT_EQ(modeOf(f.data), 0700u);
    EXPECT_EQ(store.preference("theme"), JSONValue("dark"));
    // An optional preference that is absent from the document reads as nullopt, not as false.
    EXPECT_EQ(store.preference("guardian_removed"), std::nullopt);
    EXPECT_EQ(store.array("session_history"), JSONValue::array());
    EXPECT_EQ(store.dictionary("preferences"), document->at("preferences"));
    // schema exists but holds an integer, so the typed accessors answer nullopt for the wrong type
    // instead of converting it.
    EXPECT_EQ(store.dictionary("schema"), std::nullopt);
    EXPECT_EQ(store.string("schema"), std::nullopt);
}

// Each document is planted before its store exists, so the first read meets it. Refusal has to
// cover reads and changes alike and must leave the bytes as they were, so that a document the
// store cannot understand is not replaced by defaults.
TEST(StateStore, AnInvalidDocumentIsNeverTouched) {
    JSONValue history = JSONValue::array();
    // One element more than the 10000 that the mutation test below accepts.
    for (int i = 0; i < 10001; ++i) {
        history.push_back(i);
    }
    // Starts from the valid default and edits one thing, so the edited part is the reason for
    // refusal. The text goes through the canonical writer, which keeps 2.0 distinct from 2.
    auto with = [](const std::function<void(JSONValue&)>& edit) {
        JSONValue d = QuenlithStateStore::defaultDocument();
        edit(d);
        return canonicalText(d);
    };
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"fifth key", with([](JSONValue& d) { d["extra"] = 1; })},
        {"schema 1", with([](JSONValue& d) { d["schema"] = 1; })},
        {"schema 3", with([](JSONValue& d) { d["schema"] = 3; })},
        {"schema \"2\"", with([](JSONValue& d) { d["schema"] = "2"; })},
        {"schema 2.0", with([](JSONValue& d) { d["schema"] = 2.0; })},
        {"10001 history elements", with([&](JSONValue& d) { d["session_history"] = history; })},
        {"null in completed", with([](JSONValue& d) { d["completed_sessions"] = {{{"a", nullptr}}}; })},
        {"not JSON", "{\"schema\":2,"},
        {"duplicate key", R"({"schema":2,"schema":2})"},
        {"array", "[]"},
    };
    for (const auto& [name, bytes] : documents) {
        StateFixture f;
        f.store(bytes);
        QuenlithStateStore store(f.storage);
        EXPECT_EQ(store.snapshot(), std::nullopt) << name;
        EXPECT_EQ(store.preference("theme"), std::nullopt) << name;
        // Even a change that would replace everything with a valid document is refused, so
        // mutate() cannot be used to repair a store whose load failed.
        EXPECT_FALSE(store.mutate([](JSONValue& d) { d = QuenlithStateStore::defaultDocument(); })) << name;
        EXPECT_EQ(readText(f.file), bytes) << name;
        // A failed store stays failed in this process, even once the file is repaired.
        makeFile(f.file, canonicalText(QuenlithStateStore::defaultDocument()));
        EXPECT_EQ(store.snapshot(), std::nullopt) << name;
        // The failure is remembered by the store object, not by the storage: a new store over the
        // same storage reads the repaired file at once.
        EXPECT_TRUE(QuenlithStateStore(f.storage).snapshot().has_value()) << name;
    }
}

// The document has one size limit, the strict reader's 4 MiB: a document of exactly that size reads and
// one byte more is refused without being touched; a change that would grow past it is not written.
TEST(StateStore, TheStrictReadersLimitIsTheDocumentsLimit) {
    constexpr std::size_t limit = QuenlithStrictJSON::maximumBytes;
    // Ties the two constants together at compile time. The cast brings the reader's size_t to the
    // signed type used on the store's side.
    static_assert(QuenlithStateStore::maximumBytes == static_cast<std::int64_t>(limit));
    JSONValue document = QuenlithStateStore::defaultDocument();
    const std::size_t base = canonicalText(document).size();
    // Each history entry adds its text, two quotes and a comma (the first has no comma).
    const std::size_t entry = 16000;
    std::size_t size = base;
    // Fills the document with whole entries until another might not fit. The test reserves 3 bytes
    // of overhead even for the first entry, which needs only 2. About 262 entries fit into 4 MiB,
    // far below the 10000 element limit.
    while (size + entry + 3 <= limit) {
        document["session_history"].push_back(std::string(entry, 'h'));
        size += entry + (document["session_history"].size() == 1 ? 2 : 3);
    }
    // The last entry needs at least two quotes and a comma. Without this check the unsigned
    // subtraction below could wrap to a huge length.
    ASSERT_GE(limit - size, 3u);
    // Takes up the rest exactly: with 1000 bytes left, 997 letters plus two quotes and a comma
    // make 1000.
    document["session_history"].push_back(std::string(limit - size - 3, 'h'));
    const std::string exact = canonicalText(document);
    ASSERT_EQ(exact.size(), limit);
    std::string over = exact;
    // Lengthens the first history string by one letter, since no key or default value starts with
    // h. That string grows to 16001 bytes, still valid by itself, so the document's size is what
    // gets refused.
    over.insert(over.find("\"h") + 1, "h");
    ASSERT_EQ(over.size(), limit + 1);

    {
        StateFixture f;
        f.store(exact);
        QuenlithStateStore store(f.storage);
        ASSERT_TRUE(store.snapshot().has_value());
        EXPECT_EQ(store.array("session_history")->size(), document["session_history"].size());
        // Appending "x" adds four bytes, a comma and three for the string, to a document already
        // at the limit. The refusal must leave both the file and the element count in memory
        // unchanged.
        EXPECT_FALSE(store.mutate([](JSONValue& d) { d["session_history"].push_back("x"); }));
        EXPECT_EQ(readText(f.file), exact);
        EXPECT_EQ(store.array("session_history")->size(), document["session_history"].size());
    }
    {
        StateFixture f;
        f.store(over);
        QuenlithStateStore store(f.storage);
        EXPECT_EQ(store.snapshot(), std::nullopt);
        EXPECT_FALSE(store.mutate([](JSONValue& d) { d = QuenlithStateStore::defaultDocument(); }));
        EXPECT_EQ(readText(f.file), over);
    }
}

// Runs the cases against one store, so it also shows that a refused change, unlike a failed load,
// leaves the store usable. Most limits appear as a pair, the last accepted value beside the first
// refused one, such as 1440 and 1441 minutes.
TEST(StateStore, MutateRefusesChangesThatBreakTheRules) {
    using Edit = std::function<void(JSONValue&)>;
    auto pref = [](const char* key, JSONValue value) -> Edit {
        // Captures by copy because the returned function runs long after pref() has ended and its
        // parameters are gone.
        return [=](JSONValue& d) { d["preferences"][key] = value; };
    };
    auto element = [](JSONValue value) -> Edit { return [=](JSONValue& d) { d["session_history"].push_back(value); }; };
    // Wraps 1 in eight arrays. Depth is counted from the history element itself, not from the
    // document's root, so this value is accepted and one more array around it is refused.
    JSONValue deep = 1;
    for (int i = 0; i < 8; ++i) {
        deep = JSONValue::array({deep});
    }
    // Short names and small integers keep the other element rules satisfied, leaving the number of
    // members as the reason for refusal.
    JSONValue members = JSONValue::object();
    for (int i = 0; i < 257; ++i) {
        members["k" + std::to_string(i)] = i;
    }
    JSONValue history = JSONValue::array();
    for (int i = 0; i < 10000; ++i) {
        history.push_back(i);
    }
    const std::string uuid = "5f2b8c1e-7a3d-4e9f-b6c2-1d0e8f7a9b3c";
    struct Case {
        std::string name;
        Edit edit;
        bool accepted;
    };
    // Edits are run twice when accepted, once by the store and once on a plain copy, so they must
    // give the same result each time and depend only on the document passed in.
    const std::vector<Case> cases = {
        {"theme light", pref("theme", "light"), true},
        {"theme blue", pref("theme", "blue"), false},
        {"ask 1", pref("ask_before_blocking", 1), false},
        {"ask false", pref("ask_before_blocking", false), true},
        {"accent third member", pref("accent", {{"a1", "#000"}, {"a2", "#fff"}, {"a3", "#111"}}), false},
        {"accent 33 bytes", pref("accent", {{"a1", std::string(33, 'x')}, {"a2", "#fff"}}), false},
        {"accent 32 bytes", pref("accent", {{"a1", std::string(32, 'x')}, {"a2", "#fff"}}), true},
        {"daily goal 0", pref("daily_goal_min", 0), false},
        {"daily goal 1441", pref("daily_goal_min", 1441), false},
        {"daily goal 1440", pref("daily_goal_min", 1440), true},
        {"unknown preference", pref("volume", 3), false},
        {"guardian_removed 1", pref("guardian_removed", 1), false},
        {"guardian_removed true", pref("guardian_removed", true), true},
        {"removal pending",
         pref("guardian_removal_pending", {{"transaction_id", uuid}, {"scope", "product_erase"}, {"previously_removed", false}}),
         true},
        {"removal pending uppercase UUID",
         pref("guardian_removal_pending",
              {{"transaction_id", "5F2B8C1E-7A3D-4E9F-B6C2-1D0E8F7A9B3C"}, {"scope", "product_erase"}, {"previously_removed", false}}),
         false},
        {"removal pending scope",
         pref("guardian_removal_pending", {{"transaction_id", uuid}, {"scope", "product_update"}, {"previously_removed", false}}),
         false},
        {"removal pending without previously_removed",
         pref("guardian_removal_pending", {{"transaction_id", uuid}, {"scope", "guardian_remove"}}), false},
        {"audio with null", pref("audio", {{"volume", nullptr}}), false},
        {"update snooze", pref("update_snooze", {{"build", 42}, {"until", 1.5e9}}), true},
        {"null in history", element({{"goal", nullptr}}), false},
        {"string of 16384 bytes", element(std::string(16384, 's')), true},
        {"string of 16385 bytes", element(std::string(16385, 's')), false},
        {"object of 257 members", element(members), false},
        {"member name of 129 bytes", element({{std::string(129, 'n'), 1}}), false},
        {"member name of 128 bytes", element({{std::string(128, 'n'), 1}}), true},
        {"depth 8", element(deep), true},
        {"depth 9", element(JSONValue::array({deep})), false},
        {"10001st element", [&](JSONValue& d) { d["session_history"] = history; d["session_history"].push_back(1); }, false},
        {"10000 elements", [&](JSONValue& d) { d["session_history"] = history; }, true},
        {"fifth key", [](JSONValue& d) { d["x"] = 1; }, false},
        {"preferences removed", [](JSONValue& d) { d.erase("preferences"); }, false},
        {"empty preferences", [](JSONValue& d) { d["preferences"] = JSONValue::object(); }, true},
    };
    StateFixture f;
    QuenlithStateStore store(f.storage);
    for (const auto& c : cases) {
        // On the first pass this call creates the file, so it has to come before the bytes are
        // read.
        const auto before = store.snapshot();
        const std::string bytesBefore = readText(f.file);
        ASSERT_TRUE(before.has_value());
        const bool accepted = store.mutate(c.edit);
        EXPECT_EQ(accepted, c.accepted) << c.name;
        if (accepted) {
            // Works out the expected document by applying the same edit outside the store, then
            // requires memory and disk to match it.
            JSONValue expected = *before;
            c.edit(expected);
            EXPECT_EQ(store.snapshot(), expected) << c.name;
            EXPECT_EQ(readText(f.file), canonicalText(expected)) << c.name;
            // Put the default document back for the next case.
            ASSERT_TRUE(store.mutate([](JSONValue& d) { d = QuenlithStateStore::defaultDocument(); }));
        } else {
            // A refused change must leave no trace, although the edit has already run on the
            // document it was handed.
            EXPECT_EQ(store.snapshot(), before) << c.name;
            EXPECT_EQ(readText(f.file), bytesBefore) << c.name;
        }
    }
    // A change may read the store it changes.
    EXPECT_TRUE(store.mutate([&](JSONValue& d) { d["preferences"]["theme"] = store.preference("theme") == "dark" ? "light" : "dark"; }));
    EXPECT_EQ(store.preference("theme"), JSONValue("light"));
}

// When the document is in place but its folder could not be flushed, memory follows the disk.
TEST(StateStore, MemoryFollowsAPublishedDocumentWhoseFolderFlushFailed) {
    StateFixture f;
    // Every write of this store publishes its document, then fails to flush the folder.
    QuenlithSafeStorage failing(f.root.layout());
    // A nonzero return makes the write fail at that point, and zero lets it go on. Failing at
    // published means the new document has already replaced the old one when the error is
    // reported.
    failing.setWriteHook([](QuenlithSafeStorage::WritePoint p) {
        return p == QuenlithSafeStorage::WritePoint::published ? 5 : 0;
    });
    QuenlithStateStore flaky(failing);
    // The file does not exist yet, so this read also writes the default document and meets the
    // same failure, yet it must still return a value.
    ASSERT_TRUE(flaky.snapshot().has_value());
    EXPECT_FALSE(flaky.mutate([](JSONValue& d) { d["preferences"]["theme"] = "light"; }));
    EXPECT_EQ(flaky.preference("theme"), JSONValue("light"));
    // Reads through the fixture's own storage, which has no hook, to see the disk independently of
    // the flaky store's memory.
    EXPECT_EQ(QuenlithStateStore::durableSnapshot(f.storage, f.storage.dataDirectory())->at("preferences").at("theme"),
              "light");
    // The next change builds on what is on disk, not on the document before.
    EXPECT_FALSE(flaky.mutate([](JSONValue& d) { d["preferences"]["ask_before_blocking"] = false; }));
    const auto onDisk = QuenlithStateStore::durableSnapshot(f.storage, f.storage.dataDirectory());
    // Both changes are present, although mutate() returned false for each. Had the second started
    // from the old document, it would have put the theme back to dark.
    EXPECT_EQ(onDisk->at("preferences").at("theme"), "light");
    EXPECT_EQ(onDisk->at("preferences").at("ask_before_blocking"), false);
}

TEST(StateStore, FreezingAndRemovingSavedData) {
    StateFixture f;
    QuenlithStateStore store(f.storage);
    ASSERT_TRUE(store.snapshot().has_value());
    // Freezing closes the store to reads and even to a change that does nothing, but deletes
    // nothing itself.
    store.freezeForDataRemoval();
    EXPECT_TRUE(store.isFrozenForDataRemoval());
    EXPECT_EQ(store.snapshot(), std::nullopt);
    EXPECT_FALSE(store.mutate([](JSONValue&) {}));
    EXPECT_TRUE(stdfs::exists(f.file));

    QuenlithStateStore other(f.storage);
    // A change that freezes the store while it runs is dropped.
    EXPECT_FALSE(other.mutate([&](JSONValue& d) {
        d["preferences"]["theme"] = "light";
        other.freezeForDataRemoval();
    }));
    EXPECT_EQ(QuenlithStateStore::durableSnapshot(f.storage, f.storage.dataDirectory())->at("preferences").at("theme"),
              "dark");

    QuenlithStateStore remover(f.storage);
    ASSERT_TRUE(remover.snapshot().has_value());
    // Removes the whole data directory, not just the document. The snapshot afterwards must be
    // nullopt, not a freshly created default as on a normal first read.
    EXPECT_TRUE(remover.removeForDataRemoval());
    EXPECT_FALSE(stdfs::exists(f.data));
    EXPECT_EQ(remover.snapshot(), std::nullopt);
}

TEST(StateStore, BrowserPreferencesAndTheAgentsThemeWrite) {
    StateFixture f;
    using Prefs = QuenlithStateStore::BrowserPreferences;
    EXPECT_EQ(QuenlithStateStore::browserPreferencesSnapshot(f.storage), (Prefs{"dark", true}));
    // Runs each save in a child, so nothing the call acquires stays with the test process and
    // affects the next step.
    auto save = [&](const std::string& theme) {
        return inChild([&] { return QuenlithStateStore::saveBrowserThemeWhileGUIAbsent(f.storage, theme) ? "saved" : "not saved"; });
    };
    // No application has ever run: nothing is written.
    EXPECT_EQ(save("light"), "not saved");
    // Takes the writer role in a child that then ends, as an application that ran and quit. From
    // here on the lock is free, and the missing document is what stops the save.
    ASSERT_EQ(inChild([&] { return f.storage.acquireGUIWriter() ? "writer" : "refused"; }), "writer");
    // No document: it is never created from here.
    EXPECT_EQ(save("light"), "not saved");
    EXPECT_FALSE(stdfs::exists(f.file));

    JSONValue document = QuenlithStateStore::defaultDocument();
    // Uses values other than the defaults, so the comparison after the save proves that only the
    // theme changed and the history survived.
    document["preferences"]["ask_before_blocking"] = false;
    document["session_history"] = {{{"goal", "write"}, {"minutes", 25}}};
    f.store(canonicalText(document));
    EXPECT_EQ(QuenlithStateStore::browserPreferencesSnapshot(f.storage), (Prefs{"dark", false}));
    EXPECT_EQ(save("blue"), "not saved");
    EXPECT_EQ(save("light"), "saved");
    document["preferences"]["theme"] = "light";
    EXPECT_EQ(readText(f.file), canonicalText(document));
    EXPECT_EQ(QuenlithStateStore::browserPreferencesSnapshot(f.storage), (Prefs{"light", false}));

    // While an application holds the writer lock the agent writes nothing.
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t app = ::fork();
    if (app == 0) {
        // The child reports y or n, then blocks in read() so that it keeps the lock. It leaves
        // through _exit(), which skips destructors and exit handlers that belong to the parent's
        // copy of the test.
        char c = f.storage.acquireGUIWriter() ? 'y' : 'n';
        (void)!::write(held[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Waiting for the byte guarantees the lock is held before the save is tried; otherwise the
    // result would depend on timing.
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(save("dark"), "not saved");
    (void)!::write(release[1], &c, 1);
    ::waitpid(app, nullptr, 0);
    EXPECT_EQ(QuenlithStateStore::browserPreferencesSnapshot(f.storage).theme, "light");

    // An invalid document reads as the defaults and is not overwritten.
    f.store("{\"schema\":3}");
    // The earlier light and false are gone with the old text, so both values fall back to the
    // defaults together.
    EXPECT_EQ(QuenlithStateStore::browserPreferencesSnapshot(f.storage), (Prefs{"dark", true}));
    EXPECT_EQ(save("light"), "not saved");
    EXPECT_EQ(readText(f.file), "{\"schema\":3}");
}

TEST(StoredStateValidation, Validators) {
    using V = QuenlithStoredStateValidation;
    EXPECT_EQ(V::json("1"), JSONValue(1));
    EXPECT_EQ(V::json("[1,]"), std::nullopt);
    EXPECT_EQ(V::object("[]"), std::nullopt);
    EXPECT_EQ(V::array("[]"), JSONValue::array());
    // Keys come out sorted and the slash stays unescaped. Only containers can be encoded, so the
    // bare string on the next line gives nullopt.
    EXPECT_EQ(V::encodedJSON(JSONValue{{"b", 1}, {"a", "x/y"}}), R"({"a":"x/y","b":1})");
    EXPECT_EQ(V::encodedJSON(JSONValue("x")), std::nullopt);
    // No conversion takes place: 5.0 and true are refused even though both could be turned into an
    // integer.
    EXPECT_EQ(V::exactInteger(JSONValue(5)), 5);
    EXPECT_EQ(V::exactInteger(JSONValue(5.0)), std::nullopt);
    EXPECT_EQ(V::exactInteger(JSONValue(true)), std::nullopt);
    EXPECT_EQ(V::finiteNumber(JSONValue(2.5)), 2.5);
    // An integer is accepted here and widened to a double, but a boolean still does not count as a
    // number.
    EXPECT_EQ(V::finiteNumber(JSONValue(3)), 3.0);
    EXPECT_EQ(V::finiteNumber(JSONValue(false)), std::nullopt);
    // The last argument decides whether an empty string is allowed; the length limit applies
    // either way.
    EXPECT_EQ(V::boundedString(JSONValue(""), 3, false), std::nullopt);
    EXPECT_EQ(V::boundedString(JSONValue(""), 3, true), "");
    EXPECT_EQ(V::boundedString(JSONValue("abcd"), 3, true), std::nullopt);
    // Both limits are 2, so three elements fail and so does a three byte string. One element of
    // the wrong type refuses the whole array.
    EXPECT_EQ(V::stringArray(R"(["a","bb"])", 2, 2), (std::vector<std::string>{"a", "bb"}));
    EXPECT_EQ(V::stringArray(R"(["a","bb","c"])", 2, 2), std::nullopt);
    EXPECT_EQ(V::stringArray(R"(["a","bbb"])", 2, 2), std::nullopt);
    EXPECT_EQ(V::stringArray(R"(["a",1])", 2, 2), std::nullopt);
    // The object must hold the named member alone, with a real boolean: 1 is not taken for true,
    // and an extra member refuses it.
    EXPECT_EQ(V::booleanObject(R"({"enabled":true})", "enabled"), true);
    EXPECT_EQ(V::booleanObject(R"({"enabled":1})", "enabled"), std::nullopt);
    EXPECT_EQ(V::booleanObject(R"({"enabled":true,"x":1})", "enabled"), std::nullopt);
}
