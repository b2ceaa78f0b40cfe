#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"

namespace quenlith::policyd {

// Root's copy of the installed update helper in a removal stage of a user's: the helper a removal runs
// once the application is gone, root-owned and execute-only like the installed one, so that no process
// of its user can attach to it as it starts.
namespace PolicyRemovalHelperStage {

// Why a copy was refused (the installed helper's own refusals are PolicyInstalledCode's).
inline constexpr std::string_view invalidStage = "invalid_stage";   // not a stage path, or root asked
inline constexpr std::string_view unsafeStage = "unsafe_stage";     // not the asker's own 0700 folder there
inline constexpr std::string_view occupiedStage = "occupied_stage"; // the helper's name is taken already
inline constexpr std::string_view writeFailed = "write_failed";

// Writes the installed update helper into the stage `stage` (the canonical removal-stage prefix
// followed by a lowercase UUID, mapped through `layout`) for the user `asker`. Nothing is done by
// name in the user's folder: the root-owned folder above it is opened, then the stage beneath it without
// following a link or leaving the mount, and it must be a folder of `asker`'s with mode exactly 0700.
// The installed helper must be root's set-group-ID, execute-only file in the product's group whose code
// validates strictly (PolicyInstalledCode::check); its bytes, read from the file that passed, become a
// new entry (never an existing one) owned by root, in the product's group and of mode 02711, synced
// with the folder. A copy that fails once created
// is left empty, never unlinked: the stage is the user's to take away.
std::expected<void, std::string> write(const platform::layout::Layout& layout, uid_t asker, std::string_view stage);

} // namespace PolicyRemovalHelperStage
} // namespace quenlith::policyd
