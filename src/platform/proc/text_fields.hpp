#pragma once

#include <string_view>

namespace quenlith::platform::proc {

// The next field of a line of the kernel's space-separated tables (/proc/<pid>/maps, mountinfo),
// taken off the front of `line`; empty once the line is used up.
std::string_view nextField(std::string_view& line);

// The same for a line whose fields any of `separators` part (" \t" for /proc/<pid>/status).
std::string_view nextField(std::string_view& line, std::string_view separators);

} // namespace quenlith::platform::proc
