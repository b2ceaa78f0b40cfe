#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlith::session {

// What a session start asks the manager for, as one value from the start route to the daemon: the
// goal and length, both app lists and which of them the session carries, and the choices made with
// it. The runtime agent reads it from the route's body (agent_api's readStartRequest), which refuses
// what a session cannot carry before anything is armed.
struct SessionStartRequest {
    std::string goal;
    std::int64_t durationMinutes = 25;
    std::vector<std::string> allowedApps;
    std::vector<std::string> blockedList;
    std::string appListMode = "allowlist"; // "blocklist" only when asked for exactly
    bool focusLock = false;                // an unstoppable session
    bool blockDisablingApps = false;
    std::string timingMode = "fixed_finish";
    // Whether browser protection asks before blocking a page; none: the user's stored preference.
    std::optional<bool> askBeforeBlocking;

    bool blocklist() const { return appListMode == "blocklist"; }
    // The names the session's application policy holds: a blocklist session lists the blocked apps
    // only; an allowlist session lists the allowed apps and always blocks the blocked ones.
    std::size_t applicationNamesCarried() const {
        return blocklist() ? blockedList.size() : allowedApps.size() + blockedList.size();
    }

    friend bool operator==(const SessionStartRequest&, const SessionStartRequest&) = default;
};

} // namespace quenlith::session
