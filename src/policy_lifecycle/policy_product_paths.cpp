#include "policy_lifecycle/policy_product_paths.hpp"

#include <algorithm>
#include <string_view>

#include "platform/launchservices/application_registration.hpp"

namespace quenlith::lifecycle {
namespace {

using Kind = ProductPathKind;
using Leftover = ProductPathLeftover;

struct PathEntry {
    std::string_view canonical;
    Kind kind;
    Leftover leftover;
};

// In the order a run meets them. The installer works in its own folder first and checks the package
// against the trust anchors; the lifecycle tool then journals in Guardian's state folder and stages
// the application beside the installed one; applying installs the tools and the trust anchors, the
// bundles, Guardian and its definition, and registers the application in the menu; Guardian publishes
// its status. A removal meets the same paths and takes them away.
constexpr PathEntry kEntries[] = {
    {"/var/lib/quenlith-installer", Kind::folder, Leftover::never},
    // The receipts of the product's packages; the removal package's own records that it ran.
    {"/var/lib/quenlith-installer/receipts", Kind::folder, Leftover::never},
    {"/var/lib/quenlith-installer/receipts/com.quenlith.pkg.product.plist", Kind::file, Leftover::ifPresent},
    {"/var/lib/quenlith-installer/receipts/com.quenlith.pkg.application.plist", Kind::file, Leftover::ifPresent},
    {"/var/lib/quenlith-installer/receipts/com.quenlith.pkg.policy-service.plist", Kind::file, Leftover::ifPresent},
    {"/etc/quenlith", Kind::folder, Leftover::ifNotEmpty},
    {"/etc/quenlith/trust-anchors.json", Kind::file, Leftover::ifPresent},
    // The record of the group the product made for its programs.
    {"/etc/quenlith/product-group.json", Kind::file, Leftover::ifPresent},
    {"/Library/Application Support/Quenlith", Kind::folder, Leftover::ifPresent},
    {"/Library/Application Support/Quenlith/.service-transaction", Kind::folder, Leftover::ifPresent},
    {"/Library/Application Support/Quenlith/Policy.json", Kind::file, Leftover::ifPresent},
    {"/Library/Application Support/Quenlith/Policy.mirror.json", Kind::file, Leftover::ifPresent},
    {"/Library/Application Support/Quenlith/.maintenance-lease.json", Kind::file, Leftover::ifPresent},
    {"/Applications/Quenlith.app", Kind::folder, Leftover::ifPresent},
    {"/Library/Application Support/Quenlith Runtime", Kind::folder, Leftover::ifPresent},
    {"/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app", Kind::folder, Leftover::ifPresent},
    {"/usr/lib/quenlith", Kind::folder, Leftover::ifNotEmpty},
    {"/usr/lib/quenlith/tools", Kind::folder, Leftover::ifPresent},
    {"/Library/PrivilegedHelperTools/com.quenlith.policyd", Kind::file, Leftover::ifPresent},
    {"/Library/LaunchDaemons", Kind::folder, Leftover::ifPresent},
    {"/Library/LaunchDaemons/com.quenlith.policyd.plist", Kind::file, Leftover::ifPresent},
    {"/Library/Application Support/Quenlith Status", Kind::folder, Leftover::ifPresent},
};

// The application's menu entry, in the system's folder of local entries (which stays).
constexpr std::string_view kDesktopEntry = "com.quenlith.app.desktop";

} // namespace

std::vector<ProductPath> productPathsInRunOrder(const platform::layout::Layout& layout) {
    std::vector<ProductPath> paths;
    const auto root = layout.root().lexically_normal();
    const auto add = [&](const std::filesystem::path& path, Kind kind, Leftover leftover) {
        // Each folder above it first, as a folder of the system passed through, up to the root.
        std::vector<std::filesystem::path> above;
        for (auto folder = path.parent_path(); folder != root && folder != folder.parent_path();
             folder = folder.parent_path()) {
            above.push_back(folder);
        }
        for (auto folder = above.rbegin(); folder != above.rend(); ++folder) {
            if (std::none_of(paths.begin(), paths.end(), [&](const ProductPath& p) { return p.path == *folder; })) {
                paths.push_back({*folder, Kind::folder, Leftover::never});
            }
        }
        paths.push_back({path, kind, leftover});
    };
    for (const auto& entry : kEntries) {
        add(layout.resolve(entry.canonical).lexically_normal(), entry.kind, entry.leftover);
    }
    const auto menu = platform::launchservices::desktopEntryFolder(layout).lexically_normal();
    add(menu, Kind::folder, Leftover::never);
    add(menu / kDesktopEntry, Kind::file, Leftover::ifPresent);
    return paths;
}

} // namespace quenlith::lifecycle
