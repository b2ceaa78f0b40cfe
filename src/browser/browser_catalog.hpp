#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_enumerations.hpp"

namespace quenlith::browser {

// One supported browser: what it is called, its bundle identifier, its extension family, the folder
// (relative to the home folder) that receives the native-messaging manifest and the page from which
// the product extension is installed.
struct SupportedBrowser {
    BrowserIdentity identity = BrowserIdentity::chrome;
    BrowserFamily family = BrowserFamily::chromium;
    std::string displayName;
    std::string macBundleIdentifier;
    std::optional<std::string> nativeManifestDirectory; // none for browsers that do not run here
    std::optional<std::string> setupURL;                // none for Safari and Firefox
    friend bool operator==(const SupportedBrowser&, const SupportedBrowser&) = default;
};

// The system's fixed knowledge of the nine supported browsers. Built once; read from any thread.
struct BrowserCatalog {
    // The product extension's page in the Chromium web store.
    static constexpr std::string_view chromiumStoreURL =
        "https://chromewebstore.google.com/detail/quenlith/bfhjnpacemokgbdhfjlnpcaemokigbdf";

    static const std::vector<SupportedBrowser>& browsers();
    static const std::map<BrowserIdentity, SupportedBrowser>& byIdentity();
    // Exact, case-sensitive bundle identifiers.
    static const std::map<std::string, SupportedBrowser, std::less<>>& byBundleID();
};

} // namespace quenlith::browser
