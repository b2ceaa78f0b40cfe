#pragma once

#include <filesystem>

namespace quenlith::agent {

// Tells the bridge hosts that the agent is (again) there: an empty "browser-v1.available" is written
// next to the browser socket, by temporary file and rename, so each announcement is a new file the
// hosts' folder watch sees. Best effort: a missing folder or a failed write changes nothing else.
struct RuntimeAvailability {
    static constexpr const char* markerName = "browser-v1.available";

    // The marker beside `browserSocketPath`; false when it could not be written.
    static bool announce(const std::filesystem::path& browserSocketPath);
};

} // namespace quenlith::agent
