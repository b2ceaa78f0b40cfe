#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::clients {

// Application constants shared by the backend, the session manager and the daemon client.
namespace QuenlithConfig {

// Where applications are looked for, in order: the product's applications folder ("/Applications",
// which holds our "X.app" bundles), then the application folders of desktop entries for `uid` in the
// order the daemon's catalogue reads them (platform/workspace).
std::vector<std::filesystem::path> appSearchPaths(const platform::layout::Layout& layout, uid_t uid);

// Lower-case names of system applications that are always allowed.
const std::set<std::string>& systemAlwaysAllowed();

} // namespace QuenlithConfig
} // namespace quenlith::clients
