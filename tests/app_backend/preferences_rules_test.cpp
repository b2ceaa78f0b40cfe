/*
 * Checks the POST routes that change stored settings: preferences, browser rules, site policy and
 * the model's shares. Each test sends a body through handlePOST and compares both the answer and
 * what the store or the recording neighbour holds afterwards, so a refusal has to leave the old
 * value in place. A running session, simulated by is_running in the agent's cached state, freezes
 * the rules, the site policy and a change of the ask option. Unusable bodies are treated
 * differently: preferences refuse them, while rules and site policy read them as empty and answer
 * 200.
 */
#include <gtest/gtest.h>

#include "backend_fixture.hpp"

namespace quenlith::app::test {
namespace {

const Value kFrozenOptions{{"status", "error"}, {"error", "Session options are frozen until the current session ends."}};
const Value kInvalid{{"status", "error"}, {"error", "invalid_preferences"}};

TEST(BackendPreferencesTest, KeyCheckMergeAndTheAskOptionGate) {
    struct Row {
        const char* name;
        bool running;
        std::string body;
        int status;
        Value answer; // null: the stored preferences
    };
    const std::vector<Row> rows = {
        {"not an object", false, "[1]", 400, kInvalid},
        {"a key outside the list", false, R"({"theme":"dark","colour":"red"})", 400, kInvalid},
        // The store would refuse it anyway; refused here before anything is written.
        {"the legacy marker", false, R"({"theme":"dark","_legacy_migrated":true})", 400, kInvalid},
        {"empty object", false, "{}", 200, nullptr},
        {"theme", true, R"({"theme":"dark"})", 200, nullptr},
        // The stored value is true, so true is no change, even while a session runs.
        {"ask unchanged while running", true, R"({"ask_before_blocking":true})", 200, nullptr},
        {"ask changed while running", true, R"({"ask_before_blocking":false})", 409, kFrozenOptions},
        {"ask changed while idle", false, R"({"ask_before_blocking":false})", 200, nullptr},
        {"a value the store refuses", false, R"({"theme":"purple"})", 400, kInvalid},
    };
    for (const auto& row : rows) {
        BackendFixture b;
        // No session is started here; the cached flag alone makes the backend treat one as
        // running.
        b.agent->cached = Value{{"is_running", row.running}};
        const auto answer = b.backend->handlePOST("/api/preferences", row.body);
        EXPECT_EQ(answer.status, row.status) << row.name;
        // Read back after the request. A store without a preferences section would compare as an
        // empty object.
        const auto stored = b.f.store->dictionary("preferences").value_or(Value::object());
        if (row.answer.is_null()) {
            EXPECT_EQ(bodyOf(answer), stored) << row.name;
            // bodyOf takes a response, so the request text is wrapped in a throwaway one to parse
            // it with the same helper. For "{}" the loop below runs zero times, and only the
            // equality above is checked.
            const auto request = bodyOf({0, "", row.body});
            for (const auto& [key, value] : request.items()) {
                EXPECT_EQ(stored.value(key, Value()), value) << row.name << " " << key;
            }
        } else {
            EXPECT_EQ(bodyOf(answer), row.answer) << row.name;
            // The comparison with the defaults catches a partial write: in the row with the legacy
            // marker the theme is valid by itself, and storing it before refusing the other key
            // would show up here as "dark".
            EXPECT_EQ(stored, storage::QuenlithStateStore::defaultDocument()["preferences"])
                << row.name << ": a refusal stores nothing";
        }
    }
}

TEST(BackendRulesTest, RulesAreBuiltFromObjectsAndFrozenWhileASessionRuns) {
    struct Row {
        const char* name;
        std::string body;
        std::vector<neighbours::BrowserRule> stored;
    };
    // An object without a host is skipped and the others are kept, so three elements give two
    // rules. An element that is not an object, such as 3, voids the whole list, including the good
    // rule before it. A missing include_subdomains becomes false and a missing action becomes
    // "redirect".
    const std::vector<Row> rows = {
        {"defaults and a skipped element", R"({"rules":[{"id":"a","host":"x.org"},{"id":"b"},
            {"id":"c","host":"y.org","include_subdomains":true,"action":"close"}]})",
         {{"a", "x.org", false, "redirect"}, {"c", "y.org", true, "close"}}},
        {"a number among the elements clears", R"({"rules":[{"id":"a","host":"x.org"},3]})", {}},
        {"no rules key clears", R"({})", {}},
        {"not JSON clears", "nope", {}},
    };
    for (const auto& row : rows) {
        BackendFixture b;
        // A request replaces the list and does not merge into it: this rule appears in none of the
        // expected results, even when the body cannot be read.
        b.browsers->stored = {{"old", "old.org", false, "allow"}};
        const auto answer = b.backend->handlePOST("/api/browser/rules", row.body);
        EXPECT_EQ(answer.status, 200) << row.name;
        EXPECT_EQ(b.browsers->stored, row.stored) << row.name;
        const auto rules = bodyOf(answer)["rules"];
        // Asserted because the loop below uses positions in the answer to index row.stored. The
        // answer must list the rules in stored order with all four keys, defaulted ones included.
        ASSERT_EQ(rules.size(), row.stored.size()) << row.name;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            EXPECT_EQ(rules[i], (Value{{"id", row.stored[i].id}, {"host", row.stored[i].host},
                                       {"include_subdomains", row.stored[i].includeSubdomains},
                                       {"action", row.stored[i].action}}));
        }
    }

    BackendFixture b;
    b.agent->cached = Value{{"is_running", true}};
    b.browsers->stored = {{"old", "old.org", false, "allow"}};
    // While idle, "{}" clears the rules, as the table above shows, so the one rule left afterwards
    // proves that the refusal came before any write.
    auto answer = b.backend->handlePOST("/api/browser/rules", "{}");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "error"}, {"error", "Site rules are frozen until the current session ends."}}));
    EXPECT_EQ(b.browsers->stored.size(), 1u);
    answer = b.backend->handlePOST("/api/site-policy", R"({"mode":"allowlist"})");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "error"}, {"error", "Site policy is frozen until the current session ends."}}));
    EXPECT_EQ(b.browsers->mode, "blocklist");
}

