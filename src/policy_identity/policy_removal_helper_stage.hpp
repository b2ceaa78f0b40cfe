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

// Root's copy of the installed update helper that a user's removal runs once the application is gone:
// root-owned and execute-only like the installed one, so that no process of its user can attach to it
// as it starts, and kept in root's own folder of that user (PolicyProductLocations::stagedHelperPath),
// so that the user can run it but never move, link or keep it: a set-group-ID file of the product's
// group left where its user could take it would run with whatever group is given that gid once the
// product's group is gone.
namespace PolicyRemovalHelperStage {

// Why a copy was refused (the installed helper's own refusals are PolicyInstalledCode's).
inline constexpr std::string_view invalidStage = "invalid_stage";   // not a stage path, or root asked
inline constexpr std::string_view unsafeStage = "unsafe_stage";     // not the asker's own 0700 folder there
inline constexpr std::string_view writeFailed = "write_failed";     // root's folders could not be made or written
inline constexpr std::string_view lowDiskSpace = "low_disk_space"; // the copy would leave too little free
// The kernel lets a user link a file of another's (fs.protected_hardlinks is not 1): the user could
// keep a link to the copy where root never takes it away.
inline constexpr std::string_view unprotectedLinks = "unprotected_links";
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

// Writes the installed update helper for the user `asker`, whose removal stage is `stage` (the
// canonical removal-stage prefix followed by a lowercase UUID, mapped through `layout`), into root's
// folder of that user, replacing the copy it held. The stage must be a folder of `asker`'s with mode
// exactly 0700, reached beneath the root-owned folder above it without following a link or leaving
// the mount; nothing is written into it. The kernel must refuse a user a hard link to a file of
// another's, or nothing is written at all. Root's folders are made as needed and worked on only through
// descriptors, each checked root's with mode 0711. The installed helper must be root's set-group-ID,
// execute-only file in the product's group whose code validates strictly (PolicyInstalledCode::check);
// its bytes, read from the file that passed, become a new entry owned by root, in the product's group
// and of mode 02711, synced with its folder, and only while `space` says root's folder's file system
// keeps freeSpaceFloorBytes free after it. A copy that fails once created is taken away again.
std::expected<void, std::string> write(const platform::layout::Layout& layout, uid_t asker, std::string_view stage,
                                       const FreeSpace& space = freeSpace);

// Takes away every user's copy and folder but that of `keep` (every one without it), and root's
// folder above them once it is empty. Each copy loses its group and every permission before it is
// unlinked, so a descriptor someone still holds of it can start nothing. False when something that
// should be gone remains (or root's folder is not as Guardian makes it); nothing there is fine.
bool clear(const platform::layout::Layout& layout, std::optional<uid_t> keep = std::nullopt);

} // namespace PolicyRemovalHelperStage
} // namespace quenlith::policyd
