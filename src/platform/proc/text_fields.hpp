#pragma once

#include <string_view>

namespace quenlith::platform::proc {

// The next field of a line of the kernel's space-separated tables (/proc/<pid>/maps, mountinfo),
// taken off the front of `line`; empty once the line is used up.
std::string_view nextField(std::string_view& line);

} // namespace quenlith::platform::proc
