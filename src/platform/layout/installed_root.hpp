#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quenlith::platform::layout {

// Where Guardian keeps the update helper a removal runs, one root-owned folder a user, named by the
// user's uid in decimal: "<this>/<uid>/QuenlithUpdateHelper".
inline constexpr std::string_view removalHelperCopies = "/Library/Application Support/Quenlith Removal Helpers";
inline constexpr std::string_view removalHelperCopyName = "QuenlithUpdateHelper";

// The root prefix of a machine on which `executable` is one of the programs the product installs for
// its users to run (the application and its helpers in "/Applications/Quenlith.app", the runtime agent
// in "/Library/Application Support/Quenlith Runtime", the update helper copy Guardian keeps for a removal),
// each mapped as the Layout maps it: "<root>/opt/Quenlith.app/Contents/MacOS/Quenlith" gives "<root>".
// Fails for a path that is none of them under any root, or is not absolute and plain (no ".", "..",
// nor doubled separators: the kernel's own spelling).
std::expected<std::filesystem::path, std::string> rootOfInstalledProgram(const std::filesystem::path& executable);

} // namespace quenlith::platform::layout
