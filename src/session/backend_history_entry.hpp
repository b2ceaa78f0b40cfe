#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace quenlith::session {

// One application-justification verdict of a running session.
struct BackendHistoryEntry {
    double timestamp = 0; // seconds since 1970 UTC
    std::string appName;
    std::string result; // the verdict ("BLOCKED" for a refused application)
    std::string reasoning;

    // {"timestamp", "app_name", "result", "reasoning"}, the reasoning bounded for the interface.
    platform::json::Value asDict() const;

    friend bool operator==(const BackendHistoryEntry&, const BackendHistoryEntry&) = default;
};

// `text` as one line of at most 240 user-perceived characters: every control character (general
// category Cc) becomes a space, runs of Unicode white space become one space and the ends are trimmed;
// a longer text keeps its first 239 characters followed by "…". Invalid UTF-8 is read with U+FFFD.
std::string boundedGUIRationale(std::string_view text);

} // namespace quenlith::session
