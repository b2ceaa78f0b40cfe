#include "app_backend/session_status_snapshot.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quenlith::app {

using platform::json::Value;

std::optional<SessionStatus> SessionStatus::decode(const Value& status) {
    if (!status.is_object()) {
        return std::nullopt;
    }
    const auto running = status.find("is_running");
    const auto goal = status.find("study_goal");
    const auto duration = status.find("duration_minutes");
    const auto elapsed = status.find("elapsed_seconds");
    if (running == status.end() || !running->is_boolean() || goal == status.end() || !goal->is_string() ||
        duration == status.end() || elapsed == status.end() || !elapsed->is_number()) {
        return std::nullopt;
    }
    SessionStatus decoded;
    decoded.is_running = running->get<bool>();
    decoded.study_goal = goal->get<std::string>();
    if (duration->is_number_integer()) {
        if (duration->is_number_unsigned() &&
            duration->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        decoded.duration_minutes = duration->get<std::int64_t>();
    } else if (duration->is_number_float()) {
        // A whole number written with a fraction still decodes as an integer; anything else does not.
        const double value = duration->get<double>();
        if (!std::isfinite(value) || std::trunc(value) != value || value < -9.2e18 || value > 9.2e18) {
            return std::nullopt;
        }
        decoded.duration_minutes = static_cast<std::int64_t>(value);
    } else {
        return std::nullopt;
    }
    decoded.elapsed_seconds = elapsed->get<double>();
    for (const auto& [key, field] : {std::pair{"is_paused", &decoded.is_paused}, std::pair{"focus_lock", &decoded.focus_lock}}) {
        const auto found = status.find(key);
        if (found == status.end() || found->is_null()) {
            continue;
        }
        if (!found->is_boolean()) {
            return std::nullopt;
        }
        *field = found->get<bool>();
    }
    return decoded;
}

Value SessionStatus::encode() const {
    Value out{{"is_running", is_running},
              {"study_goal", study_goal},
              {"duration_minutes", duration_minutes},
              {"elapsed_seconds", elapsed_seconds}};
    if (is_paused) {
        out["is_paused"] = *is_paused;
    }
    if (focus_lock) {
        out["focus_lock"] = *focus_lock;
    }
    return out;
}

std::optional<SessionSnapshotState> refreshedSnapshot(const Value& status, double now) {
    const auto decoded = SessionStatus::decode(status);
    if (!decoded) {
        return std::nullopt;
    }
    SessionSnapshotState state;
    if (decoded->is_running) {
        state.focusLockActive = decoded->focus_lock.value_or(false);
        const double remaining =
            static_cast<double>(decoded->duration_minutes) * 60.0 - decoded->elapsed_seconds;
        state.sessionSnapshot = SessionSnapshot{remaining < 0 ? 0.0 : remaining, decoded->is_paused.value_or(false), now};
    }
    return state;
}

std::string remainingTimeText(double remaining) {
    double rounded = std::round(remaining); // halves away from zero
    if (!(rounded > 0)) {
        rounded = 0;
    }
    const auto secs = rounded > 9.0e15 ? static_cast<long long>(9.0e15) : static_cast<long long>(rounded);
    if (secs <= 3599) {
        return fmt::format("{}:{:02}", secs / 60, secs % 60);
    }
    return fmt::format("{}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
}

std::optional<std::string> timeItemTitle(const SessionSnapshotState& state, double now) {
    if (!state.sessionSnapshot) {
        return std::nullopt;
    }
    const SessionSnapshot& snapshot = *state.sessionSnapshot;
    double remaining = snapshot.remaining;
    if (!snapshot.paused) {
        remaining -= now - snapshot.at;
    }
    const char* prefix = state.focusLockActive ? "Focus locked \u00b7 "
                         : snapshot.paused      ? "Session paused \u00b7 "
                                                : "Focusing \u00b7 ";
    return std::string(prefix) + remainingTimeText(remaining) + " left";
}

} // namespace quenlith::app
