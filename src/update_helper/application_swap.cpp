// The exchange of the installed application with the candidate, and what must hold for it to work.

#include "update_helper/application_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "update_helper/staging_folder.hpp"

namespace quenlith::update_helper {

namespace fs = platform::fs;

namespace {

// The kernel's answer for the helper's own user (its effective ids and groups, which are the real
// ones here), without a link at the entry.
bool accessible(int folderFd, const std::string& name, int mode) {
    return ::faccessat(folderFd, name.c_str(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ||
           (errno == EINVAL && ::faccessat(folderFd, name.c_str(), mode, AT_EACCESS) == 0);
}

bool isMountRoot(int folderFd, const std::string& name) {
    struct statx status {};
    if (::statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) != 0) {
        return true; // unknown counts as unsafe
    }
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The entry `name` of the folder open at `folderFd` may leave that folder for another one: the user
// may write the entry (its ".." changes) and the folder, and a sticky folder lets the user remove it.
bool movable(int folderFd, const std::string& name, uid_t user) {
    const auto folder = fs::statFd(folderFd);
    const auto entry = fs::statAt(folderFd, name);
    if (!folder || !entry || !S_ISDIR(entry->st_mode) || isMountRoot(folderFd, name) ||
        folder->st_dev != entry->st_dev) {
        return false;
    }
    if (!accessible(folderFd, name, W_OK) || !accessible(folderFd, ".", W_OK | X_OK)) {
        return false;
    }
    const bool sticky = (folder->st_mode & S_ISVTX) != 0;
    return !sticky || folder->st_uid == user || entry->st_uid == user;
}

// Every entry of the folder open at `folderFd` can be removed by `user`, and so can everything below
// it: how the prior copy will be removed once it is swapped out (each folder is opened, then opened up
// when it is the user's; any other must let the user list and change it, and a sticky one only gives
// up the user's own entries). At most `budget` entries are looked at; more count as not removable.
bool removableContents(int folderFd, uid_t user, std::int64_t& budget, int depth) {
    const auto folder = fs::statFd(folderFd);
    if (!folder || depth > 256) {
        return false;
    }
    const bool owned = folder->st_uid == user;
    if (!owned && !accessible(folderFd, ".", R_OK | W_OK | X_OK)) {
        return false;
    }
    const bool sticky = !owned && (folder->st_mode & S_ISVTX) != 0;
    auto listing = fs::listDirectory(folderFd, static_cast<std::size_t>(std::max<std::int64_t>(budget, 0)) + 1);
    if (!listing || listing->truncated) {
        return false;
    }
    for (const auto& entry : listing->entries) {
        if (--budget < 0) {
            return false;
        }
        const auto status = fs::statAt(folderFd, entry.name);
        if (!status || (sticky && status->st_uid != user)) {
            return false;
        }
        if (!S_ISDIR(status->st_mode)) {
            continue;
        }
        // The removal opens each folder before it opens it up: one the user cannot open stays.
        auto child = fs::openDirectoryAt(folderFd, entry.name);
        if (!child || !removableContents(child->get(), user, budget, depth + 1)) {
            return false;
        }
    }
    return true;
}

} // namespace

HelperResult<fs::UniqueFd> openFolderWithoutLinks(const std::filesystem::path& folder) {
    auto current = fs::openDirectory("/");
    if (!current) {
        return failWithErrno(current.error());
    }
    for (const auto& component : folder.relative_path()) {
        if (component.empty() || component == ".") {
            continue;
        }
        auto next = fs::openDirectoryAt(current->get(), component.string());
        if (!next) {
            return failWithErrno(next.error());
        }
        current = std::move(next);
    }
    return std::move(*current);
}

HelperResult<bool> exchangeEntries(const std::filesystem::path& first, const std::filesystem::path& second) {
    auto firstParent = openFolderWithoutLinks(first.parent_path());
    if (!firstParent) {
        return std::unexpected(firstParent.error());
    }
    auto secondParent = openFolderWithoutLinks(second.parent_path());
    if (!secondParent) {
        return std::unexpected(secondParent.error());
    }
    if (auto swapped = fs::renameAt(firstParent->get(), first.filename().string(), secondParent->get(),
                                    second.filename().string(), fs::RenameMode::exchange);
        !swapped) {
        return failWithErrno(swapped.error());
    }
    bool durable = true;
    for (const auto& parent : {&*firstParent, &*secondParent}) {
        durable = fs::sync(parent->get()).has_value() && durable;
    }
    return durable;
}

HelperResult<void> requireReplaceable(const std::filesystem::path& target, uid_t user, std::int64_t maximumEntries) {
    auto folder = openFolderWithoutLinks(target.parent_path());
    if (!folder || !movable(folder->get(), target.filename().string(), user)) {
        return fail(std::string(swapNotPossible));
    }
    auto application = fs::openDirectoryAt(folder->get(), target.filename().string());
    std::int64_t budget = maximumEntries;
    if (!application || !removableContents(application->get(), user, budget, 0)) {
        return fail(std::string(swapNotPossible));
    }
    return {};
}

HelperResult<void> requireSwappable(const std::filesystem::path& target, const std::filesystem::path& candidate,
                                    int stagingFd, uid_t user) {
    auto folder = openFolderWithoutLinks(target.parent_path());
    if (!folder || !movable(folder->get(), target.filename().string(), user) ||
        !movable(stagingFd, candidate.filename().string(), user)) {
        return fail(std::string(swapNotPossible));
    }
    // Two empty folders change places between the two folders, the way the bundles will.
    const std::string inside = "exchange-probe";
    const std::string beside = std::string(stagingPrefix) + platform::crypto::randomUUID();
    const bool made = fs::mkdirAt(stagingFd, inside, 0700).has_value();
    const bool madeBeside = made && fs::mkdirAt(folder->get(), beside, 0700).has_value();
    const bool exchanged =
        madeBeside && fs::renameAt(stagingFd, inside, folder->get(), beside, fs::RenameMode::exchange).has_value();
    // Both are empty folders whichever way round they are now.
    (void)fs::removeDirectoryAt(stagingFd, inside);
    (void)fs::removeDirectoryAt(folder->get(), beside);
    if (!exchanged) {
        return fail(std::string(swapNotPossible));
    }
    return {};
}

} // namespace quenlith::update_helper
