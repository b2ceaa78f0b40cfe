/*
 * Checks how a session status from the backend becomes a countdown title. A JSON status goes
 * through refreshedSnapshot() to a state that holds the seconds left, the pause flag and the
 * capture time, with a focus lock flag beside them; timeItemTitle() then turns that state and a
 * current time into text. The tests pass plain numbers as times, so no clock is involved.
 */
#include <gtest/gtest.h>

#include "app_backend/session_status_snapshot.hpp"

namespace quenlith::application::test {
namespace {

using app::SessionSnapshot;
using app::SessionSnapshotState;
using platform::json::Value;

// Leaves out the optional is_paused and focus_lock keys, which then count as false in the
// snapshot.
Value running(double elapsed, std::int64_t minutes = 25) {
    return Value{{"is_running", true}, {"study_goal", "Write"}, {"duration_minutes", minutes}, {"elapsed_seconds", elapsed}};
}

TEST(SessionSnapshot, RefreshFromStatus) {
    struct Case {
        const char* name;
        Value status;
        std::optional<SessionSnapshotState> expected;
    };
    Value paused = running(0);
    paused["is_paused"] = true;
    paused["focus_lock"] = true;
    Value goalless = running(60.5);
    goalless.erase("study_goal");
    Value textDuration = running(60.5);
    textDuration["duration_minutes"] = "25";
    Value nullPaused = running(0);
    nullPaused["is_paused"] = nullptr;
    // An empty optional means the status could not be decoded, while a default state means it was
    // decoded and no session runs; the lock flag is dropped in that case. Remaining time is
    // minutes * 60 - elapsed, held at zero: 25 min and 60.5 s give 1500 - 60.5 = 1439.5, and 30
    // min with 2000 s gives 0.
    const std::vector<Case> cases = {
        {"25 min, 60.5 s", running(60.5), SessionSnapshotState{SessionSnapshot{1439.5, false, 100}, false}},
        {"beyond the duration", running(2000, 30), SessionSnapshotState{SessionSnapshot{0, false, 100}, false}},
        {"paused and locked", paused, SessionSnapshotState{SessionSnapshot{1500, true, 100}, true}},
        {"null optional keys", nullPaused, SessionSnapshotState{SessionSnapshot{1500, false, 100}, false}},
        {"not running", Value{{"is_running", false}, {"study_goal", ""}, {"duration_minutes", 25}, {"elapsed_seconds", 0},
                              {"focus_lock", true}},
         SessionSnapshotState{}},
        {"no study goal", goalless, std::nullopt},
        {"text duration", textDuration, std::nullopt},
        {"only is_running", Value{{"is_running", false}}, std::nullopt},
        {"not an object", Value::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::refreshedSnapshot(c.status, 100), c.expected) << c.name;
    }
}

TEST(SessionSnapshot, StatusCodingRoundTrips) {
    Value status = running(1.25);
    status["focus_lock"] = false;
    status["extra"] = "ignored";
    const auto decoded = app::SessionStatus::decode(status);
    ASSERT_TRUE(decoded);
    // The unknown key is gone, the absent is_paused stays absent instead of becoming false, and
    // the false focus_lock is still written.
    EXPECT_EQ(decoded->encode(), (Value{{"is_running", true}, {"study_goal", "Write"}, {"duration_minutes", 25},
                                        {"elapsed_seconds", 1.25}, {"focus_lock", false}}));
}

TEST(SessionSnapshot, TimeItemTitles) {
    struct Case {
        SessionSnapshotState state;
        double now;
        std::optional<std::string> title;
    };
    // Seconds are rounded to the nearest: 3599.4 gives 59:59, where rounding up would give
    // 1:00:00, and 245.5 gives 4:06. A running session loses now minus the capture time (1500
    // taken at 10 and seen at 20 is 1490, so 24:50) and stops at 0:00, while a paused one ignores
    // now. The lock changes the wording, not the counting.
    const std::vector<Case> cases = {
        {{}, 0, std::nullopt},
        {{SessionSnapshot{3599.4, false, 10}, false}, 10, "Focusing \u00b7 59:59 left"},
        {{SessionSnapshot{3600, false, 10}, false}, 10, "Focusing \u00b7 1:00:00 left"},
        {{SessionSnapshot{-5, false, 10}, false}, 10, "Focusing \u00b7 0:00 left"},
        {{SessionSnapshot{245.5, false, 10}, false}, 10, "Focusing \u00b7 4:06 left"},
        {{SessionSnapshot{1500, false, 10}, false}, 11, "Focusing \u00b7 24:59 left"},
        {{SessionSnapshot{1500, true, 10}, false}, 500, "Session paused \u00b7 25:00 left"},
        {{SessionSnapshot{1500, true, 10}, true}, 500, "Focus locked \u00b7 25:00 left"},
        {{SessionSnapshot{1500, false, 10}, true}, 20, "Focus locked \u00b7 24:50 left"},
        {{SessionSnapshot{100, false, 10}, false}, 500, "Focusing \u00b7 0:00 left"},
        {{SessionSnapshot{36000 + 61, false, 0}, false}, 0, "Focusing \u00b7 10:01:01 left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::timeItemTitle(c.state, c.now), c.title) << c.title.value_or("(none)");
    }
}

} // namespace
} // namespace quenlith::application::test
