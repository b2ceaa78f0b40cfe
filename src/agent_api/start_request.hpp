#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "platform/json/value.hpp"
#include "session/session_start_request.hpp"

namespace quenlith::app {

// Why a start request was refused: the sentence the answer's "error" carries.
struct StartRefusal {
    std::string error;
    friend bool operator==(const StartRefusal&, const StartRefusal&) = default;
};

// The refusal texts, one per bound.
namespace start_refusal {
inline constexpr const char* invalidDuration = "invalid duration";
inline constexpr const char* goalRequired = "Write a goal for this session.";
inline constexpr const char* goalTooLong = "This goal is too long. Shorten it to at most 4096 bytes.";
inline constexpr const char* appListNotNames = "The app lists must be lists of app names.";
inline constexpr const char* tooManyApps = "A session holds at most 256 apps.";
inline constexpr const char* appNameTooLong = "An app name is too long.";
inline constexpr const char* tooManySiteRules = "A session holds at most 512 site rules. Remove some sites and try again.";
} // namespace start_refusal

// What a start request asks the session manager for, read from the request's body object, or the
// first bound it breaks. Only what a session can carry is read: a field the daemon would refuse, or
// that the manager would quietly change, is refused here instead, before anything is armed or woken.
// "duration_minutes" absent is 25 minutes; present, it must be a whole number of minutes within a
// session's range, in whatever form JSON writes it (10, 10.0, 1e1), and is never rounded or taken
// from text. "study_goal" must show something (a goal of spaces, zero-width or control characters is
// no goal) and fit the session's goal bound. The app lists, when present, must be arrays of names;
// together they carry at most the session's identity bound, each name within the application name
// bound. "focus_lock", "block_disabling_apps" and "ask_before_blocking" are read when they are
// booleans, "app_list_mode" and "timing_mode" when they are text; otherwise each keeps its default
// ("ask_before_blocking" none: the user's stored preference).
std::expected<session::SessionStartRequest, StartRefusal> readStartRequest(const platform::json::Value& body);

// The refusal for a site policy of `ruleCount` rules, none when a session can carry it.
std::expected<void, StartRefusal> checkSiteRuleCount(std::size_t ruleCount);

} // namespace quenlith::app
