/*
 * Checks how completed sessions become the figures of the statistics overview: minutes, week rows,
 * averages, streak and blocked applications. One table gives statsOverview its records, the
 * present moment and a time zone, and each row's check looks at the figures that row is about.
 * Because the moment is passed in, a row does not depend on when the tests run. The last test goes
 * through the backend's GET route instead, with the session in the stored document and a zone that
 * changes between two requests.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "app_backend/stats_overview.hpp"
#include "backend_fixture.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::app::test {
namespace {

// Seconds since 1970 of a UTC time "YYYY-MM-DDTHH:MM".
double utc(const char* text) {
    // Zeroed first, because strptime sets only the fields its format names; the seconds stay 0.
    std::tm t{};
    ::strptime(text, "%Y-%m-%dT%H:%M", &t);
    // timegm reads the fields as UTC, where mktime would apply the time zone of the machine
    // running the tests.
    return static_cast<double>(::timegm(&t));
}

// A session as the store lists it, reduced to the fields these figures need. The length is in
// seconds while the expected figures are in minutes, so 600 shows up as 10.
Value record(const char* end, Value focusSeconds, Value blockedCount = 0, Value top = Value::object()) {
    return Value{{"ts_end", utc(end)}, {"focus_seconds", std::move(focusSeconds)}, {"blocked_count", std::move(blockedCount)},
                 {"blocked_top", std::move(top)}};
}

// Minutes as a JSON array. For the week rows the first entry is Monday, so {0, 0, 3, 0, 0, 0, 0}
// means 3 minutes on Wednesday; for avg_spark the entries are sessions, not days.
Value week(std::vector<int> minutes) { return Value(minutes); }

// One hour ahead of UTC in winter and two in summer, so a session late in the UTC evening can
// belong to the next local day.
constexpr const char* kBerlin = "Europe/Berlin";

TEST(StatsOverviewTest, FiguresOfTheCompletedSessions) {
    struct Case {
        const char* name;
        Value records;
        // UTC text that fixes which day is today and which week is the current one.
        const char* now;
        const char* zone;
        // Gets the whole answer but tests only what the row is about; the loop below adds the
        // checks common to all rows.
        std::function<void(const Value&)> check;
    };
    // Summer time began in Berlin on Sunday 2026-03-29 at 02:00; Monday 2026-03-30 starts at 22:00 UTC
    // the day before, Monday 2026-03-23 at 23:00 UTC.
    const std::vector<Case> cases = {
        {"week boundaries across the March change",
         Value::array({
             record("2026-03-29T21:30", 600),  // Sunday 23:30 summer time: last week, Sunday
             record("2026-03-29T22:10", 900),  // Monday 00:10: this week, Monday, today
             record("2026-03-22T23:30", 1200), // Monday 23 March 00:30 winter time: last week, Monday
             record("2026-03-22T22:30", 300),  // Sunday 22 March 23:30: the week before, all-time only
         }),
         "2026-03-30T06:00", kBerlin,
         [](const Value& a) {
             // Monday began at 22:00 UTC, so only the 900 s session counts: 900 / 60 = 15 for
             // today and for the week. With the winter offset Monday would begin at 23:00 UTC and
             // this session would slip into last week.
             EXPECT_EQ(a["today_min"], 15);
             EXPECT_EQ(a["week_min"], 15);
             EXPECT_EQ(a["last_week_min"], 30);
             EXPECT_EQ(a["this_wk"], week({15, 0, 0, 0, 0, 0, 0}));
             // 1200 s on Monday and 600 s on Sunday, together the 30 above. The 300 s session
             // ended at 22:30 UTC, half an hour before that Monday began.
             EXPECT_EQ(a["last_wk"], week({20, 0, 0, 0, 0, 0, 10}));
             EXPECT_EQ(a["avg_min"], 15);
             EXPECT_EQ(a["avg_prev"], 15);
             // One entry per session, oldest first, although the records are listed in another
             // order.
             EXPECT_EQ(a["avg_spark"], week({5, 20, 10, 15}));
             EXPECT_EQ(a["sessions_this_week"], 1);
             // The local dates are the 22nd, 23rd, 29th and 30th. Only the last two form an
             // unbroken run up to today, hence the streak of 2.
             EXPECT_EQ(a["days_used"], 4);
             EXPECT_EQ(a["streak_days"], 2);
             EXPECT_EQ(a["all_time_min"], 50);
             EXPECT_EQ(a["since_label"], "Since March 2026");
         }},
        {"the same records counted in UTC",
         Value::array({record("2026-03-29T21:30", 600), record("2026-03-29T22:10", 900)}), "2026-03-30T06:00", "UTC",
         [](const Value& a) {
             // Counted in UTC, both sessions end on Sunday the 29th, so their 600 + 900 s land in
             // one day of last week.
             EXPECT_EQ(a["today_min"], 0);
             EXPECT_EQ(a["week_min"], 0);
             EXPECT_EQ(a["last_wk"], week({0, 0, 0, 0, 0, 0, 25}));
             EXPECT_EQ(a["days_used"], 1);
             // Today has no session yet, but yesterday's still holds the streak at 1.
             EXPECT_EQ(a["streak_days"], 1);
         }},
        {"89, 90 and 29 seconds",
         Value::array({record("2026-04-01T08:00", 89), record("2026-04-01T09:00", 90), record("2026-04-01T10:00", 29)}),
         "2026-04-01T12:00", kBerlin,
         [](const Value& a) {
             // 89 + 90 + 29 = 208 s, about 3.47 minutes, which gives 3.
             EXPECT_EQ(a["today_min"], 3);
             EXPECT_EQ(a["this_wk"], week({0, 0, 3, 0, 0, 0, 0}));
             EXPECT_EQ(a["sessions_this_week"], 3);
             EXPECT_EQ(a["avg_min"], 1);
             // Each session is rounded to the nearest minute with halves going up: 1.48 to 1, 1.5
             // to 2 and 0.48 to 0.
             EXPECT_EQ(a["avg_spark"], week({1, 2, 0}));
         }},
        {"ts_end 0, negative, not a number, and in the future",
         Value::array({
             Value{{"ts_end", 0}, {"focus_seconds", 6000}},
             Value{{"ts_end", -5}, {"focus_seconds", 6000}},
             Value{{"ts_end", "1775000000"}, {"focus_seconds", 6000}},
             Value{{"focus_seconds", 6000}},
             record("2026-04-02T10:00", 600), // Thursday, after now
         }),
         "2026-04-01T12:00", kBerlin,
         [](const Value& a) {
             // The four records without a usable ts_end would add 100 minutes each if they
             // counted. The session that ends tomorrow does count, and its 10 minutes appear here
             // as well as under Thursday.
             EXPECT_EQ(a["today_min"], 10);
             EXPECT_EQ(a["week_min"], 10);
             EXPECT_EQ(a["this_wk"], week({0, 0, 0, 10, 0, 0, 0}));
             EXPECT_EQ(a["all_time_min"], 10);
             EXPECT_EQ(a["days_used"], 1);
             // Neither today nor yesterday has a session, and one dated tomorrow starts no streak.
             EXPECT_EQ(a["streak_days"], 0);
         }},
        {"streak over the last three days, none today",
         Value::array({record("2026-03-29T10:00", 60), record("2026-03-30T10:00", 60), record("2026-03-31T10:00", 60)}),
         "2026-04-01T12:00", kBerlin, [](const Value& a) { EXPECT_EQ(a["streak_days"], 3); }},
        {"streak with today as well",
         Value::array({record("2026-03-29T10:00", 60), record("2026-03-30T10:00", 60), record("2026-03-31T10:00", 60),
                       record("2026-04-01T10:00", 60)}),
         "2026-04-01T12:00", kBerlin, [](const Value& a) { EXPECT_EQ(a["streak_days"], 4); }},
        {"streak of today and the day before yesterday",
         Value::array({record("2026-03-30T10:00", 60), record("2026-04-01T10:00", 60)}), "2026-04-01T12:00", kBerlin,
         [](const Value& a) { EXPECT_EQ(a["streak_days"], 1); }},
        {"10 and 15 minutes average 13",
         Value::array({record("2026-03-30T10:00", 600), record("2026-03-31T10:00", 900)}), "2026-04-01T12:00", kBerlin,
         [](const Value& a) { EXPECT_EQ(a["avg_min"], 13); }},
        {"blocked applications merged and cut at five",
         Value::array({
             record("2026-03-30T10:00", 60, 2, Value{{"a", 3}, {"b", 1}}),
             record("2026-03-31T10:00", 60, 3, Value{{"a", 2}, {"c", 4}, {"d", 1}, {"e", 1.7}, {"f", 2}, {"g", "x"}}),
             record("2026-03-27T10:00", 60, 9, Value{{"z", 100}}), // last week
         }),
         "2026-04-01T12:00", kBerlin,
         [](const Value& a) {
             // 2 + 3 from this week. The 9 of the 27th stay out, and so does z, whose 100 would
             // otherwise head the list below.
             EXPECT_EQ(a["blocked"], 5);
             const auto& top = a["blocked_top"];
             ASSERT_EQ(top.size(), 5u);
             // Counts of the same name are added across records, 3 + 2 for a. The outer
             // parentheses keep the commas inside the braces from splitting the macro's arguments.
             EXPECT_EQ(top[0], (Value{{"name", "a"}, {"n", 5}}));
             EXPECT_EQ(top[1], (Value{{"name", "c"}, {"n", 4}}));
             EXPECT_EQ(top[2], (Value{{"name", "f"}, {"n", 2}}));
             // The last two places go to names with equal counts, so the test leaves open which
             // names they are. If the 1.7 of e were rounded up to 2, the fourth place would hold a
             // 2; the text count of g earns no place.
             for (int i : {3, 4}) {
                 EXPECT_EQ(top[i]["n"], 1);
                 EXPECT_NE(top[i]["name"], "g");
             }
         }},
        {"since label of the earliest record in the time zone",
         Value::array({record("2026-03-30T10:00", 60), record("2025-12-31T23:30", 60)}), "2026-04-01T12:00", kBerlin,
         [](const Value& a) { EXPECT_EQ(a["since_label"], "Since January 2026"); }},
        {"no records", Value::array(), "2026-04-01T12:00", kBerlin,
         [](const Value& a) { EXPECT_EQ(a, emptyStatsOverview()); }},
        {"not a list", Value::object(), "2026-04-01T12:00", kBerlin,
         [](const Value& a) { EXPECT_EQ(a, emptyStatsOverview()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = statsOverview(c.records, utc(c.now), c.zone);
        // Tested for the rows without records too, so a key dropped when there is nothing to
        // report fails here.
        EXPECT_EQ(answer.size(), 16u);
        EXPECT_EQ(answer["days"], Value::array({"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}));
        c.check(answer);
    }
}

TEST(StatsOverviewTest, EmptyAnswer) {
    // Two rows of the table above compare with this answer as a whole, so its own content is
    // pinned down here.
    const auto a = emptyStatsOverview();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a["this_wk"], week({0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a["blocked_top"], Value::array());
    EXPECT_EQ(a["avg_spark"], Value::array());
    EXPECT_EQ(a["since_label"], "");
    EXPECT_EQ(a["streak_days"], 0);
}

TEST(StatsOverviewTest, RouteCountsTheStoredListInTheZoneOfTheRequest) {
    auto document = storage::QuenlithStateStore::defaultDocument();
    // Sunday 2023-12-31 23:30 UTC is Monday 00:30 in Berlin; the fixture's clock reads 2024-01-01 00:00 UTC.
    document["completed_sessions"] = Value::array({Value{{"ts_start", 1704063600.0},
                                                         {"ts_end", 1704065400.0},
                                                         {"duration_min_planned", 25},
                                                         {"focus_seconds", 1500},
                                                         {"goal", "Read"},
                                                         {"completed_naturally", true},
                                                         {"blocked_count", 0},
                                                         {"blocked_top", Value::object()}}});
    BackendFixture t(session::SessionManagerRole::application, *storage::QuenlithStrictJSON::canonicalData(document));
    std::string zone = kBerlin;
    // Captured by reference: assigning to the string changes the zone for the next request, with
    // the same backend and stored list.
    t.zone = [&zone] { return zone; };
    auto answer = t.backend->handleGET("/api/stats/overview", {});
    EXPECT_EQ(answer.status, 200);
    // 1500 focus seconds make 25; the 30 minutes between ts_start and ts_end are not what is
    // counted.
    EXPECT_EQ(bodyOf(answer)["today_min"], 25);
    EXPECT_EQ(bodyOf(answer)["this_wk"], week({25, 0, 0, 0, 0, 0, 0}));
    zone = "UTC";
    answer = t.backend->handleGET("/api/stats/overview", {});
    // In UTC the session ended half an hour before today began, on the Sunday of last week.
    EXPECT_EQ(bodyOf(answer)["today_min"], 0);
    EXPECT_EQ(bodyOf(answer)["last_wk"], week({0, 0, 0, 0, 0, 0, 25}));
}

} // namespace
} // namespace quenlith::app::test
