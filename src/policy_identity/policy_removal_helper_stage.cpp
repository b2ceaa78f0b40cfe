#include "policy_identity/policy_removal_helper_stage.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/fs/at.hpp"
#include "platform/fs/beneath.hpp"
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
// clears a set-group-ID bit, so the mode comes last); on failure it is emptied through the descriptor.
std::expected<void, std::string> fill(int fd, int folder, const std::string& bytes, gid_t group) {
    const bool written = fs::writeAll(fd, bytes) && ::fchown(fd, 0, group) == 0 &&
                         fs::changeMode(fd, locations::executeOnlyMode) && fs::sync(fd) && fs::sync(folder);
    const auto st = written ? fs::statFd(fd) : std::unexpected(EIO);
    if (!st || !executeOnlyRootFile(*st, group) || st->st_size != static_cast<off_t>(bytes.size())) {
        (void)::ftruncate(fd, 0);
        (void)fs::sync(fd);
        return refused(writeFailed);
    }
    return {};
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
    const auto group = PolicyProductGroup::lookup(layout);
    auto bytes = installedHelper(layout);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (!group) {
        return refused(PolicyInstalledCode::unsafeInstallation);
    }
    // What cannot be told is too little.
    const auto free = space ? space(folder->get()) : std::nullopt;
    if (!free || *free < freeSpaceFloorBytes || *free - freeSpaceFloorBytes < bytes->size()) {
        return refused(lowDiskSpace);
    }
    auto file = fs::openAt(folder->get(), std::string(locations::stagedHelperName), O_WRONLY | O_CREAT | O_EXCL, 0);
    if (!file) {
        return refused(file.error() == EEXIST ? occupiedStage : writeFailed);
    }
    return fill(file->get(), folder->get(), *bytes, *group);
}

} // namespace quenlith::policyd::PolicyRemovalHelperStage
