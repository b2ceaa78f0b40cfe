#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/value.hpp"

namespace quenlith::app {

// The few fields of the session status the menu-bar item needs, decoded strictly: the four required
// keys must be present with their types, the two optional ones when present must be booleans.
struct SessionStatus {
    bool is_running = false;
    std::optional<bool> is_paused;
    std::string study_goal;
    std::int64_t duration_minutes = 0;
    double elapsed_seconds = 0;
    std::optional<bool> focus_lock;

    static std::optional<SessionStatus> decode(const platform::json::Value& status);
    platform::json::Value encode() const;
    friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// The sample the menu counts down from.
struct SessionSnapshot {
    double remaining = 0; // seconds at `at`
    bool paused = false;
    double at = 0;        // sample time, seconds on the sampling clock
    friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

// What the menu-bar item shows of the session.
struct SessionSnapshotState {
    std::optional<SessionSnapshot> sessionSnapshot;
    bool focusLockActive = false;
    friend bool operator==(const SessionSnapshotState&, const SessionSnapshotState&) = default;
};

// One refresh: the new state from `status` sampled at `now`, or none when the status does not decode
// (the previous state stays).
std::optional<SessionSnapshotState> refreshedSnapshot(const platform::json::Value& status, double now);

// The time entry's title ("Focusing · 24:59 left"); none when no session runs (the entry is hidden and
// the tooltip reads "Quenlith").
std::optional<std::string> timeItemTitle(const SessionSnapshotState& state, double now);

// "%d:%02d" below one hour, "%d:%02d:%02d" from one hour on, of `remaining` rounded half away from zero
// (negatives count as 0).
std::string remainingTimeText(double remaining);

} // namespace quenlith::app
