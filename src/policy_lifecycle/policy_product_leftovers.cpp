#include "policy_lifecycle/policy_product_leftovers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "policy_identity/policy_product_group.hpp"
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_lifecycle/policy_product_paths.hpp"

namespace quenlith::lifecycle {
namespace {

// Whether `folder` holds an entry that is not itself one of `paths` (those are judged on their own).
// One that cannot be read holds something, as far as anyone can tell.
bool holdsOthers(const std::filesystem::path& folder, const std::vector<ProductPath>& paths) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        return true;
    }
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto path = entries->path().lexically_normal();
        if (std::none_of(paths.begin(), paths.end(), [&](const ProductPath& p) { return p.path == path; })) {
            return true;
        }
    }
    return static_cast<bool>(error);
}

} // namespace

std::vector<std::filesystem::path> productLeftovers(const platform::layout::Layout& layout) {
    const auto paths = productPathsInRunOrder(layout);
    std::vector<std::filesystem::path> found;
    for (const auto& product : paths) {
        struct stat status {};
        if (product.leftover == ProductPathLeftover::never || ::lstat(product.path.c_str(), &status) != 0) {
            continue;
        }
        if (product.leftover == ProductPathLeftover::ifNotEmpty && S_ISDIR(status.st_mode) &&
            !holdsOthers(product.path, paths)) {
            continue;
        }
        found.push_back(product.path);
    }
    return found;
}

std::optional<std::string> productGroupLeftover(const platform::layout::Layout& layout) {
    const auto left = PolicyProductGroupSteps::leftover(layout);
    return left ? *left : std::optional<std::string>(policyd::PolicyProductGroup::name(layout));
}

} // namespace quenlith::lifecycle
