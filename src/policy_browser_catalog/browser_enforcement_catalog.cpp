/*
 * Holds the fixed table of browsers with their code requirements, plus an index by bundle
 * identifier that is filled from the table, so a new row needs adding in one place. Both are built
 * on first use and never destroyed, so references to them stay valid until the process ends.
 */
#include "policy_browser_catalog/browser_enforcement_catalog.hpp"

namespace quenlith::browser {
namespace {

// Builds the requirement text from the parts: "org.chromium.Chromium" with "anchor apple generic"
// gives "identifier org.chromium.Chromium and anchor apple generic".
policy::PolicyBrowserIdentity row(const char* identifier, const char* bundleIdentifier, const char* anchor) {
    return {identifier, bundleIdentifier, std::string("identifier ") + bundleIdentifier + " and " + anchor};
}

} // namespace

const std::vector<policy::PolicyBrowserIdentity>& BrowserEnforcementCatalog::browsers() {
    static const std::vector<policy::PolicyBrowserIdentity>& rows = *new std::vector<policy::PolicyBrowserIdentity>{
        row("arc", "company.thebrowser.Browser", "anchor apple generic"),
        row("brave", "com.brave.Browser", "anchor apple generic"),
        row("chrome", "com.google.Chrome", "anchor apple generic"),
        row("chromium", "org.chromium.Chromium", "anchor apple generic"),
        row("edge", "com.microsoft.edgemac", "anchor apple generic"),
        row("firefox", "org.mozilla.firefox", "anchor apple generic"),
        row("opera", "com.operasoftware.Opera", "anchor apple generic"),
        row("safari", "com.apple.Safari", "anchor apple"),
        row("vivaldi", "com.vivaldi.Vivaldi", "anchor apple generic"),
    };
    return rows;
}

const std::map<std::string, policy::PolicyBrowserIdentity>& BrowserEnforcementCatalog::byBundleIdentifier() {
    static const std::map<std::string, policy::PolicyBrowserIdentity>& index = *new auto([] {
        std::map<std::string, policy::PolicyBrowserIdentity> out;
        for (const auto& browser : browsers()) {
            // Stores a copy of the row. With a repeated bundle identifier, emplace would keep the
            // first row and drop the later one.
            out.emplace(browser.bundleIdentifier, browser);
        }
        return out;
    }());
    return index;
}

} // namespace quenlith::browser
