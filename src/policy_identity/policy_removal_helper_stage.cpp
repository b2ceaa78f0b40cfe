#include "policy_identity/policy_removal_helper_stage.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/at.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "policy_identity/policy_installed_code.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::policyd::PolicyRemovalHelperStage {

namespace {

namespace fs = platform::fs;
namespace locations = PolicyProductLocations;

std::unexpected<std::string> refused(std::string_view why) { return std::unexpected(std::string(why)); }

bool executeOnlyRootFile(const struct stat& st, std::optional<gid_t> group) {
    return PolicyProductGroup::isInstalledProgram(st, group);
}

// The installed helper's bytes, from the file whose code just passed the check: the path must still
// name the file opened, before and after the check.
std::expected<std::string, std::string> installedHelper(const platform::layout::Layout& layout) {
    const auto identifier = locations::updateHelperIdentifier;
    const auto path = layout.resolve(PolicyInstalledCode::installedProgram(identifier).executable);
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
    const auto opened = fd ? fs::statFd(fd->get()) : std::unexpected(fd.error());
    if (!opened || !executeOnlyRootFile(*opened, PolicyProductGroup::lookup(layout)) ||
        opened->st_size > locations::maximumStagedHelperBytes) {
        return refused(PolicyInstalledCode::unsafeInstallation);
    }
    if (auto checked = PolicyInstalledCode::check(layout, identifier, locations::productRequirement(identifier));
        !checked) {
        return std::unexpected(checked.error());
    }
    const auto named = fs::statAt(AT_FDCWD, path.string());
    if (!named || !fs::sameFile(*named, *opened)) {
        return refused(PolicyInstalledCode::unsafeInstallation);
    }
    auto bytes = fs::readAll(fd->get(), static_cast<std::size_t>(locations::maximumStagedHelperBytes));
    const auto after = fs::statFd(fd->get());
    if (!bytes || !after || !fs::stableIdentity(*opened, *after) ||
        bytes->size() != static_cast<std::size_t>(opened->st_size)) {
        return refused(PolicyInstalledCode::unsafeInstallation);
    }
    return std::move(*bytes);
}

// Fills the new entry `fd`, then gives it to the product's group and sets its mode (a change of owner
// clears a set-group-ID bit, so the mode comes last).
bool fill(int fd, int folder, const std::string& bytes, gid_t group) {
    const bool written = fs::writeAll(fd, bytes) && ::fchown(fd, 0, group) == 0 &&
                         fs::changeMode(fd, locations::executeOnlyMode) && fs::sync(fd) && fs::sync(folder);
    const auto st = written ? fs::statFd(fd) : std::unexpected(EIO);
    return st && executeOnlyRootFile(*st, group) && st->st_size == static_cast<off_t>(bytes.size());
}

// Whether the kernel refuses a user a hard link to a file the user neither owns nor may read and write
// (fs.protected_hardlinks is 1); false when it cannot be read.
bool hardLinksProtected() {
    const auto fd = fs::openAt(AT_FDCWD, "/proc/sys/fs/protected_hardlinks", O_RDONLY);
    const auto text = fd ? fs::readAll(fd->get(), 16) : std::unexpected(fd.error());
    return text && (*text == "1" || *text == "1\n");
}

// Root's folders: the one of every user's copy, and each user's in it.
constexpr mode_t rootFolderMode = 0711;
// The most entries root's folder is read for at once; clear reads it again until it is done.
constexpr std::size_t listedAtOnce = 256;

bool isRootFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == rootFolderMode;
}

// The folder `name` in the open folder `parent`, which must be root's of mode 0711; made first when
// `create` and it is missing, and then given that owner and mode through its descriptor.
fs::Result<fs::UniqueFd> rootFolderAt(int parent, const std::string& name, bool create) {
    bool made = false;
    if (create) {
        const auto created = fs::mkdirAt(parent, name, 0700);
        if (!created && created.error() != EEXIST) {
            return std::unexpected(created.error());
        }
        made = created.has_value();
    }
    auto folder = fs::openDirectoryAt(parent, name);
    if (!folder) {
        return folder;
    }
    if (made && (!fs::changeOwner(folder->get(), 0, 0) || !fs::changeMode(folder->get(), rootFolderMode) ||
                 !fs::sync(parent))) {
        return std::unexpected(EIO);
    }
    const auto st = fs::statFd(folder->get());
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!isRootFolder(*st)) {
        return std::unexpected(EPERM);
    }
    return folder;
}

// The folder above root's folder of the copies (a system folder of root's that no one else may change)
// and the name of root's folder in it.
struct StagesParent {
    fs::UniqueFd folder;
    std::string name;
};
fs::Result<StagesParent> stagesParent(const platform::layout::Layout& layout) {
    const std::filesystem::path stages = layout.resolve(locations::removalHelperStages);
    auto parent = fs::openDirectory(stages.parent_path().string());
    if (!parent) {
        return std::unexpected(parent.error());
    }
    const auto st = fs::statFd(parent->get());
    if (!st) {
        return std::unexpected(st.error());
    }
    if (st->st_uid != 0 || (st->st_mode & 022) != 0) {
        return std::unexpected(EPERM);
    }
    return StagesParent{std::move(*parent), stages.filename().string()};
}

