#include "app_backend/stats_overview.hpp"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace quenlith::app {

using platform::json::Value;

namespace {

constexpr std::array<const char*, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::size_t kTopApplications = 5;
constexpr std::size_t kSparkSessions = 8;

// Sums of hand-edited records stop at the 64-bit range instead of wrapping.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// A JSON number as a whole number, its fraction cut off; 0 for anything else.
std::int64_t wholeNumber(const Value& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!(d > -9.2e18)) {
            return std::numeric_limits<std::int64_t>::min();
        }
        if (!(d < 9.2e18)) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return static_cast<std::int64_t>(d);
    }
    return 0;
}

std::int64_t wholeNumberAt(const Value& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? 0 : wholeNumber(*it);
}

// Seconds to minutes, halves away from zero (89 s is 1 minute, 90 s is 2).
std::int64_t minutesOf(std::int64_t seconds) {
    std::int64_t minutes = seconds / 60;
    const std::int64_t rest = seconds % 60;
    if (rest >= 30) {
        ++minutes;
    } else if (rest <= -30) {
        --minutes;
    }
    return minutes;
}

std::int64_t roundedMean(const std::vector<std::int64_t>& values) {
    if (values.empty()) {
        return 0;
    }
    double sum = 0;
    for (const auto v : values) {
        sum += static_cast<double>(v);
    }
    return std::llround(sum / static_cast<double>(values.size()));
}

struct Rec {
    double end = 0; // milliseconds since 1970, as the calendar counts
    std::int64_t focusMin = 0;
    std::int64_t blocked = 0;
    const Value* top = nullptr; // the "blocked_top" object, read only for this week's records
};

// Day arithmetic of the Gregorian calendar in one time zone. Every answer is the start of a day.
class DayCalendar {
public:
    explicit DayCalendar(std::string_view timeZone) {
        zone_.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
            icu::StringPiece(timeZone.data(), static_cast<std::int32_t>(timeZone.size())))));
        UErrorCode status = U_ZERO_ERROR;
        calendar_ = std::make_unique<icu::GregorianCalendar>(*zone_, status);
        if (U_FAILURE(status)) {
            calendar_.reset();
            return;
        }
        calendar_->setFirstDayOfWeek(UCAL_MONDAY);
    }

    bool usable() const { return calendar_ != nullptr; }
    const icu::TimeZone& zone() const { return *zone_; }

    std::optional<UDate> startOfDay(UDate instant) {
        UErrorCode status = U_ZERO_ERROR;
        calendar_->setTime(instant, status);
        calendar_->set(UCAL_HOUR_OF_DAY, 0);
        calendar_->set(UCAL_MINUTE, 0);
        calendar_->set(UCAL_SECOND, 0);
        calendar_->set(UCAL_MILLISECOND, 0);
        const UDate start = calendar_->getTime(status);
        return U_SUCCESS(status) ? std::optional<UDate>(start) : std::nullopt;
    }

    // The start of the day `days` calendar days after the day starting at `dayStart`.
    std::optional<UDate> addDays(UDate dayStart, int days) {
        UErrorCode status = U_ZERO_ERROR;
        calendar_->setTime(dayStart, status);
        calendar_->add(UCAL_DATE, days, status);
        const UDate moved = calendar_->getTime(status);
        if (U_FAILURE(status)) {
            return std::nullopt;
        }
        return startOfDay(moved);
    }

    // 0 for Monday through 6 for Sunday.
    std::optional<int> weekdayIndex(UDate instant) {
        UErrorCode status = U_ZERO_ERROR;
        calendar_->setTime(instant, status);
        const int weekday = calendar_->get(UCAL_DAY_OF_WEEK, status); // 1 is Sunday
        return U_SUCCESS(status) ? std::optional<int>((weekday + 5) % 7) : std::nullopt;
    }

private:
    std::unique_ptr<icu::TimeZone> zone_;
    std::unique_ptr<icu::GregorianCalendar> calendar_;
};

std::string sinceLabel(UDate earliest, const icu::TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString("LLLL yyyy"), icu::Locale("en_US"), status);
    if (U_FAILURE(status)) {
        return "";
    }
    format.setTimeZone(zone);
    icu::UnicodeString text;
    format.format(earliest, text);
    std::string utf8;
    text.toUTF8String(utf8);
    return "Since " + utf8;
}

} // namespace

