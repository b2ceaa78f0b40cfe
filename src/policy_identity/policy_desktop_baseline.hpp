#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace quenlith::policyd {

// The desktop as an allowlist session found it: when it armed, on the clock of start identities (the boot
// clock, in microseconds), and the display connections its first scan found held (the inodes of the ends
// programs hold, see PolicyDisplayConnections::displayEndsOf; none until that scan took them). A
// distribution program outside every application that started before and holds no display connection
// but those is part of the desktop as it was; one that opened a display connection since is an
// application of its own.
struct PolicyDesktopBaseline {
    std::int64_t armedBootMicroseconds = 0;
    std::optional<std::set<std::uint64_t>> displayEnds;
    friend bool operator==(const PolicyDesktopBaseline&, const PolicyDesktopBaseline&) = default;
};

} // namespace quenlith::policyd
