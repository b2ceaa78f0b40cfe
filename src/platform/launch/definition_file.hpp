#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "platform/fs/unique_fd.hpp"
#include "platform/launch/job_definition.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::platform::launch {

// The file a launchctl path names: definitions and commands name the product's canonical paths
// ("/Library/LaunchDaemons/..."), mapped through the Layout; a path already under a test root is
// taken as it is.
std::filesystem::path resolveDefinitionPath(const layout::Layout& layout, const std::string& path);

// Reads a job's property list the way both service managers accept it: opened without following a
// link, a regular file owned by root or by `manager` (the service manager's own user) and writable by
// nobody else, at most kMaximumDefinitionBytes. Errors are launchctl statuses: 2 missing, 122 a link
// or bad ownership or mode, 5 unreadable or not a valid definition.
std::expected<JobDefinition, int> readDefinitionFile(const std::filesystem::path& path, uid_t manager);

// A folder for service sockets, opened: created with `mode` and given to `owner`:`group` when missing;
// when present, it must be a real directory (not a link) owned by `owner` or root and writable by
// nobody else (status 122 otherwise). The parent folders are created as needed.
std::expected<fs::UniqueFd, int> openSocketFolder(const std::filesystem::path& path, mode_t mode, uid_t owner,
                                                  gid_t group);

// The folder of a user's service sockets (Layout::userServiceFolder), opened as openSocketFolder does:
// 0700 and the user's (`uid`:`gid`), inside a 0755 parent of this process's own user.
std::expected<fs::UniqueFd, int> openUserSocketFolder(const layout::Layout& layout, uid_t uid, gid_t gid);

} // namespace quenlith::platform::launch
