/*
 * Pins two hand-written browser tables to literal values, so that an edit to either fails here.
 * The catalogue is read in row order and then through its index by bundle identifier; the folder
 * table is read in order and then by browser name.
 */
#include <gtest/gtest.h>

#include "policy_browser_catalog/browser_enforcement_catalog.hpp"

using quenlith::browser::BrowserEnforcementCatalog;

TEST(BrowserEnforcementCatalog, RowsAreTheContractWithTheDaemon) {
    const auto& rows = BrowserEnforcementCatalog::browsers();
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(BrowserEnforcementCatalog::revision, 1);
    std::vector<std::string> identifiers;
    for (const auto& r : rows) {
        identifiers.push_back(r.identifier);
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"arc", "brave", "chrome", "chromium", "edge", "firefox", "opera",
                                                     "safari", "vivaldi"}));
    // Indexes 2 and 7 are chrome and safari only because the ordered comparison above holds; a
    // browser inserted earlier shifts them.
    EXPECT_EQ(rows[2].designatedRequirement, "identifier com.google.Chrome and anchor apple generic");
    EXPECT_EQ(rows[7].designatedRequirement, "identifier com.apple.Safari and anchor apple");
    EXPECT_EQ(BrowserEnforcementCatalog::byBundleIdentifier().size(), 9u);
    EXPECT_EQ(BrowserEnforcementCatalog::byBundleIdentifier().at("com.microsoft.edgemac").identifier, "edge");
    // Bundle identifiers are looked up with case, so an all-lower-case spelling misses.
    EXPECT_EQ(BrowserEnforcementCatalog::byBundleIdentifier().count("com.google.chrome"), 0u);
}

#include "policy_browser_catalog/native_messaging_hosts.hpp"

using quenlith::browser::NativeMessagingHosts;

TEST(NativeMessagingHosts, OneFolderPerBrowserThatRunsHere) {
    std::vector<std::string> browsers;
    for (const auto& row : NativeMessagingHosts::folders()) {
        browsers.emplace_back(row.browser);
        EXPECT_FALSE(row.folder.starts_with('/')) << "relative to the home folder";
    }
    EXPECT_EQ(browsers, (std::vector<std::string>{"chrome", "brave", "edge", "chromium", "vivaldi", "opera", "firefox"}));
    EXPECT_EQ(NativeMessagingHosts::folderOf("firefox"), ".mozilla/native-messaging-hosts");
    EXPECT_EQ(NativeMessagingHosts::folderOf("arc"), std::nullopt);
    // arc and safari have catalogue rows but no folder here, and the lookup answers nullopt
    // instead of an empty path.
    EXPECT_EQ(NativeMessagingHosts::folderOf("safari"), std::nullopt);
}
