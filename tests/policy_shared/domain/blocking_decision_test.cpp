/*
 * Describes running processes by hand and checks whether an application policy would block them;
 * no process is started. Small builders each return a plausible observation of one sort, and an
 * edit applied to a copy changes the facts that a table row is about. Two more builders supply the
 * policy in allowlist or blocklist form. The decision gets both, together with a session mode and
 * a fixed daemon pid, and depends on no earlier call. Separate tests cover the matching of
 * identities, the pairing of identifiers with desktop entries and the way expected paths move with
 * the layout's root.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"

using namespace quenlith::policy;
using namespace quenlith::policy::testing;
using quenlith::platform::layout::Layout;

namespace {

constexpr std::int32_t kDaemonPID = 777;
const std::string kDesktop = "/usr/share/applications/";
// A SHA-256 digest in hexadecimal has 64 digits, which is what these two have. They differ, so an
// identity for one program cannot match the other.
const std::string kEditorDigest = std::string(64, 'e');
const std::string kToolDigest = std::string(64, 'c');

// A third-party application from an installed desktop entry (unsigned: named by its digest).
PolicyProcessObservation editor() {
    // Carries a digest and no signing facts, so an unsigned identity with this digest matches it
    // and a signed one cannot.
    return PolicyProcessObservation{.uid = 1000,
                                    .pid = 4242,
                                    .startIdentity = 1'700'000'000'000'000,
                                    .executablePath = "/usr/bin/editor",
                                    .bundlePath = kDesktop + "org.example.Editor.desktop",
                                    .bundleIdentifier = "org.example.Editor",
                                    .executableSHA256 = kEditorDigest};
}

// A signed application of our code-signing format.
PolicyProcessObservation chat() {
    // The mirror image of the editor: signing facts and no digest. They agree with chatIdentity(),
    // so rows that remove or change one of them show what a single mismatch does.
    return PolicyProcessObservation{.uid = 1000,
                                    .pid = 5000,
                                    .executablePath = "/opt/Chat.app/Contents/MacOS/Chat",
                                    .bundlePath = "/opt/Chat.app",
                                    .bundleIdentifier = "com.example.chat",
                                    .teamIdentifier = "ABCDE12345",
                                    .signingIdentifier = "com.example.chat",
                                    .satisfiedDesignatedRequirements = {kRequirement}};
}

// Code outside any application.
PolicyProcessObservation tool() {
    // Leaving bundlePath unset is what puts this outside any application. An empty allowlist then
    // lets it run, while a listed digest in a blocklist or a forced identity still blocks it.
    return PolicyProcessObservation{.uid = 1000, .pid = 6000, .executablePath = "/home/u/bin/tool",
                                    .executableSHA256 = kToolDigest};
}

// Distribution-installed code at a desktop entry, as the resolver describes platform applications.
PolicyProcessObservation platformApp(const std::string& id, const std::string& path) {
    // The executable path follows from the id, so org.gnome.Nautilus gets
    // /usr/bin/org.gnome.Nautilus. Rows about the desktop catalogue, which goes by file name, set
    // a path of their own. Team and requirements stay empty, so a row that needs a signed identity
    // to match has to add them.
    return PolicyProcessObservation{.uid = 1000,
                                    .pid = 7000,
                                    .executablePath = "/usr/bin/" + id,
                                    .bundlePath = path,
                                    .bundleIdentifier = id,
                                    .signingIdentifier = id,
                                    .isApplePlatformBinary = true};
}

// WebKit's web process holding a display connection: an application of its own, its program.
PolicyProcessObservation webViewProgram() {
    // The same path serves as program and as bundle path, and there is no identifier. It still
    // counts as an application, so an empty allowlist blocks it unless isApplicationWebContent is
    // set.
    const std::string program = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess";
    return PolicyProcessObservation{.uid = 1000,
                                    .pid = 7500,
                                    .executablePath = program,
                                    .bundlePath = program,
                                    .isApplePlatformBinary = true};
}

PolicyProcessObservation productApp() {
    // Takes the requirement from the class under test, so the two cannot drift apart. Clearing
    // this one fact makes the process an ordinary application that an empty allowlist blocks.
    return PolicyProcessObservation{
        .uid = 1000,
        .pid = 8000,
        .executablePath = "/opt/Quenlith.app/Contents/MacOS/Quenlith",
        .bundlePath = "/opt/Quenlith.app",
        .bundleIdentifier = "com.quenlith.app",
        .teamIdentifier = "7QK2M5ZR9W",
        .signingIdentifier = "com.quenlith.app",
        .satisfiedDesignatedRequirements = {std::string(PolicyProcessEligibility::controllerRequirement)}};
}

PolicyProcessObservation runtimeAgent() {
    // Both paths are part of what is recognised here, besides the signing facts: a row that moves
    // the bundle or appends one character to the executable loses the exemption. They are the
    // paths for a layout rooted at /.
    return PolicyProcessObservation{
        .uid = 1000,
        .pid = 8001,
        .executablePath = "/var/lib/Quenlith Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime",
        .bundlePath = "/var/lib/Quenlith Runtime/QuenlithRuntime.app",
        .bundleIdentifier = "com.quenlith.runtime",
        .teamIdentifier = "7QK2M5ZR9W",
        .signingIdentifier = "com.quenlith.runtime",
        .satisfiedDesignatedRequirements = {std::string(PolicyProcessEligibility::engineRequirement)}};
}

PolicySignedIdentity chatIdentity() {
    return signedIdentity("ABCDE12345", "com.example.chat", "com.example.chat");
}

PolicyApplicationPolicy allowlist(std::vector<PolicyProcessIdentity> listed = {},
                                  std::vector<PolicyProcessIdentity> forced = {}, bool blockDisabling = false) {
    // With no arguments nothing is listed, so an application without an exemption is blocked. A
    // row that expects false for an application under it therefore shows an exemption at work.
    return PolicyApplicationPolicy{.blockDisablingApps = blockDisabling,
                                   .mode = PolicyApplicationMode::allowlist,
                                   .listedIdentities = std::move(listed),
                                   .forcedBlockedIdentities = std::move(forced)};
}

PolicyApplicationPolicy blocklist(std::vector<PolicyProcessIdentity> listed = {},
                                  std::vector<PolicyProcessIdentity> forced = {}, bool blockDisabling = false) {
    // Reuses the other builder and changes the mode alone, so the same arguments give policies
    // that differ in nothing else.
    PolicyApplicationPolicy policy = allowlist(std::move(listed), std::move(forced), blockDisabling);
    policy.mode = PolicyApplicationMode::blocklist;
    return policy;
}

template <class F>
PolicyProcessObservation with(PolicyProcessObservation observation, F edit) {
    // Works on a copy taken by value, so a builder's result can be varied in place within a table
    // row. The edit changes the copy through a reference, and whatever it returns is ignored.
    edit(observation);
    return observation;
}

} // namespace

TEST(PolicyProcessMatcher, Matches) {
    EXPECT_TRUE(PolicyProcessMatcher::matches(chat(), chatIdentity()));
    EXPECT_TRUE(PolicyProcessMatcher::matches(editor(), unsignedIdentity(kEditorDigest)));
    EXPECT_FALSE(PolicyProcessMatcher::matches(chat(), unsignedIdentity(kEditorDigest)));
    // Every signed fact must be present and equal, and the requirement satisfied.
    EXPECT_FALSE(PolicyProcessMatcher::matches(with(chat(), [](auto& o) { o.signingIdentifier.reset(); }), chatIdentity()));
    // One changed digit is enough, 12345 against 12346; further down, a capital C in the bundle
    // identifier shows that case counts.
    EXPECT_FALSE(PolicyProcessMatcher::matches(with(chat(), [](auto& o) { o.teamIdentifier = "ABCDE12346"; }),
                                               chatIdentity()));
    EXPECT_FALSE(PolicyProcessMatcher::matches(
        with(chat(), [](auto& o) { o.satisfiedDesignatedRequirements.clear(); }), chatIdentity()));
    EXPECT_FALSE(PolicyProcessMatcher::matches(with(chat(), [](auto& o) { o.bundleIdentifier = "com.example.Chat"; }),
                                               chatIdentity()));
}

TEST(PolicyProcessEligibility, BlockingDecisionTable) {
    const PolicyProcessEligibility eligibility{Layout("/")};
    const std::string nautilus = kDesktop + "org.gnome.Nautilus.desktop";
    const std::string terminal = kDesktop + "org.gnome.Terminal.desktop";
    const PolicyProcessIdentity terminalIdentity = PolicySignedIdentity{
        "org.gnome.Terminal", "ABCDE12345", "org.gnome.Terminal", "r"};

    struct Row {
        const char* name;
        PolicyProcessObservation observation;
        PolicyApplicationPolicy policy;
        bool blocked;
    };
    // Boundaries come first: uid 499 is passed over and 500 is judged; pids 0 and 1 and the
    // daemon's own are left alone. Later rows fix the precedence: a forced identity wins over
    // being listed, the product's own application wins over being forced, and user-writable code
    // cancels the exemptions. In a blocklist the same flag changes nothing, as an unlisted editor
    // still runs and a listed one is still blocked.
    const Row rows[] = {
        // Who is never considered.
        {"pid 1", with(editor(), [](auto& o) { o.pid = 1; }), allowlist(), false},
        {"pid 0", with(editor(), [](auto& o) { o.pid = 0; }), allowlist(), false},
        {"the daemon", with(editor(), [](auto& o) { o.pid = kDaemonPID; }), allowlist(), false},
        {"uid 499", with(editor(), [](auto& o) { o.uid = 499; }), allowlist(), false},
        {"uid 500", with(editor(), [](auto& o) { o.uid = 500; }), allowlist(), true},
        {"empty executable path", with(editor(), [](auto& o) { o.executablePath.clear(); }), allowlist(), false},
        // Allowlist versus blocklist.
        {"allowlist, unlisted app", editor(), allowlist(), true},
        {"allowlist, listed app", chat(), allowlist({chatIdentity()}), false},
        {"allowlist, code outside an app", tool(), allowlist(), false},
        {"allowlist, listed code outside an app", tool(), allowlist({unsignedIdentity(kToolDigest)}), false},
        {"blocklist, unlisted app", editor(), blocklist(), false},
        {"blocklist, listed app", editor(), blocklist({unsignedIdentity(kEditorDigest)}), true},
        {"blocklist, listed code outside an app", tool(), blocklist({unsignedIdentity(kToolDigest)}), true},
        {"blocklist, signed id without signing identifier",
         with(chat(), [](auto& o) { o.signingIdentifier.reset(); }), blocklist({chatIdentity()}), false},
        {"blocklist, requirement not satisfied",
         with(chat(), [](auto& o) { o.satisfiedDesignatedRequirements.clear(); }), blocklist({chatIdentity()}), false},
        // Forced-blocked identities, in both modes.
        {"forced in allowlist though listed", chat(), allowlist({chatIdentity()}, {chatIdentity()}), true},
        {"forced code outside an app, allowlist", tool(), allowlist({}, {unsignedIdentity(kToolDigest)}), true},
        {"forced code outside an app, blocklist", tool(), blocklist({}, {unsignedIdentity(kToolDigest)}), true},
        // Safety catalogue: platform code at its path is never blocked.
        {"file manager forced", platformApp("org.gnome.Nautilus", nautilus), allowlist({}, {}, true), false},
        {"file manager at another path", platformApp("org.gnome.Nautilus", "/opt/Nautilus.desktop"), allowlist(), true},
        {"file manager not platform code",
         with(platformApp("org.gnome.Nautilus", nautilus), [](auto& o) { o.isApplePlatformBinary = false; }),
         allowlist(), true},
        // The desktop catalogue: the distribution's programs of the desktop, by file name (a name ending
        // in "*" for every name it begins), never blocked, even with a desktop entry of their own.
        {"window manager with its own desktop entry",
         with(platformApp("org.gnome.Shell", kDesktop + "org.gnome.Shell.desktop"),
              [](auto& o) { o.executablePath = "/usr/bin/gnome-shell"; }),
         allowlist(), false},
        {"settings daemon, by its name's beginning",
         with(platformApp("gsd-power", "/usr/libexec/gsd-power"), [](auto& o) { o.executablePath = "/usr/libexec/gsd-power"; }),
         allowlist(), false},
        {"a name the catalogue's beginning does not stand for alone",
         with(platformApp("gsd-", "/usr/libexec/gsd-"), [](auto& o) { o.executablePath = "/usr/libexec/gsd-"; }),
         allowlist(), true},
        {"a catalogue name that is not platform code",
         with(platformApp("gnome-shell", "/home/u/gnome-shell"),
              [](auto& o) {
                  // The file name is in the catalogue, as the window manager's row shows, but a
                  // name alone exempts nothing without the platform flag.
                  o.executablePath = "/home/u/gnome-shell";
                  o.isApplePlatformBinary = false;
              }),
         allowlist(), true},
        // Code a user could have written, run beside the image (a preload, a library of the user's): the
        // process is then no longer what a list allows or what the catalogues exempt; a blocklist judges
        // it as ever.
        {"allowlist, listed app running a user's library", with(chat(), [](auto& o) { o.runsUserWritableCode = true; }),
         allowlist({chatIdentity()}), true},
        {"allowlist, listed code outside an app running a user's library",
         with(tool(), [](auto& o) { o.runsUserWritableCode = true; }), allowlist({unsignedIdentity(kToolDigest)}), true},
        {"desktop member running a user's library",
         with(platformApp("xfce4-notifyd", "/usr/bin/xfce4-notifyd"),
              [](auto& o) {
                  // The flag is what gets this process blocked; the path is the one platformApp()
                  // already derived from the id.
                  o.executablePath = "/usr/bin/xfce4-notifyd";
                  o.runsUserWritableCode = true;
              }),
         allowlist(), true},
        {"file manager running a user's library",
         with(platformApp("org.gnome.Nautilus", nautilus), [](auto& o) { o.runsUserWritableCode = true; }), allowlist(),
         true},
        {"blocklist, unlisted app running a user's library", with(editor(), [](auto& o) { o.runsUserWritableCode = true; }),
         blocklist(), false},
        {"blocklist, listed app running a user's library", with(editor(), [](auto& o) { o.runsUserWritableCode = true; }),
         blocklist({unsignedIdentity(kEditorDigest)}), true},
        {"product application running a user's library",
         with(productApp(), [](auto& o) { o.runsUserWritableCode = true; }), allowlist(), true},
        {"runtime agent running a user's library", with(runtimeAgent(), [](auto& o) { o.runsUserWritableCode = true; }),
         allowlist(), true},
        // The program the product's application started for its web view (a display client of its own):
        // part of the application while it runs root's code alone, any other display client otherwise.
        {"the application's web view program", with(webViewProgram(), [](auto& o) { o.isApplicationWebContent = true; }),
         allowlist(), false},
        {"the same program not started by the application", webViewProgram(), allowlist(), true},
        {"the application's web view program running a user's library",
         with(webViewProgram(),
              [](auto& o) {
                  // Both flags are set to show which one wins: user-writable code takes away the
                  // exemption that the application's web content has.
                  o.isApplicationWebContent = true;
                  o.runsUserWritableCode = true;
              }),
         allowlist(), true},
        // Disabling applications.
        {"terminal, disabling apps blocked", platformApp("org.gnome.Terminal", terminal),
         blocklist({}, {}, true), true},
        {"terminal listed in allowlist, disabling apps blocked",
         with(platformApp("org.gnome.Terminal", terminal),
              [](auto& o) {
                  // Without these two facts the terminal would not match terminalIdentity and
                  // would be blocked for being unlisted. With them it is listed, so the block can
                  // come from blockDisablingApps alone.
                  o.teamIdentifier = "ABCDE12345";
                  o.satisfiedDesignatedRequirements = {"r"};
              }),
         allowlist({terminalIdentity}, {}, true), true},
        {"terminal, disabling apps allowed", platformApp("org.gnome.Terminal", terminal), blocklist(), false},
        {"terminal with another signing id",
         with(platformApp("org.gnome.Terminal", terminal), [](auto& o) { o.signingIdentifier = "other"; }),
         blocklist({}, {}, true), false},
        {"terminal at another path", platformApp("org.gnome.Terminal", "/home/u/.local/share/applications/t.desktop"),
         blocklist({}, {}, true), false},
        {"terminal not platform code",
         with(platformApp("org.gnome.Terminal", terminal), [](auto& o) { o.isApplePlatformBinary = false; }),
         blocklist({}, {}, true), false},
        // The product's own processes.
        {"product application", productApp(), allowlist(), false},
        {"product application forced", productApp(),
         allowlist({}, {PolicySignedIdentity{"com.quenlith.app", "7QK2M5ZR9W", "com.quenlith.app",
                                             std::string(PolicyProcessEligibility::controllerRequirement)}}),
         false},
        {"product application without its requirement",
         with(productApp(), [](auto& o) { o.satisfiedDesignatedRequirements.clear(); }), allowlist(), true},
        {"runtime agent", runtimeAgent(), allowlist(), false},
        {"runtime agent at another bundle path",
         with(runtimeAgent(), [](auto& o) { o.bundlePath = "/tmp/QuenlithRuntime.app"; }), allowlist(), true},
        {"runtime agent with another executable",
         with(runtimeAgent(), [](auto& o) { o.executablePath += "2"; }), allowlist(), true},
    };
    // Each row is decided once for each PolicyMode with the same expected answer. The message
    // carries the row's name and the mode, since the source line is the same for every failure.
    for (const Row& row : rows) {
        // The session mode never changes the answer.
        for (const PolicyMode mode : allCases<PolicyMode>()) {
            EXPECT_EQ(eligibility.shouldBlock(row.observation, row.policy, mode, kDaemonPID), row.blocked)
                << row.name << " (" << toString(mode) << ")";
        }
    }
}

TEST(PolicyProcessEligibility, AppleBundleAttribution) {
    const PolicyProcessEligibility eligibility{Layout("/")};
    const auto attributed = [&](std::optional<std::string> id, std::optional<std::string> path) {
        return eligibility.requiresAppleBundleAttribution(id, path);
    };
    EXPECT_TRUE(attributed("org.kde.dolphin", kDesktop + "org.kde.dolphin.desktop"));
    EXPECT_TRUE(attributed("systemsettings", kDesktop + "systemsettings.desktop"));
    // Identifier and path are judged as a pair: org.kde.dolphin counts at org.kde.dolphin.desktop
    // and not at dolphin.desktop, though the identifier is right in both.
    EXPECT_FALSE(attributed("org.kde.dolphin", kDesktop + "dolphin.desktop"));
    EXPECT_FALSE(attributed(std::nullopt, kDesktop + "org.kde.dolphin.desktop"));
    EXPECT_FALSE(attributed("org.kde.dolphin", std::nullopt));
    // Fixed sizes catch a catalogue that grew or shrank, and a requirement text that gained or
    // lost a character. Whoever changes one on purpose has to change the number here as well.
    EXPECT_EQ(eligibility.disablingApps().size(), 9u);
    EXPECT_EQ(eligibility.matcher().safetyCatalog().size(), 3u);
    EXPECT_EQ(PolicyProcessEligibility::controllerRequirement.size(), 102u);
    EXPECT_EQ(PolicyProcessEligibility::engineRequirement.size(), 106u);
}

TEST(PolicyProcessEligibility, PathsFollowTheLayoutRoot) {
    // The root is put in front of the expected paths. The file manager is then exempt at
    // /srv/q/usr/share/applications/org.gnome.Nautilus.desktop and an ordinary application at the
    // path without /srv/q.
    const PolicyProcessEligibility eligibility{Layout("/srv/q")};
    const std::string nautilus = kDesktop + "org.gnome.Nautilus.desktop";
    EXPECT_TRUE(eligibility.shouldBlock(platformApp("org.gnome.Nautilus", nautilus), allowlist(), PolicyMode::normal,
                                        kDaemonPID));
    EXPECT_FALSE(eligibility.shouldBlock(platformApp("org.gnome.Nautilus", "/srv/q" + nautilus), allowlist(),
                                         PolicyMode::normal, kDaemonPID));
    // Both paths must move together, since the agent is recognised by the two. The bundle path is
    // optional and may be dereferenced because runtimeAgent() sets it; the executable path is a
    // plain string.
    const PolicyProcessObservation agent = with(runtimeAgent(), [](auto& o) {
        o.bundlePath = "/srv/q" + *o.bundlePath;
        o.executablePath = "/srv/q" + o.executablePath;
    });
    EXPECT_FALSE(eligibility.shouldBlock(agent, allowlist(), PolicyMode::normal, kDaemonPID));
    // The agent at its unprefixed paths is not this layout's agent, even with correct signing
    // facts, and the empty allowlist blocks it.
    EXPECT_TRUE(eligibility.shouldBlock(runtimeAgent(), allowlist(), PolicyMode::normal, kDaemonPID));
}
