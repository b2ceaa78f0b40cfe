/*
 * Turns a platform file's name into its installed path, its saved name and its modes, and reads
 * the platform files out of a candidate's inventory. The functions keep no state and share the
 * header's constants. installedPath, savedName and the two mode functions do not check their
 * argument, so a name should first have passed isKnown, as those from fromInventory have.
 */
#include "policy_lifecycle/policy_platform_files.hpp"

#include <algorithm>

namespace quenlith::lifecycle::PolicyPlatformFiles {

std::array<std::string, toolNames.size() + 1> names() {
    std::array<std::string, toolNames.size() + 1> all;
    all[0] = std::string(trustAnchorsName);
    for (std::size_t i = 0; i < toolNames.size(); ++i) {
        all[i + 1] = std::string(toolsFolder) + "/" + std::string(toolNames[i]);
    }
    return all;
}

bool isTool(std::string_view name) {
    const std::string prefix = std::string(toolsFolder) + "/";
    if (!name.starts_with(prefix)) {
        return false;
    }
    const auto tool = name.substr(prefix.size());
    return std::find(toolNames.begin(), toolNames.end(), tool) != toolNames.end();
}

bool isKnown(std::string_view name) { return name == trustAnchorsName || isTool(name); }

std::filesystem::path installedPath(const platform::layout::Layout& layout, std::string_view name) {
    const platform::layout::Layout fixed(layout.root());
    if (name == trustAnchorsName) {
        return fixed.trustAnchors();
    }
    // Drops "tools/" (5 + 1 characters), so "tools/xar" gives "xar". A name shorter than six
    // characters would make substr throw.
    return fixed.toolDirectory() / std::string(name.substr(toolsFolder.size() + 1));
}

mode_t installedMode(std::string_view name) { return isTool(name) ? 0755 : 0644; }

std::string savedName(std::string_view name) {
    // "tools/launchctl" becomes "platform.tools.launchctl.previous": without the slash the copy is
    // a single entry, not a path into a subfolder.
    std::string saved = "platform." + std::string(name) + ".previous";
    std::replace(saved.begin(), saved.end(), '/', '.');
    return saved;
}

mode_t savedMode(std::string_view name) { return isTool(name) ? 0700 : 0600; }

PolicyLifecycleResult<Digests> fromInventory(const PolicyProductInventory& inventory) {
    const std::string folder(inApplication);
    const std::string prefix = folder + "/";
    Digests files;
    for (const auto& entry : inventory) {
        // The two folders may be listed themselves, but just as directories; any other directory
        // below them fails isKnown further down.
        if (entry.path == folder || entry.path == prefix + std::string(toolsFolder)) {
            if (entry.type != PolicyProductTreeEntry::Type::directory) {
                return std::unexpected(PolicyLifecycleError::unsafeState("the candidate's platform folder is malformed"));
            }
            continue;
        }
        if (!entry.path.starts_with(prefix)) {
            continue;
        }
        const auto name = entry.path.substr(prefix.size());
        if (entry.type != PolicyProductTreeEntry::Type::file || !isKnown(name) || entry.mode != installedMode(name)) {
            return std::unexpected(
                PolicyLifecycleError::unsafeState("the candidate carries an unknown platform file \"" + name + "\""));
        }
        files.emplace(name, entry.sha256);
    }
    // No platform files at all is a valid result; tools without trust anchors are not.
    if (!files.empty() && !files.contains(std::string(trustAnchorsName))) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the candidate's platform files carry no trust anchors"));
    }
    return files;
}

} // namespace quenlith::lifecycle::PolicyPlatformFiles