TEST(BackendSitePolicyTest, ModeListsAndDefaults) {
    struct Row {
        std::string body;
        std::string mode;
        std::vector<std::string> blocklist, allowlist;
    };
    // The mode is matched exactly: "Allowlist" with a capital falls back to "blocklist", yet the
    // list sent with it is still stored. A list holding anything but strings counts as empty as a
    // whole, so ["a.org",1] stores no host but does not stop the mode from changing.
    const std::vector<Row> rows = {
        {R"({"mode":"allowlist","allowlist":["a.org"],"blocklist":["b.org"]})", "allowlist", {"b.org"}, {"a.org"}},
        {R"({"mode":"Allowlist","allowlist":["a.org"]})", "blocklist", {}, {"a.org"}},
        {R"({"mode":"allowlist","allowlist":["a.org",1]})", "allowlist", {}, {}},
        {"[]", "blocklist", {}, {}},
    };
    for (const auto& row : rows) {
        BackendFixture b;
        const auto answer = b.backend->handlePOST("/api/site-policy", row.body);
        EXPECT_EQ(answer.status, 200) << row.body;
        EXPECT_EQ(b.browsers->mode, row.mode) << row.body;
        EXPECT_EQ(b.browsers->blocklist, row.blocklist) << row.body;
        EXPECT_EQ(b.browsers->allowlist, row.allowlist) << row.body;
        // Lists that ended up empty must still be in the answer, as empty arrays.
        EXPECT_EQ(bodyOf(answer),
                  (Value{{"mode", row.mode}, {"blocklist", row.blocklist}, {"allowlist", row.allowlist}, {"status", "ok"}}));
    }
}

// A session carries at most 512 site rules: a longer policy is refused whole and the one in place
// stays, rather than one answered "ok" and then never carried.
TEST(BackendSitePolicyTest, MoreSitesThanASessionHoldsAreRefusedAndLeaveThePolicyInPlace) {
    const Value refusal{{"status", "error"}, {"error", "A session holds at most 512 site rules. Remove some sites and try again."}};
    // Every id and host is different, r0 with site0.org, r1 with site1.org and so on, so the count
    // could not fall below the limit by merging equal entries.
    const auto rules = [](std::size_t count) {
        Value list = Value::array();
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back(Value{{"id", "r" + std::to_string(i)}, {"host", "site" + std::to_string(i) + ".org"}});
        }
        return Value{{"rules", list}}.dump();
    };
    const auto hosts = [](std::size_t count) {
        std::vector<std::string> list;
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back("site" + std::to_string(i) + ".org");
        }
        return list;
    };
    struct Row {
        const char* name;
        const char* path;
        std::string body;
        bool accepted;
    };
    // 512 and 513 lie on either side of the limit, and 100,000 must get the same sentence. For a
    // site policy only the list of the chosen mode counts: the last row passes with one allowed
    // host although its blocklist holds 1000.
    const std::vector<Row> rows = {
        {"512 rules", "/api/browser/rules", rules(512), true},
        {"513 rules", "/api/browser/rules", rules(513), false},
        {"100,000 rules", "/api/browser/rules", rules(100000), false},
        {"512 blocked hosts", "/api/site-policy", Value{{"mode", "blocklist"}, {"blocklist", hosts(512)}}.dump(), true},
        {"513 blocked hosts", "/api/site-policy", Value{{"mode", "blocklist"}, {"blocklist", hosts(513)}}.dump(), false},
        {"100,000 allowed hosts", "/api/site-policy", Value{{"mode", "allowlist"}, {"allowlist", hosts(100000)}}.dump(), false},
        {"a long list of the other mode", "/api/site-policy",
         Value{{"mode", "allowlist"}, {"allowlist", hosts(1)}, {"blocklist", hosts(1000)}}.dump(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BackendFixture b;
        // A known rule and a known blocked host are put in place first, so that the checks after a
        // refusal can tell an untouched policy from one that was cleared or cut to 512 entries.
        const std::vector<neighbours::BrowserRule> before = {{"old", "old.org", false, "allow"}};
        b.browsers->stored = before;
        b.browsers->blocklist = {"old.org"};
        const auto answer = b.backend->handlePOST(row.path, row.body);
        if (row.accepted) {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(bodyOf(answer)["status"], "ok");
            continue;
        }
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(bodyOf(answer), refusal);
        EXPECT_EQ(b.browsers->stored, before);
        EXPECT_EQ(b.browsers->mode, "blocklist");
        EXPECT_EQ(b.browsers->blocklist, std::vector<std::string>{"old.org"});
    }
}

TEST(BackendModelConfigTest, NumbersSetTheSharesAsIntegers) {
    BackendFixture b;
    const auto answer = b.backend->handlePOST("/api/llm/config", R"({"cpu_percent":42.9,"gpu_percent":"90"})");
    EXPECT_EQ(answer.status, 200);
    // Fractions are cut off and not rounded, so 42.9 becomes 42. A number in quotes is not taken
    // as a number: "90" leaves the gpu share alone without stopping the cpu share in the same
    // body.
    EXPECT_EQ(b.model->cpu, std::vector<int>{42});
    EXPECT_TRUE(b.model->gpu.empty());
    EXPECT_EQ(bodyOf(answer), b.model->config);
}

} // namespace
} // namespace quenlith::app::test
