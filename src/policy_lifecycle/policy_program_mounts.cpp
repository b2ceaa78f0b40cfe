/*
 * Tells whether the folders that receive the set-group-ID programs honour set-ID execution, and
 * stops the install when one does not. For each folder it climbs to the nearest ancestor that
 * exists, opens that directory and asks the open descriptor, so the verdict does not depend on
 * parsing the mount table. The table is read afterwards, just to name the mount in the refusal.
 * The first folder that fails ends the walk.
 */
#include "policy_lifecycle/policy_program_mounts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/at.hpp"
#include "platform/fs/roots_own_code.hpp"
#include "platform/layout/installed_root.hpp"
#include "platform/proc/mount_paths.hpp"
#include "policy_identity/policy_product_locations.hpp"

namespace quenlith::lifecycle {

namespace {

namespace fs = platform::fs;

// The mount point this namespace shows `path` (resolved) under: the deepest one above it, the last of
// equal ones; none when the mount table cannot be read.
std::optional<std::string> mountPointOf(const std::string& path) {
    const auto mounts = platform::proc::readOwnMountEntries();
    if (!mounts) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const auto& mount : *mounts) {
        const auto& point = mount.mountPoint;
        // The character after the prefix must be a slash: "/opt" is above "/opt/app" but not above
        // "/optional". The root is tested apart, because in "/opt" the character after "/" is "o".
        const bool above = point == "/" || path == point || (path.starts_with(point) && path[point.size()] == '/');
        // With >= a later entry of equal length replaces the earlier one, since a later mount on
        // the same point covers it.
        if (above && (!found || point.size() >= found->size())) {
            found = point;
        }
    }
    return found;
}

PolicyLifecycleError refusal(const std::filesystem::path& folder, const std::string& mountPoint) {
    return PolicyLifecycleError::unsafeState(
        folder.string() + " lies on a file system mounted nosuid (the mount at " + mountPoint +
        "): Quenlith's programs there would start without the product's group, and Guardian would take none of "
        "them for ours, so it would refuse their connections. Mount it without nosuid (`mount -o remount,suid " +
        mountPoint + "`, and take nosuid out of its line in /etc/fstab), then run the installer again. Nothing "
        "was changed.");
}

} // namespace

PolicyLifecycleResult<void> refuseNosuidProgramFolders(const platform::layout::Layout& layout) {
    const std::vector<std::filesystem::path> folders{
        layout.resolve(policyd::PolicyProductLocations::applicationBundle).parent_path(),
        layout.resolve(policyd::PolicyProductLocations::runtimeBundle).parent_path(),
        layout.resolve(platform::layout::removalHelperCopies),
    };
    for (const auto& folder : folders) {
        // A folder the product has not made yet gets the file system of the one it is made in.
        auto existing = folder;
        struct stat status {};
        // Climbs on ENOENT alone; another lstat error ends the loop and is left for openDirectory
        // to report. The has_relative_path test stops at "/", whose parent is itself.
        while (::lstat(existing.c_str(), &status) != 0 && errno == ENOENT && existing.has_relative_path()) {
            existing = existing.parent_path();
        }
        auto opened = fs::openDirectory(existing.string());
        if (!opened) {
            return std::unexpected(PolicyLifecycleError::unsafeState(
                existing.string() + " cannot be opened (" + std::strerror(opened.error()) + "). Nothing was changed."));
        }
        if (fs::notCodeFileSystem(opened->get()) != fs::NotRootsOwnCode::nosuid) {
            continue;
        }
        // Mount points are compared as text, so symbolic links are resolved first. If that or the
        // table fails, the existing folder stands in for the mount point.
        const auto resolved = fs::realPath(existing.string());
        const auto mountPoint = resolved ? mountPointOf(*resolved) : std::nullopt;
        return std::unexpected(refusal(folder, mountPoint.value_or(existing.string())));
    }
    return {};
}

} // namespace quenlith::lifecycle
