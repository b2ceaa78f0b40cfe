// The package installer of this system:
//
//   installer -pkg <package> -target /
//
// Root only. Checks the package as the installation assessment does (on a machine that trusts no
// signer yet, against the anchors the package carries), runs its "preinstall" and "postinstall"
// scripts with the tools beside this installer, and records its receipt (see installPackage); one
// installation at a time.
// Exit status 0 when the installation succeeded (or, for the product's removal package on a machine
// that trusts no signer, when the product is already removed), 1 otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/packages/package_installer.hpp"

namespace packages = quenlith::platform::packages;

namespace {

// The identifier of the product's removal package ("Quenlith Maintenance.pkg").
constexpr std::string_view kProductRemovalPackage = "com.quenlith.pkg.policy-removal";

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
    auto receipt = packages::installPackage(layout, package);
    if (!receipt && receipt.error().code == packages::PackageErrorCode::untrustedSigner &&
        receipt.error().claimedIdentifier == kProductRemovalPackage) {
        // The product's removal takes the trust anchors away last, once nothing else of it is left: a
        // machine that trusts no signer holds nothing for a removal package to remove. Nothing of the
        // package ran.
        std::printf("installer: Quenlith is already removed: nothing of it is left on this machine, so this "
                    "removal package has nothing to do. Nothing was changed.\n");
        return 0;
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
