#include "policy_lifecycle/policy_product_links.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "policy_lifecycle/policy_lifecycle_inventories.hpp"

namespace quenlith::lifecycle {

namespace {

// The product's own folders: the product inventory's paths sit in them, and none is a system folder.
constexpr std::string_view kProductFolders[] = {
    "/Library/Application Support/Quenlith",
    "/Library/Application Support/Quenlith Runtime",
    "/Library/Application Support/Quenlith Status",
    "/usr/lib/quenlith",
    "/etc/quenlith",
};

} // namespace

PolicyLifecycleResult<void> refuseLinkedProductPaths(const platform::layout::Layout& layout) {
    std::vector<std::string_view> paths(std::begin(kProductFolders), std::end(kProductFolders));
    for (const auto path : PolicyLifecycleInventories::product) {
        // "{controller_uid}" stands for each user's folder; its parent is checked above.
        if (path.find('{') == std::string_view::npos) {
            paths.push_back(path);
        }
    }
    for (const auto path : paths) {
        const auto resolved = layout.resolve(path);
        struct stat status {};
        if (::lstat(resolved.c_str(), &status) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                continue;
            }
            return std::unexpected(PolicyLifecycleError::unsafeState(
                resolved.string() + " cannot be inspected (" + std::strerror(errno) + "). Nothing was changed."));
        }
        if (S_ISLNK(status.st_mode)) {
            return std::unexpected(PolicyLifecycleError::unsafeState(
                resolved.string() +
                " is a symbolic link. Quenlith never installs a link there and does not act through one: remove "
                "the link (put back what it replaced, if anything), then run the installer again. Nothing was "
                "changed."));
        }
    }
    return {};
}

} // namespace quenlith::lifecycle
