#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace quenlith::lifecycle {

// The administrators' group, which may own the folder that receives the application: the group
// named "sudo" here. None when the system has no such group.
inline constexpr std::string_view administratorsGroupName = "sudo";
std::optional<gid_t> administratorsGroup();

} // namespace quenlith::lifecycle