Value emptyStatsOverview() {
    const auto zeros = Value::array({0, 0, 0, 0, 0, 0, 0});
    return Value{{"today_min", 0},       {"week_min", 0},          {"last_week_min", 0},
                 {"days", kDayNames},    {"this_wk", zeros},       {"last_wk", zeros},
                 {"blocked", 0},         {"blocked_top", Value::array()}, {"avg_min", 0},
                 {"avg_prev", 0},        {"avg_spark", Value::array()},   {"streak_days", 0},
                 {"sessions_this_week", 0}, {"days_used", 0},      {"all_time_min", 0},
                 {"since_label", ""}};
}

namespace {

// The starts of today, this week, last week and next week in the calendar's zone.
struct WeekBounds {
    UDate today = 0;
    UDate week = 0;
    UDate lastWeek = 0;
    UDate nextWeek = 0;
};

std::optional<WeekBounds> weekBounds(DayCalendar& calendar, double nowSeconds) {
    const auto todayStart = calendar.startOfDay(nowSeconds * 1000.0);
    const auto todayIndex = todayStart ? calendar.weekdayIndex(*todayStart) : std::nullopt;
    const auto weekStart = todayIndex ? calendar.addDays(*todayStart, -*todayIndex) : std::nullopt;
    const auto lastWeekStart = weekStart ? calendar.addDays(*weekStart, -7) : std::nullopt;
    const auto nextWeekStart = weekStart ? calendar.addDays(*weekStart, 7) : std::nullopt;
    if (!lastWeekStart || !nextWeekStart) {
        return std::nullopt;
    }
    return WeekBounds{*todayStart, *weekStart, *lastWeekStart, *nextWeekStart};
}

// The records that have an end, in the order they ended; anything else in the list is passed over.
std::vector<Rec> endedRecords(const Value& completedSessions) {
    std::vector<Rec> records;
    if (!completedSessions.is_array()) {
        return records;
    }
    records.reserve(completedSessions.size());
    for (const auto& record : completedSessions) {
        if (!record.is_object()) {
            continue;
        }
        const auto end = record.find("ts_end");
        if (end == record.end() || !end->is_number() || !(end->get<double>() > 0)) {
            continue;
        }
        Rec rec;
        rec.end = end->get<double>() * 1000.0;
        rec.focusMin = minutesOf(wholeNumberAt(record, "focus_seconds"));
        rec.blocked = wholeNumberAt(record, "blocked_count");
        if (const auto top = record.find("blocked_top"); top != record.end() && top->is_object()) {
            rec.top = &*top;
        }
        records.push_back(std::move(rec));
    }
    std::stable_sort(records.begin(), records.end(), [](const Rec& a, const Rec& b) { return a.end < b.end; });
    return records;
}

struct Tallies {
    std::int64_t todayMin = 0;
    std::int64_t weekMin = 0;
    std::int64_t lastWeekMin = 0;
    std::int64_t blocked = 0;
    std::int64_t allTime = 0;
    std::array<std::int64_t, 7> thisWeek{};
    std::array<std::int64_t, 7> lastWeek{};
    std::map<std::string, std::int64_t> topTable;
    std::vector<std::int64_t> thisWeekSessions;
    std::vector<std::int64_t> lastWeekSessions;
    std::set<UDate> days;
};

void countThisWeek(Tallies& tallies, const Rec& rec, int dayIndex) {
    tallies.weekMin = add(tallies.weekMin, rec.focusMin);
    tallies.thisWeek[dayIndex] = add(tallies.thisWeek[dayIndex], rec.focusMin);
    tallies.blocked = add(tallies.blocked, rec.blocked);
    if (rec.top != nullptr) {
        for (const auto& [name, count] : rec.top->items()) {
            auto& total = tallies.topTable[name];
            total = add(total, wholeNumber(count));
        }
    }
    tallies.thisWeekSessions.push_back(rec.focusMin);
}

Tallies tally(DayCalendar& calendar, const std::vector<Rec>& records, const WeekBounds& bounds) {
    Tallies tallies;
    // Records are in time order, so one day's start and weekday serve every record of that day.
    std::optional<UDate> dayStart, nextDayStart;
    int dayIndex = 0;
    for (const auto& rec : records) {
        tallies.allTime = add(tallies.allTime, rec.focusMin);
        if (!dayStart || rec.end < *dayStart || !nextDayStart || rec.end >= *nextDayStart) {
            dayStart = calendar.startOfDay(rec.end);
            const auto index = dayStart ? calendar.weekdayIndex(*dayStart) : std::nullopt;
            nextDayStart = dayStart ? calendar.addDays(*dayStart, 1) : std::nullopt;
            if (!index) {
                dayStart.reset();
            }
            dayIndex = index.value_or(0);
        }
        if (dayStart) {
            tallies.days.insert(*dayStart);
        }
        if (rec.end >= bounds.today) {
            tallies.todayMin = add(tallies.todayMin, rec.focusMin);
        }
        if (rec.end >= bounds.week && rec.end < bounds.nextWeek) {
            countThisWeek(tallies, rec, dayIndex);
        } else if (rec.end >= bounds.lastWeek && rec.end < bounds.week) {
            tallies.lastWeekMin = add(tallies.lastWeekMin, rec.focusMin);
            tallies.lastWeek[dayIndex] = add(tallies.lastWeek[dayIndex], rec.focusMin);
            tallies.lastWeekSessions.push_back(rec.focusMin);
        }
    }
    return tallies;
}

Value blockedTop(const std::map<std::string, std::int64_t>& topTable) {
    std::vector<std::pair<std::string, std::int64_t>> top(topTable.begin(), topTable.end());
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Value blockedTop = Value::array();
    for (std::size_t i = 0; i < top.size() && i < kTopApplications; ++i) {
        blockedTop.push_back(Value{{"name", top[i].first}, {"n", top[i].second}});
    }
    return blockedTop;
}

Value spark(const std::vector<Rec>& records) {
    Value spark = Value::array();
    for (std::size_t i = records.size() - std::min(records.size(), kSparkSessions); i < records.size(); ++i) {
        spark.push_back(records[i].focusMin);
    }
    return spark;
}

// Days in a row with a session, back from today; a streak still counts today before its first session.
std::int64_t streakDays(DayCalendar& calendar, const std::set<UDate>& days, UDate todayStart) {
    std::int64_t streak = 0;
    std::optional<UDate> cursor = todayStart;
    if (!days.contains(*cursor)) {
        if (const auto yesterday = calendar.addDays(*cursor, -1)) {
            cursor = yesterday;
        }
    }
    while (cursor && days.contains(*cursor)) {
        ++streak;
        cursor = calendar.addDays(*cursor, -1);
    }
    return streak;
}

} // namespace

