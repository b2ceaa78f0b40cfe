#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/display/display_server.hpp"

namespace quenlith::policyd {

// One client connection of a display, as a scan found it: the display's number, the client as the
// server names it, and what was read of the process the server gives (none: the server knows none,
// or it had ended).
struct PolicyDisplayClient {
    unsigned display = 0;
    platform::display::DisplayClient client;
    std::optional<uid_t> uid;
    std::optional<std::uint64_t> startIdentity;
    // The process started after the client was first seen: the pid was given to another process since
    // the one that connected ended, and this one is not the client's.
    bool startedAfterConnecting = false;
    friend bool operator==(const PolicyDisplayClient&, const PolicyDisplayClient&) = default;
};

} // namespace quenlith::policyd
