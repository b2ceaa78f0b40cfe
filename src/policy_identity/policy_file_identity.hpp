#pragma once

#include <sys/stat.h>

#include <string>

namespace quenlith::policyd {

// The file identity of a path: the path, then ":" and the device, inode, size, modification time
// (seconds, nanoseconds) and status-change time (seconds, nanoseconds) of what lstat finds there, all
// decimal; "absent:" and the path when lstat fails. Any write, rename over, link or mode change
// changes it.
std::string policyFileIdentity(const std::string& path);

// The same text for a status already taken.
std::string policyFileIdentity(const std::string& path, const struct stat& status);

} // namespace quenlith::policyd
