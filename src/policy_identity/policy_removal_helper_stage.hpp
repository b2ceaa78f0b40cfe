#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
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
inline constexpr std::string_view lowDiskSpace = "low_disk_space"; // the copy would leave too little free
// Guardian's own refusal in front of the copy: the removal's ticket had its copy (or its one try) already.
inline constexpr std::string_view ticketUsed = "ticket_used";

// The least space a copy may leave free, to users other than root, on the stage's file system: root's
// copy counts against root's reserve, not the user's quota, so it is never what fills the disk
// under the users and Guardian's own state.
inline constexpr std::uint64_t freeSpaceFloorBytes = 256ull * 1024 * 1024;

// The bytes the file system of the open folder `folder` has free for users other than root; none when
// it cannot tell.
using FreeSpace = std::function<std::optional<std::uint64_t>(int folder)>;
std::optional<std::uint64_t> freeSpace(int folder);

// Writes the installed update helper into the stage `stage` (the canonical removal-stage prefix
// followed by a lowercase UUID, mapped through `layout`) for the user `asker`. Nothing is done by
// name in the user's folder: the root-owned folder above it is opened, then the stage beneath it without
// following a link or leaving the mount, and it must be a folder of `asker`'s with mode exactly 0700.
// The installed helper must be root's set-group-ID, execute-only file in the product's group whose code
// validates strictly (PolicyInstalledCode::check); its bytes, read from the file that passed, become a
// new entry (never an existing one) owned by root, in the product's group and of mode 02711, synced
// with the folder, and only while `space` says the stage's file system keeps freeSpaceFloorBytes free
// after it. A copy that fails once created is left empty, never unlinked: the stage is the user's to
// take away.
std::expected<void, std::string> write(const platform::layout::Layout& layout, uid_t asker, std::string_view stage,
                                       const FreeSpace& space = freeSpace);

} // namespace PolicyRemovalHelperStage
} // namespace quenlith::policyd
