#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// What the product installs on Linux besides its bundles and its daemon: the stand-ins of the
// command-line tools the product runs (in the root's tool folder, "/usr/lib/quenlith/tools") and the
// trust anchors of code signing ("/etc/quenlith/trust-anchors.json"). The candidate application
// carries them in "Contents/SharedSupport/Platform", so the sealed manifest's application tree covers
// their bytes, and a product transaction installs, replaces, rolls back and removes them like the
// product's other files. A platform file is named by its path below that folder:
// "trust-anchors.json", "tools/launchctl".
namespace PolicyPlatformFiles {

inline constexpr std::string_view inApplication = "Contents/SharedSupport/Platform";
inline constexpr std::string_view trustAnchorsName = "trust-anchors.json";
inline constexpr std::string_view toolsFolder = "tools";
// The stand-ins the product runs, as the Layout names them, and the service supervisor.
inline constexpr std::array<std::string_view, 12> toolNames{
    "aa", "codesign", "ditto", "installer", "launchctl", "lsregister",
    "open", "pkgutil", "quenlith-supervisor", "spctl", "xar", "xcrun",
};

// Name -> SHA-256 of each platform file present.
using Digests = std::map<std::string, std::string>;

// Every known name, the trust anchors first.
std::array<std::string, toolNames.size() + 1> names();
bool isKnown(std::string_view name);
bool isTool(std::string_view name);

// Where `name` is installed under the layout's root: the root's own tool folder (never a tool folder
// a caller named) or the root's trust file (never an override of it).
std::filesystem::path installedPath(const platform::layout::Layout& layout, std::string_view name);
// Its installed mode: 0755 for a tool, 0644 for the trust anchors.
mode_t installedMode(std::string_view name);
// Its saved copy in the transaction directory, and that copy's mode (0700 for a tool, 0600 otherwise).
std::string savedName(std::string_view name);
mode_t savedMode(std::string_view name);

// The platform files a candidate application's inventory carries, with their digests; empty when it
// carries none. An unknown name, a file of another mode or anything but files in the folder is
// unsafeState.
PolicyLifecycleResult<Digests> fromInventory(const PolicyProductInventory& inventory);

} // namespace PolicyPlatformFiles
} // namespace quenlith::lifecycle
