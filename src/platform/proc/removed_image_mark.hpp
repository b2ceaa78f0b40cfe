#pragma once

#include <string_view>

namespace quenlith::platform::proc {

// What the kernel appends to the path it prints for a process's program or a mapped file
// (/proc/<pid>/exe, an entry of /proc/<pid>/maps) once that file was removed or replaced.
inline constexpr std::string_view kRemovedImageMark = " (deleted)";

// The printed path without a trailing mark; as printed when it has none. A file may really be named
// with the mark, so callers that must tell the two apart compare the file itself.
constexpr std::string_view withoutRemovedImageMark(std::string_view printed) {
    return printed.ends_with(kRemovedImageMark) ? printed.substr(0, printed.size() - kRemovedImageMark.size())
                                                : printed;
}

} // namespace quenlith::platform::proc
