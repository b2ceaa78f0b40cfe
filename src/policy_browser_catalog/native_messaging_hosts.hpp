#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quenlith::browser {

// One browser's folder for native-messaging host manifests, relative to the user's home folder.
struct NativeMessagingHostFolder {
    std::string_view browser; // the catalogue identifier ("chrome", "firefox", ...)
    std::string_view folder;
    friend bool operator==(const NativeMessagingHostFolder&, const NativeMessagingHostFolder&) = default;
};

// Where the browsers look for the manifest that names the product's native-messaging host, and the
// manifest's file names. The application installs the manifest there and the per-user clean-up of a
// removal deletes it again, so both read this one table.
struct NativeMessagingHosts {
    // The manifest installed now.
    static constexpr std::string_view manifestName = "com.quenlith.browser.json";
    // The manifest of older builds.
    static constexpr std::string_view legacyManifestName = "com.quenlith.browser_bridge.json";

    // The browsers' own Linux folders, in browser-catalogue order. A browser that does not run on
    // Linux (Safari, Arc) has none.
    static std::span<const NativeMessagingHostFolder> folders();
    static std::optional<std::string_view> folderOf(std::string_view browser);
};

} // namespace quenlith::browser
