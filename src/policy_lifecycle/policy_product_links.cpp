#include "policy_lifecycle/policy_product_links.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "policy_lifecycle/policy_product_paths.hpp"

namespace quenlith::lifecycle {

namespace {

std::string_view kindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return "a file";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "an entry of another kind";
}

} // namespace

PolicyLifecycleResult<void> refuseLinkedProductPaths(const platform::layout::Layout& layout) {
    for (const auto& product : productPathsInRunOrder(layout)) {
        const auto& path = product.path;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            // A folder above it that is missing was met first; the product makes what is missing.
            if (errno == ENOENT) {
                continue;
            }
            return std::unexpected(PolicyLifecycleError::unsafeState(
                path.string() + " cannot be inspected (" + std::strerror(errno) + "). Nothing was changed."));
        }
        if (S_ISLNK(status.st_mode)) {
            return std::unexpected(PolicyLifecycleError::unsafeState(
                path.string() +
                " is a symbolic link. Quenlith never installs a link there and does not act through one: remove "
                "the link (put back what it replaced, if anything), then run the installer again. Nothing was "
                "changed."));
        }
        const bool folder = product.kind == ProductPathKind::folder;
        if (folder != S_ISDIR(status.st_mode) || (!folder && !S_ISREG(status.st_mode))) {
            return std::unexpected(PolicyLifecycleError::unsafeState(
                path.string() + " is " + std::string(kindOf(status.st_mode)) + " where Quenlith keeps " +
                (folder ? "a folder" : "a file") +
                ": move it away (put back what belongs there, if anything), then run the installer again. Nothing "
                "was changed."));
        }
    }
    return {};
}

} // namespace quenlith::lifecycle
