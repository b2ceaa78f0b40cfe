/*
 * Builds the fixed table of supported browsers and two lookup maps over it, by identity and by
 * bundle identifier. The table is the single source: each map is filled from it on first use and
 * holds its own copies of the rows, so a browser added to the table reaches both maps.
 */
#include "browser/browser_catalog.hpp"

#include "policy_browser_catalog/native_messaging_hosts.hpp"

namespace quenlith::browser {
namespace {

SupportedBrowser row(BrowserIdentity identity, BrowserFamily family, const char* name, const char* bundleIdentifier,
                     bool storePage) {
    SupportedBrowser b;
    b.identity = identity;
    b.family = family;
    b.displayName = name;
    b.macBundleIdentifier = bundleIdentifier;
    // The folder is looked up by the identity's raw value; without an entry there the field stays
    // unset.
    if (auto folder = NativeMessagingHosts::folderOf(rawValue(identity))) {
        b.nativeManifestDirectory = std::string(*folder);
    }
    // Chrome passes true and gets the store page; Safari passes false, so its setupURL stays
    // nullopt.
    if (storePage) {
        b.setupURL = std::string(BrowserCatalog::chromiumStoreURL);
    }
    return b;
}

} // namespace

const std::vector<SupportedBrowser>& BrowserCatalog::browsers() {
    using enum BrowserIdentity;
    // Allocated once and never deleted, so references handed out stay valid even while static
    // destructors run at exit.
    static const std::vector<SupportedBrowser>& rows = *new std::vector<SupportedBrowser>{
        row(safari, BrowserFamily::safari, "Safari", "com.apple.Safari", false),
        row(chrome, BrowserFamily::chromium, "Google Chrome", "com.google.Chrome", true),
        row(brave, BrowserFamily::chromium, "Brave Browser", "com.brave.Browser", true),
        row(edge, BrowserFamily::chromium, "Microsoft Edge", "com.microsoft.edgemac", true),
        row(arc, BrowserFamily::chromium, "Arc", "company.thebrowser.Browser", true),
        row(chromium, BrowserFamily::chromium, "Chromium", "org.chromium.Chromium", true),
        row(vivaldi, BrowserFamily::chromium, "Vivaldi", "com.vivaldi.Vivaldi", true),
        row(opera, BrowserFamily::chromium, "Opera", "com.operasoftware.Opera", true),
        row(firefox, BrowserFamily::firefox, "Firefox", "org.mozilla.firefox", false),
    };
    return rows;
}

const std::map<BrowserIdentity, SupportedBrowser>& BrowserCatalog::byIdentity() {
    static const std::map<BrowserIdentity, SupportedBrowser>& index = *new auto([] {
        std::map<BrowserIdentity, SupportedBrowser> out;
        for (const auto& b : browsers()) {
            // emplace keeps the first row for a key: a second row with the same identity would
            // stay in browsers() but be missing here.
            out.emplace(b.identity, b);
        }
        return out;
    }());
    return index;
}

const std::map<std::string, SupportedBrowser, std::less<>>& BrowserCatalog::byBundleID() {
    static const std::map<std::string, SupportedBrowser, std::less<>>& index = *new auto([] {
        std::map<std::string, SupportedBrowser, std::less<>> out;
        for (const auto& b : browsers()) {
            out.emplace(b.macBundleIdentifier, b);
        }
        return out;
    }());
    return index;
}

} // namespace quenlith::browser
