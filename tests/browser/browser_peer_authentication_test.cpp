/*
 * Checks the rules by which a browser peer is accepted: the code requirement texts, the arguments
 * a native host is called with, the match between a peer's identity and a request, and the
 * ownership of every folder on the way to a program. The first three compare plain values. The
 * path test builds a small tree under a temporary root, which takes root rights, and spoils one
 * property at a time; each change is undone before the next, so a refusal has a single cause.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "browser/browser_peer_authentication.hpp"
#include "support/temp_root.hpp"

namespace quenlith::browser {
namespace {

TEST(BrowserPeerAuthentication, RequirementText) {
    EXPECT_EQ(BrowserPeerAuthentication::requirement("com.quenlith.runtime", "7QK2M5ZR9W"),
              "anchor apple generic and identifier \"com.quenlith.runtime\" and certificate "
              "1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and "
              "certificate leaf[subject.OU] = \"7QK2M5ZR9W\"");
    std::vector<std::string> order;
    // The order is part of the contract: it is alphabetical, and the check below picks entry 3,
    // counted from zero, which is Chromium.
    for (const auto& vendor : BrowserPeerAuthentication::browserVendors()) {
        order.emplace_back(rawValue(vendor.identity));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"arc", "brave", "chrome", "chromium", "edge", "firefox", "opera", "vivaldi"}));
    // A vendor's identifier stands without quotes and no team is named, unlike in the requirement
    // for the product's own code above.
    EXPECT_EQ(BrowserPeerAuthentication::vendorRequirement(BrowserPeerAuthentication::browserVendors()[3]),
              "identifier org.chromium.Chromium and anchor apple generic");
}

TEST(BrowserPeerAuthentication, CallerCheck) {
    const std::string origin = "chrome-extension://bfhjnpacemokgbdhfjlnpcaemokigbdf/";
    const std::string addon(BrowserProductCode::firefoxAddonIdentifier);
    // The arguments include the program name as the first element, as in argv.
    struct Case {
        std::vector<std::string> arguments;
        BrowserIdentity browser;
        bool accepted;
    };
    // Chromium browsers must pass exactly the program and the origin, matched to the last slash:
    // an extra argument or a missing slash is refused. Firefox must pass three: the program, an
    // absolute manifest path and the add-on identifier. Right arguments under the wrong browser
    // fail too, and Safari is refused even with a valid origin.
    const Case cases[] = {
        {{"host", origin}, BrowserIdentity::chrome, true},
        {{"host", origin}, BrowserIdentity::brave, true},
        {{"host", origin}, BrowserIdentity::chromium, true},
        {{"host", origin, "--parent-window=0"}, BrowserIdentity::chrome, false},
        {{"host", origin.substr(0, origin.size() - 1)}, BrowserIdentity::chrome, false},
        {{"host"}, BrowserIdentity::chrome, false},
        {{"host", origin}, BrowserIdentity::firefox, false},
        {{"host", "/home/u/.mozilla/native-messaging-hosts/com.quenlith.browser.json", addon}, BrowserIdentity::firefox, true},
        {{"host", "manifests/com.quenlith.browser.json", addon}, BrowserIdentity::firefox, false},
        {{"host", "/m.json", "other@example.com"}, BrowserIdentity::firefox, false},
        {{"host", origin}, BrowserIdentity::safari, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BrowserPeerAuthentication::acceptsCaller(c.arguments, c.browser), c.accepted)
            << rawValue(c.browser) << " " << c.arguments.size();
    }
    // A test build names its own extension.
    EXPECT_TRUE(BrowserPeerAuthentication::acceptsCaller({"host", "chrome-extension://test/"}, BrowserIdentity::chrome,
                                                         "chrome-extension://test/"));
}

// The family alone is not enough: Brave shares the chromium family with Chrome and is still
// refused.
TEST(BrowserPeerAuthentication, PeerIdentityAcceptsOnlyItsOwnBrowser) {
    const BrowserPeerIdentity chrome{BrowserFamily::chromium, BrowserIdentity::chrome};
    NativeHostRequest request;
    request.family = BrowserFamily::chromium;
    request.browser = BrowserIdentity::chrome;
    EXPECT_TRUE(chrome.accepts(request));
    request.browser = BrowserIdentity::brave;
    EXPECT_FALSE(chrome.accepts(request));
}

// The root is declared first because the checker and the host path are both initialised from it,
// and members are built in the order of their declaration.
class RootOwnedPath : public ::testing::Test {
protected:
    quenlith::testing::TempRoot root;
    BrowserPeerAuthentication auth{root.layout()};
    std::filesystem::path host = root.path() / "opt/Quenlith.app/Contents/Helpers/QuenlithNativeHost";

    void SetUp() override {
        // A skip in SetUp keeps the test body from running as well.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to own the tree";
        }
        std::filesystem::create_directories(host.parent_path());
        // The temporary stream closes at the end of the statement, so the file exists before its
        // mode is set. Its contents do not matter here.
        std::ofstream(host) << "program";
        ::chmod(host.c_str(), 0755);
        ::chmod(root.path().c_str(), 0755);
    }
};

TEST_F(RootOwnedPath, Walk) {
    EXPECT_TRUE(auth.rootOwnedPath(host));
    EXPECT_FALSE(auth.rootOwnedPath(root.path() / "opt/Quenlith.app/Contents/Helpers")) << "the last must be a file";
    // This file is normally owned by root, so its place outside the layout is what decides.
    EXPECT_FALSE(auth.rootOwnedPath("/etc/passwd")) << "outside the Layout root";

    const auto helpers = host.parent_path();
    ::chmod(helpers.c_str(), 0775);
    EXPECT_FALSE(auth.rootOwnedPath(host)) << "a group-writable folder";
    ::chmod(helpers.c_str(), 0755);

    // The shared applications folder may be group-writable for the administrators' group only.
    const auto applications = root.path() / "opt";
    ::chmod(applications.c_str(), 0775);
    // A system without this group skips the accepted case; the refusals after it are still
    // checked.
    if (const group* admins = ::getgrnam("sudo")) {
        ::chown(applications.c_str(), 0, admins->gr_gid);
        EXPECT_TRUE(auth.rootOwnedPath(host));
        ::chmod(applications.c_str(), 0777);
        // Mode 0777 also lets everyone else write, which the exception for the administrators'
        // group does not cover.
        EXPECT_FALSE(auth.rootOwnedPath(host));
        ::chmod(applications.c_str(), 0775);
    }
    ::chown(applications.c_str(), 0, 0);
    EXPECT_FALSE(auth.rootOwnedPath(host)) << "group-writable with another group";
    ::chmod(applications.c_str(), 0755);

    // Permissions and owner stay as they were; only the link count rises from 1 to 2. Removing the
    // second name restores it.
    const auto link = root.path() / "second-link";
    ASSERT_EQ(::link(host.c_str(), link.c_str()), 0);
    EXPECT_FALSE(auth.rootOwnedPath(host)) << "a second hard link";
    ::unlink(link.c_str());

    // User 1 stands for any owner but root; the mode is still 0755.
    ASSERT_EQ(::chown(helpers.c_str(), 1, 0), 0);
    EXPECT_FALSE(auth.rootOwnedPath(host)) << "a component owned by another user";
    ::chown(helpers.c_str(), 0, 0);

    // The old path still leads to the same file, but one of its components is now a link. This
    // case comes last because it is not undone.
    const auto moved = root.path() / "opt/Real.app";
    std::filesystem::rename(root.path() / "opt/Quenlith.app", moved);
    std::filesystem::create_directory_symlink(moved, root.path() / "opt/Quenlith.app");
    EXPECT_FALSE(auth.rootOwnedPath(host)) << "a symbolic link on the way";
}

} // namespace
} // namespace quenlith::browser
