#pragma once

// Internal to the module: how the kernel prints the program a process runs.

#include <string_view>

namespace quenlith::lifecycle::detail {

// What the kernel appends to a process's /proc/<pid>/exe target once its program file was removed
// or replaced.
inline constexpr std::string_view kDeletedImageSuffix = " (deleted)";

} // namespace quenlith::lifecycle::detail