// Takes the entry `name` away from the open folder `folder` of root's: a file first loses every
// permission and the product's group, through a descriptor, so that whoever still holds it open (a
// descriptor taken with O_PATH needs no permission) can no longer start it, and is then unlinked.
bool takeAway(int folder, const std::string& name) {
    auto fd = fs::openAt(folder, name, O_RDONLY | O_NONBLOCK);
    if (fd) {
        const auto st = fs::statFd(fd->get());
        if (!st || S_ISDIR(st->st_mode)) {
            return false;
        }
        if (!fs::changeMode(fd->get(), 0) || !fs::changeOwner(fd->get(), 0, 0)) {
            return false;
        }
    } else if (fd.error() == ENOENT) {
        return true;
    } else if (fd.error() != ELOOP) {
        return false; // a link is unlinked as it is; anything else that cannot be opened stays
    }
    const auto removed = fs::unlinkAt(folder, name);
    return removed || removed.error() == ENOENT;
}

// Takes away every entry of the open folder `folder` of root's.
bool emptyFolder(int folder) {
    for (;;) {
        const auto listing = fs::listDirectory(folder, listedAtOnce);
        if (!listing) {
            return false;
        }
        for (const auto& entry : listing->entries) {
            if (!takeAway(folder, entry.name)) {
                return false;
            }
        }
        if (!listing->truncated) {
            return fs::sync(folder).has_value();
        }
    }
}

// Takes away the user's folder `name` of root's folder `stages` with what it holds.
bool removeUserFolder(int stages, const std::string& name) {
    auto folder = fs::openDirectoryAt(stages, name);
    if (!folder) {
        return folder.error() == ENOENT || takeAway(stages, name);
    }
    const auto st = fs::statFd(folder->get());
    if (!st || st->st_uid != 0 || !emptyFolder(folder->get())) {
        return false;
    }
    const auto removed = fs::removeDirectoryAt(stages, name);
    return removed || removed.error() == ENOENT;
}

} // namespace

std::optional<std::uint64_t> freeSpace(int folder) {
    struct statvfs volume {};
    if (::fstatvfs(folder, &volume) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

std::expected<void, std::string> write(const platform::layout::Layout& layout, uid_t asker, std::string_view stage,
                                       const FreeSpace& space) {
    const std::string_view prefix = locations::removalStagePrefix;
    if (asker == 0 || !stage.starts_with(prefix) ||
        !policy::PolicyValidation::isCanonicalUUID(stage.substr(prefix.size()))) {
        return refused(invalidStage);
    }
    // The folder above the stage is root's: only the last step is the user's, taken beneath it.
    const auto canonicalParent = std::filesystem::path(prefix).parent_path();
    const auto name = std::filesystem::path(stage).filename().string();
    auto parent = fs::openDirectory(layout.resolve(canonicalParent.string()).string());
    const auto parentStatus = parent ? fs::statFd(parent->get()) : std::unexpected(parent.error());
    if (!parentStatus || parentStatus->st_uid != 0) {
        return refused(unsafeStage);
    }
    auto folder = fs::openBeneathOnSameMount(parent->get(), name, O_RDONLY | O_DIRECTORY);
    const auto status = folder ? fs::statFd(folder->get()) : std::unexpected(folder.error());
    if (!status || !S_ISDIR(status->st_mode) || status->st_uid != asker || (status->st_mode & 07777) != 0700 ||
        status->st_dev != parentStatus->st_dev) {
        return refused(unsafeStage);
    }
    if (!hardLinksProtected()) {
        return refused(unprotectedLinks);
    }
    const auto group = PolicyProductGroup::lookup(layout);
    auto bytes = installedHelper(layout);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (!group) {
        return refused(PolicyInstalledCode::unsafeInstallation);
    }
    auto stagesAbove = stagesParent(layout);
    if (!stagesAbove) {
        return refused(writeFailed);
    }
    // What cannot be told is too little.
    const auto free = space ? space(stagesAbove->folder.get()) : std::nullopt;
    if (!free || *free < freeSpaceFloorBytes || *free - freeSpaceFloorBytes < bytes->size()) {
        return refused(lowDiskSpace);
    }
    auto stages = rootFolderAt(stagesAbove->folder.get(), stagesAbove->name, true);
    auto own = stages ? rootFolderAt(stages->get(), std::to_string(asker), true) : std::unexpected(stages.error());
    // The user's copy is replaced: whatever the folder held goes first.
    if (!own || !emptyFolder(own->get())) {
        return refused(writeFailed);
    }
    const std::string copyName(locations::stagedHelperName);
    auto file = fs::openAt(own->get(), copyName, O_WRONLY | O_CREAT | O_EXCL, 0);
    if (!file) {
        return refused(writeFailed);
    }
    if (!fill(file->get(), own->get(), *bytes, *group)) {
        file->reset();
        (void)takeAway(own->get(), copyName);
        return refused(writeFailed);
    }
    return {};
}

bool clear(const platform::layout::Layout& layout, std::optional<uid_t> keep) {
    auto above = stagesParent(layout);
    if (!above) {
        return above.error() == ENOENT;
    }
    auto stages = rootFolderAt(above->folder.get(), above->name, false);
    if (!stages) {
        return stages.error() == ENOENT;
    }
    const std::string kept = keep ? std::to_string(*keep) : std::string();
    for (;;) {
        const auto listing = fs::listDirectory(stages->get(), listedAtOnce);
        if (!listing) {
            return false;
        }
        bool removedAny = false;
        for (const auto& entry : listing->entries) {
            if (entry.name == kept) {
                continue;
            }
            if (!removeUserFolder(stages->get(), entry.name)) {
                return false;
            }
            removedAny = true;
        }
        if (!listing->truncated || !removedAny) {
            break;
        }
    }
    if (!fs::sync(stages->get())) {
        return false;
    }
    if (keep) {
        return true;
    }
    const auto removed = fs::removeDirectoryAt(above->folder.get(), above->name);
    return (removed || removed.error() == ENOENT) && fs::sync(above->folder.get()).has_value();
}

} // namespace quenlith::policyd::PolicyRemovalHelperStage
