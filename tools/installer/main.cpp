// The package installer of this system:
//
//   installer -pkg <package> -target /
//
// Root only. Checks the package as the installation assessment does (on a machine that trusts no
// signer yet, against the anchors the package carries), runs its "preinstall" and "postinstall"
// scripts with the tools beside this installer, and records its receipt (see installPackage); one
// installation at a time.
// Before anything, each path the product writes or passes through is checked: a link or an entry of
// another kind there is refused, naming it, and nothing is changed.
// Exit status 0 when the installation succeeded (or, for the product's removal package on a machine
// that trusts no signer, when nothing of the product is left), 1 otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/packages/package_installer.hpp"
#include "policy_lifecycle/policy_product_leftovers.hpp"
#include "policy_lifecycle/policy_product_links.hpp"

namespace packages = quenlith::platform::packages;

namespace {

// The identifier of the product's removal package ("Quenlith Maintenance.pkg").
constexpr std::string_view kProductRemovalPackage = "com.quenlith.pkg.policy-removal";

// What a removal package that cannot be checked (this machine trusts no signer) says: that the product
// is removed when nothing of it is left (no path of it, nor the group it made), otherwise what is left
// and how to take it away.
bool alreadyRemoved(const quenlith::platform::layout::Layout& layout) {
    const auto left = quenlith::lifecycle::productLeftovers(layout);
    const auto group = quenlith::lifecycle::productGroupLeftover(layout);
    if (left.empty() && !group) {
        std::printf("installer: Quenlith is already removed: nothing of it is left on this machine, so this "
                    "removal package has nothing to do. Nothing was changed.\n");
        return true;
    }
    std::string named;
    for (const auto& path : left) {
        named += (named.empty() ? "" : ", ") + path.string();
    }
    if (group) {
        named += (named.empty() ? "the group " : ", the group ") + *group;
    }
    const auto anchors = layout.resolve("/etc/quenlith/trust-anchors.json");
    std::error_code error;
    const auto why = std::filesystem::exists(std::filesystem::symlink_status(anchors, error))
                         ? "the trust anchors at " + anchors.string() + " do not vouch for its signer"
                         : "the trust anchors it is checked against (" + anchors.string() + ") are gone";
    std::fprintf(stderr,
                 "installer: Quenlith is not removed: %s %s still on this machine, but %s, so this removal package "
                 "cannot be checked and did not run. Nothing was changed. Remove what is left by hand, as the "
                 "README's removal by hand says (the tools last).\n",
                 named.c_str(), left.size() + (group ? 1 : 0) == 1 ? "is" : "are", why.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string package;
    std::string target;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "-pkg" && package.empty()) {
            package = arguments[i + 1];
        } else if (arguments[i] == "-target" && target.empty()) {
            target = arguments[i + 1];
        } else {
            package.clear();
            break;
        }
    }
    if (arguments.size() != 4 || package.empty() || target.empty()) {
        std::fprintf(stderr, "Usage: installer -pkg <package> -target /\n");
        return 1;
    }
    if (target != "/") {
        std::fprintf(stderr, "installer: the only target is the root volume, /\n");
        return 1;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "installer: must be run as root to install this package.\n");
        return 1;
    }
    ::umask(022);
    // A package's scripts run the tools that sit beside the installer running them: the installed
    // ones, or for a first installation those of the build the administrator installs from.
    auto layout = quenlith::platform::layout::Layout::fromEnvironment();
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && self.is_absolute()) {
        layout = quenlith::platform::layout::Layout(layout.root(), self.parent_path());
    }
    if (auto refused = quenlith::lifecycle::refuseLinkedProductPaths(layout); !refused) {
        std::fprintf(stderr, "installer: The install failed (%s)\n", refused.error().message.c_str());
        return 1;
    }
    // Another installer run holds the lock (one stopped, or still working): a wait a person would take
    // for a hang is said, as the product's other waits are.
    auto receipt = packages::installPackage(layout, package, [](const std::filesystem::path& lock) {
        std::fprintf(stderr,
                     "installer: action=wait result=waiting for=\"another installer run to end (it holds %s)\"\n",
                     lock.c_str());
        std::fflush(stderr);
    });
    if (!receipt && receipt.error().code == packages::PackageErrorCode::untrustedSigner &&
        receipt.error().claimedIdentifier == kProductRemovalPackage) {
        // The product's removal takes the trust anchors away last, once nothing else of it is left; but
        // they may have gone some other way. Nothing of the package ran.
        return alreadyRemoved(layout) ? 0 : 1;
    }
    if (!receipt) {
        std::fprintf(stderr, "installer: The install failed (%s)\n", receipt.error().message.c_str());
        return 1;
    }
    std::printf("installer: Package name is %s\ninstaller: Installing at base path /\n"
                "installer: The install was successful.\n",
                receipt->identifier.c_str());
    return 0;
}
