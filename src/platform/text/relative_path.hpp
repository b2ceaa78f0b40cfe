#pragma once

#include <cstddef>
#include <string_view>

namespace quenlith::platform::text {

// The longest relative path an archive entry or a sealed file may name.
inline constexpr std::size_t kMaximumRelativePathBytes = 4096;

// A path that stays inside the folder it is taken relative to, whatever the folder holds: 1 to 4096
// bytes of valid UTF-8 without NUL, no "/" at either end, and components that are neither empty (no
// "//") nor "." nor "..". Every place that takes a relative path from a file or a peer checks it
// with this before it joins it to a folder.
bool isSafeRelativePath(std::string_view path);

} // namespace quenlith::platform::text
