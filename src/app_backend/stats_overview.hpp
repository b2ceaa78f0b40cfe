#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace quenlith::app {

// The statistics page's figures from the completed-session list: focused minutes today, this week and
// last week (per weekday too), blocked applications of this week, averages, the last sessions, the
// streak of days with a session and the all-time totals. Days and weeks are those of the Gregorian
// calendar in `timeZone` (an Olson identifier), weeks starting on Monday; `nowSeconds` is seconds since
// 1970 UTC. Records without a positive "ts_end" are ignored. A pure function: nothing is cached.
platform::json::Value statsOverview(const platform::json::Value& completedSessions, double nowSeconds,
                                    std::string_view timeZone);

// The answer with every figure zero and every list empty (the seven-zero week arrays and the day names
// aside).
platform::json::Value emptyStatsOverview();

// The host's time zone identifier as it is set now (read afresh on each call).
std::string hostTimeZone();

} // namespace quenlith::app
