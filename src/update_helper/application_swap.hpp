#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "platform/fs/unique_fd.hpp"
#include "update_helper/apply_failure.hpp"

namespace quenlith::update_helper {

// What the apply mode says when the swap cannot work for its user, before the application is asked
// to quit.
inline constexpr std::string_view swapNotPossible = "the installed application cannot be replaced by this user";

// The folder at the absolute path `folder`, reached from "/" by a walk that refuses a link in any
// component.
HelperResult<platform::fs::UniqueFd> openFolderWithoutLinks(const std::filesystem::path& folder);

// Swaps the two entries atomically, then flushes both folders that hold them, so the swap is on disk
// before anyone is told about it. Fails, with nothing exchanged, when the exchange itself fails;
// otherwise answers whether both folders were flushed (a swap that may not survive a crash is not
// one to report as done).
HelperResult<bool> exchangeEntries(const std::filesystem::path& first, const std::filesystem::path& second);

// The installed application at `target` can be moved to another folder by `user` (the helper's real
// and effective user): it is a folder of its own (not a mount point), the user may write it (a folder
// that changes parent has its ".." rewritten) and its folder, and a sticky folder lets the user take
// it out. Checked through the kernel's own access test, so modes, groups, access-control lists,
// read-only mounts and immutable folders all count. And once swapped out, the user can remove it with
// everything in it (an application folder of the user's whose contents are another's could be
// swapped but never removed): at most `maximumEntries` entries are looked at, more count as not
// removable. Failure: `swapNotPossible`.
HelperResult<void> requireReplaceable(const std::filesystem::path& target, uid_t user, std::int64_t maximumEntries);

// The same for the candidate and the staging folder `stagingFolder` (open at `stagingFd`) beside the
// target, and a probe that exchanges two empty folders between the staging folder and the target's
// folder, as the swap will. The probe's folder in the target's folder carries the staging folders'
// naming, so a later run removes it when this one is killed meanwhile.
HelperResult<void> requireSwappable(const std::filesystem::path& target, const std::filesystem::path& candidate,
                                    int stagingFd, uid_t user);

} // namespace quenlith::update_helper