Value statsOverview(const Value& completedSessions, double nowSeconds, std::string_view timeZone) {
    DayCalendar calendar(timeZone);
    if (!calendar.usable()) {
        return emptyStatsOverview();
    }
    const auto bounds = weekBounds(calendar, nowSeconds);
    if (!bounds) {
        return emptyStatsOverview();
    }
    const auto records = endedRecords(completedSessions);
    const auto tallies = tally(calendar, records, *bounds);
    return Value{{"today_min", tallies.todayMin},
                 {"week_min", tallies.weekMin},
                 {"last_week_min", tallies.lastWeekMin},
                 {"days", kDayNames},
                 {"this_wk", tallies.thisWeek},
                 {"last_wk", tallies.lastWeek},
                 {"blocked", tallies.blocked},
                 {"blocked_top", blockedTop(tallies.topTable)},
                 {"avg_min", roundedMean(tallies.thisWeekSessions)},
                 {"avg_prev", roundedMean(tallies.lastWeekSessions)},
                 {"avg_spark", spark(records)},
                 {"streak_days", streakDays(calendar, tallies.days, bounds->today)},
                 {"sessions_this_week", static_cast<std::int64_t>(tallies.thisWeekSessions.size())},
                 {"days_used", static_cast<std::int64_t>(tallies.days.size())},
                 {"all_time_min", tallies.allTime},
                 {"since_label", records.empty() ? std::string() : sinceLabel(records.front().end, calendar.zone())}};
}

std::string hostTimeZone() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    zone->getID(id);
    std::string utf8;
    id.toUTF8String(utf8);
    return utf8;
}

} // namespace quenlith::app
