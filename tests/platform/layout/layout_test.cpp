/*
 * Checks how Layout turns the product's macOS-style paths into Linux ones: machine paths through
 * resolve(), a user's through homeOf() and resolveForUser(), sockets, trust file and tools through
 * calls of their own. Most expectations are plain strings that need nothing on disk; only the
 * linked home is built for real. The last two tests cover where the root and tool folder come
 * from, and one of them changes environment variables, which belong to the whole process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/layout/layout.hpp"

using quenlith::platform::layout::Layout;
using quenlith::platform::layout::mapHomeRelativePath;

TEST(Layout, MapsProductParentsUnderTheRoot) {
    const Layout layout("/tmp/r");
    struct Row {
        const char* canonical;
        const char* expected;
    };
    // Only the parent is swapped and the rest is kept: /Applications/Quenlith.app trades
    // /Applications for opt and gives /tmp/r/opt/Quenlith.app. A path under no mapped parent, such
    // as /usr/share/applications, just gains the root in front.
    const Row rows[] = {
        {"/Library/Application Support/Quenlith/Policy.json", "/tmp/r/var/lib/Quenlith/Policy.json"},
        {"/Library/Application Support/Quenlith Status/501/session.json",
         "/tmp/r/var/lib/Quenlith Status/501/session.json"},
        {"/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app",
         "/tmp/r/var/lib/Quenlith Runtime/QuenlithRuntime.app"},
        {"/Applications/Quenlith.app", "/tmp/r/opt/Quenlith.app"},
        {"/Library/PrivilegedHelperTools/com.quenlith.policyd", "/tmp/r/usr/libexec/com.quenlith.policyd"},
        {"/Library/LaunchDaemons/com.quenlith.policyd.plist",
         "/tmp/r/etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist"},
        {"/Library/LaunchAgents/com.quenlith.runtime.plist",
         "/tmp/r/etc/quenlith/LaunchAgents/com.quenlith.runtime.plist"},
        {"/private/tmp/Quenlith-removal-x", "/tmp/r/tmp/Quenlith-removal-x"},
        {"/usr/share/applications", "/tmp/r/usr/share/applications"},
        // A name that only starts like a mapped parent is not under it.
        {"/Applications2/x", "/tmp/r/Applications2/x"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(layout.resolve(row.canonical).string(), row.expected) << row.canonical;
    }
}

TEST(Layout, UserPathsComeFromThePasswordDatabase) {
    const Layout layout("/tmp/r");
    // User 0 has the home /root on an ordinary Linux machine, so the expected path can be written
    // out; the root goes in front of it.
    const auto home = layout.homeOf(0);
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->string(), "/tmp/r/root");
    EXPECT_EQ(layout.resolveForUser(0, "~/Library/Application Support/Quenlith/data/state.json")->string(),
              "/tmp/r/root/.local/share/Quenlith/data/state.json");
    EXPECT_EQ(layout.resolveForUser(0, "~/Library/Group Containers/group.com.quenlith.app/browser-v1.sock")->string(),
              "/tmp/r/root/.local/share/group.com.quenlith.app/browser-v1.sock");
    EXPECT_FALSE(layout.resolveForUser(0, "/etc/passwd").has_value());
    // This number fits a 32-bit uid_t but is expected to have no account, and a user without one
    // has no home.
    EXPECT_FALSE(layout.homeOf(4294967000u).has_value());
    EXPECT_EQ(mapHomeRelativePath("~/Library/Application Support/Quenlith"), ".local/share/Quenlith");
    EXPECT_EQ(mapHomeRelativePath("~/Library/Group Containers"), ".local/share");
    EXPECT_EQ(mapHomeRelativePath("~/.config"), ".config");
    // The home itself is an empty relative path, which differs from nullopt, the answer for a path
    // that is not under a home.
    EXPECT_EQ(mapHomeRelativePath("~"), "");
    EXPECT_EQ(mapHomeRelativePath("/Library/Application Support"), std::nullopt);
}

// A home behind a symbolic link (/home on another disk) is walked by its real path; the file-based
// walks of the product never follow links.
TEST(Layout, AHomeBehindALinkResolvesToItsRealPath) {
    const auto base = std::filesystem::temp_directory_path() / ("quenlith-layout-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "disk/root-home");
    // With this base as the root, user 0's home /root falls on base/root, so the link stands
    // exactly where homeOf(0) looks.
    std::filesystem::create_directory_symlink(base / "disk/root-home", base / "root");
    const Layout layout(base);
    EXPECT_EQ(layout.homeOf(0).value(), std::filesystem::canonical(base / "disk/root-home"));
    // Only the home is made canonical: .local/share/Quenlith does not exist here, and canonical()
    // fails on a missing path.
    EXPECT_EQ(layout.resolveForUser(0, "~/Library/Application Support/Quenlith").value(),
              std::filesystem::canonical(base / "disk/root-home") / ".local/share/Quenlith");
    std::filesystem::remove_all(base);
}

TEST(Layout, SocketsTrustFileAndTools) {
    const Layout layout("/tmp/r", "/opt/tools");
    EXPECT_EQ(layout.serviceSocket("com.quenlith.policyd").string(), "/tmp/r/run/quenlith/com.quenlith.policyd.sock");
    EXPECT_EQ(layout.userServiceSocket(1000, "com.quenlith.runtime").string(),
              "/tmp/r/run/quenlith/user/1000/com.quenlith.runtime.sock");
    EXPECT_EQ(layout.trustAnchors().string(), "/tmp/r/etc/quenlith/trust-anchors.json");
    // Of a redirected tool only the file name is kept, in the tool folder given above, while
    // /bin/chmod stays as it is, without even the root in front.
    EXPECT_EQ(layout.tool("/bin/launchctl").string(), "/opt/tools/launchctl");
    EXPECT_EQ(layout.tool("/usr/sbin/pkgutil").string(), "/opt/tools/pkgutil");
    EXPECT_EQ(layout.tool("/bin/chmod").string(), "/bin/chmod");
    EXPECT_EQ(Layout("/r").toolDirectory().string(), "/r/usr/lib/quenlith/tools");
}

TEST(Layout, FromEnvironment) {
    setenv("QUENLITH_ROOT", "/tmp/envroot", 1);
    unsetenv("QUENLITH_TOOL_DIR");
    EXPECT_EQ(Layout::fromEnvironment().resolve("/Applications/Quenlith.app").string(), "/tmp/envroot/opt/Quenlith.app");
    // A relative root would depend on the working directory, so it is not taken and the root falls
    // back to "/".
    setenv("QUENLITH_ROOT", "relative", 1);
    EXPECT_EQ(Layout::fromEnvironment().root().string(), "/");
    unsetenv("QUENLITH_ROOT");
    EXPECT_EQ(Layout::fromEnvironment().resolve("/Applications/Quenlith.app").string(), "/opt/Quenlith.app");
}

// A root prefix and a tool folder never cross from a process that is not root into one that is: a
// process steers itself with them, and one that runs as root takes them only as root for real from a
// caller that runs as root.
TEST(Layout, ARootProcessTakesTheEnvironmentOnlyFromARootCaller) {
    struct Row {
        const char* name;
        uid_t effective;
        uid_t real;
        std::optional<uid_t> caller;
        bool trusted;
    };
    // A process that is not root passes even with another caller. With effective user 0, each
    // refused row breaks one condition: the caller is 1000, the real user is 1000, or the caller
    // is unknown, which counts as not root.
    const Row rows[] = {
        {"a user's process", 1000, 1000, 1000, true},
        {"a user's process started by root", 1000, 1000, 0, true},
        {"root started by root (tests, the demo, package scripts)", 0, 0, 0, true},
        {"root started by a user (through pkexec)", 0, 0, 1000, false},
        {"root through a set-id bit", 0, 1000, 0, false},
        {"root whose caller cannot be read", 0, 0, std::nullopt, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Layout::environmentTrusted(row.effective, row.real, row.caller), row.trusted) << row.name;
    }
}
