#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::clients {

// What the installed protection service leaves on disk (its program, its launchd definition and its
// state folder), checked without talking to the daemon and without ever following a symbolic link at
// the path under test. Keeps no state.
namespace PolicyServiceFootprint {

inline constexpr std::string_view daemonExecutable = "/Library/PrivilegedHelperTools/com.quenlith.policyd";
inline constexpr std::string_view launchdDefinition = "/Library/LaunchDaemons/com.quenlith.policyd.plist";
inline constexpr std::string_view stateFolder = "/Library/Application Support/Quenlith";

// The three paths in that order, through the Layout.
std::vector<std::filesystem::path> installedPaths(const platform::layout::Layout& layout);

// True only when absence is certain: the list is not empty and every path's status (not following a
// final link) fails with ENOENT. A dangling link, or a parent folder that cannot be searched, is no
// proof of absence.
bool isDefinitelyAbsent(std::span<const std::filesystem::path> paths);

// The installed service is authentic: the program (regular file, root:root, 0755, one link), the
// definition (regular file, root:root, 0644, one link) and the state folder (root:root, 0700) have
// exactly that metadata (set-id and sticky bits aside), the program meets the daemon's code
// requirement under strict validation, and the definition (at most 65536 bytes, any property-list
// format) holds exactly the installer's label, program, user, group and service.
bool hasAuthenticatedInstalledService(const platform::layout::Layout& layout);

// The definition check alone, for a file at `path`.
bool validLaunchdDefinition(const std::filesystem::path& path);

} // namespace PolicyServiceFootprint
} // namespace quenlith::clients
