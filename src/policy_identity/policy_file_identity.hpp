#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quenlith::policyd {

// The file identity of a path: the path, then ":" and the device, inode, size, modification time
// (seconds, nanoseconds) and status-change time (seconds, nanoseconds) of what lstat finds there, all
// decimal; "absent:" and the path when lstat fails. Any write, rename over, link or mode change
// changes it.
std::string policyFileIdentity(const std::string& path);

// The same text for a status already taken.
std::string policyFileIdentity(const std::string& path, const struct stat& status);

// The device and inode that an identity text beginning with the file identity of `path` (an
// observation's executable identity) records; none for any other text.
std::optional<std::pair<std::uint64_t, std::uint64_t>> policyFileOfIdentity(std::string_view identity,
                                                                           std::string_view path);

} // namespace quenlith::policyd
