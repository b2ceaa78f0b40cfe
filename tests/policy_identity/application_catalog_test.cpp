/*
 * Checks how a program's path is matched to the application it belongs to. Each catalog test fills
 * a root folder of its own with programs and desktop entries, builds a catalog on that root's
 * layout, takes a view for a user and asks the view for the application of a path; a null answer
 * means the program belongs to none. Entries written after the catalog was built show when a view
 * is refreshed. The last test covers application bundles, which are read without a catalog.
 */
#include <gtest/gtest.h>

#include "identity_fixture.hpp"
#include "policy_identity/policy_application_catalog.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

TEST(ApplicationCatalog, WhichApplicationAProgramBelongsTo) {
    SigningRoot root;
    const auto editor = root.installProgram("opt/editor/bin/editor");
    root.installProgram("opt/editor/bin/plugins/plugin");
    const auto viewer = root.installProgram("usr/bin/viewer");
    root.installProgram("usr/bin/other");
    root.installProgram("usr/lib/x86_64-linux-gnu/tool");
    root.installProgram("usr/lib/x86_64-linux-gnu/another");
    stdfs::create_symlink(editor, root.path("usr/bin/editor-link"));
    // The command is a bare name with an argument. To reach the editor, the catalog has to drop
    // --new, find editor-link in usr/bin and follow the link to opt/editor/bin/editor.
    const auto editorEntry = root.writeDesktopEntry("org.example.Editor", "editor-link --new");
    const auto viewerEntry = root.writeDesktopEntry("viewer", "viewer");
    // This entry's program sits in a library folder that other programs share, so it must not
    // claim its neighbour named another, checked below.
    root.writeDesktopEntry("tool", root.path("usr/lib/x86_64-linux-gnu/tool").string());
    root.writeDesktopEntry("hidden", root.path("opt/hidden/app").string(), "Hidden=true\n");
    root.installProgram("opt/hidden/app");
    // The target is absent, and the entry must not keep the others from being read.
    root.writeDesktopEntry("missing", "/opt/does/not/exist");
    // It names usr/bin/other in Exec, so the check on that program below would fail if the Type
    // were ignored.
    root.writeFile("usr/share/applications/link.desktop", "[Desktop Entry]\nType=Link\nExec=/usr/bin/other\n");
    const auto nested = root.writeFile("usr/share/applications/kde/nested.desktop",
                                       "[Desktop Entry]\nType=Application\nExec=" +
                                           root.installProgram("opt/nested/nested").string() + "\n");

    PolicyApplicationCatalog catalog(root.layout());
    const auto view = catalog.view(ownUser());
    // Without an entryPath the program must belong to no application. A failed ASSERT_NE returns
    // from the lambda alone, which avoids reading through the null pointer and lets the later
    // checks still run.
    const auto check = [&](const std::string& program, const std::optional<std::string>& entryPath,
                           const std::optional<std::string>& identifier = std::nullopt) {
        const auto* application = view.applicationOf(root.path(program).string());
        if (!entryPath) {
            EXPECT_EQ(application, nullptr) << program;
            return;
        }
        ASSERT_NE(application, nullptr) << program;
        EXPECT_EQ(application->kind, PolicyApplicationKind::desktopEntry);
        EXPECT_EQ(application->path, *entryPath) << program;
        EXPECT_EQ(application->identifier, identifier) << program;
    };
    // The main executable (links resolved) and everything below its folder.
    check("opt/editor/bin/editor", editorEntry.string(), "org.example.Editor");
    check("opt/editor/bin/plugins/plugin", editorEntry.string(), "org.example.Editor");
    // This path is one level above the main executable's folder, opt/editor/bin, and the claim
    // does not reach upwards.
    check("opt/editor/other", std::nullopt);
    // In a shared folder the application is its main executable alone.
    check("usr/bin/viewer", viewerEntry.string(), "viewer");
    check("usr/bin/other", std::nullopt);
    check("usr/lib/x86_64-linux-gnu/another", std::nullopt);
    // Hidden entries, programs that do not exist and other entry types are no applications.
    check("opt/hidden/app", std::nullopt);
    // Entries in subfolders carry the folder in their ID.
    check("opt/nested/nested", nested.string(), "kde-nested");

    const auto* viewerApplication = view.applicationOf(viewer.string());
    ASSERT_NE(viewerApplication, nullptr);
    EXPECT_EQ(viewerApplication->mainExecutable, viewer.string());
    // The order counts in this comparison: the desktop entry first, then the program it starts.
    EXPECT_EQ(viewerApplication->identityFiles, (std::vector<std::string>{viewerEntry.string(), viewer.string()}));
    // Installed by root under /usr: the distribution's entry.
    EXPECT_TRUE(viewerApplication->distribution);

    // A new entry is seen once its folder changed.
    const auto later = root.installProgram("opt/later/later");
    root.writeDesktopEntry("later", later.string());
    EXPECT_NE(catalog.view(ownUser()).applicationOf(later.string()), nullptr);
}

// The exec path's view is the one the last full view left, asked without looking at the folders: an
// entry written since is not in it until a full view (a scan's) has walked the folders again; before
// any full view it makes one.
TEST(ApplicationCatalog, TheKeptViewIsTheLastFullViewUntilTheNext) {
    SigningRoot root;
    const auto first = root.installProgram("opt/first/first");
    // The program is in place before the first view, so the desktop entry written later is the
    // only thing that changes between the views.
    const auto later = root.installProgram("opt/later/later");
    root.writeDesktopEntry("first", first.string());
    PolicyApplicationCatalog catalog(root.layout());
    EXPECT_NE(catalog.keptView(ownUser()).applicationOf(first.string()), nullptr) << "made when none was kept";

    root.writeDesktopEntry("later", later.string());
    EXPECT_EQ(catalog.keptView(ownUser()).applicationOf(later.string()), nullptr) << "the folders were looked at";
    EXPECT_NE(catalog.view(ownUser()).applicationOf(later.string()), nullptr);
    EXPECT_NE(catalog.keptView(ownUser()).applicationOf(later.string()), nullptr) << "the full view was not kept";
    // Nothing has been asked for this user before, so the answer cannot depend on an earlier view
    // of their own.
    EXPECT_NE(catalog.keptView(otherUser()).applicationOf(first.string()), nullptr) << "another user's view";
}

// With no desktop entry, the browser's folder stands as the application's path and there is no
// identifier.
TEST(ApplicationCatalog, InstalledBrowsersAreApplicationsOfTheirOwn) {
    SigningRoot root;
    const auto chrome = root.installProgram("opt/google/chrome/chrome");
    const auto crashpad = root.installProgram("opt/google/chrome/chrome_crashpad_handler");
    PolicyApplicationCatalog catalog(root.layout());
    const auto* application = catalog.view(ownUser()).applicationOf(chrome.string());
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(application->kind, PolicyApplicationKind::installedProgram);
    EXPECT_EQ(application->path, root.path("opt/google/chrome").string());
    EXPECT_EQ(application->identifier, std::nullopt);
    // Comparing pointers shows that the helper program gets the very same application object as
    // the browser, and that a second view with nothing changed in between hands it out again.
    EXPECT_EQ(catalog.view(ownUser()).applicationOf(crashpad.string()), application);

    // A desktop entry that starts it takes it over.
    root.installProgram("opt/google/chrome/google-chrome");
    // The entry starts google-chrome, not chrome. The browser's own program is still claimed
    // because it lies in the same folder, and the path changes from that folder to the entry file.
    const auto entry = root.writeDesktopEntry("google-chrome", root.path("opt/google/chrome/google-chrome").string());
    const auto* named = catalog.view(ownUser()).applicationOf(chrome.string());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->path, entry.string());
}

// The outermost folder ending in .app wins, and dot segments are resolved first:
// /opt/Gone.app/../bin/x becomes /opt/bin/x, which has no bundle left in it. The suffix is
// case-sensitive.
TEST(ApplicationCatalog, ProductBundles) {
    EXPECT_EQ(containingApplicationBundle("/opt/Quenlith.app/Contents/MacOS/Quenlith"), "/opt/Quenlith.app");
    EXPECT_EQ(containingApplicationBundle("/opt/Outer.app/Contents/Inner.app/Contents/MacOS/x"), "/opt/Outer.app");
    EXPECT_EQ(containingApplicationBundle("/opt/x/../Tool.app/Contents/MacOS/Tool"), "/opt/Tool.app");
    EXPECT_EQ(containingApplicationBundle("/opt/Tool.APP/x"), std::nullopt);
    EXPECT_EQ(containingApplicationBundle("/opt/Gone.app/../bin/x"), std::nullopt);
    EXPECT_EQ(containingApplicationBundle("/opt/./A.app/./B"), "/opt/A.app");
    EXPECT_EQ(containingApplicationBundle("/usr/bin/app"), std::nullopt);

    SigningRoot root;
    const auto bundle = root.makeBundle("opt/Tool.app", "com.example.tool", "Tool", false);
    const auto read = readApplicationBundle(bundle.string());
    EXPECT_EQ(read.identifier, "com.example.tool");
    EXPECT_EQ(read.mainExecutable, bundle.string() + "/Contents/MacOS/Tool");
    EXPECT_EQ(read.identityFiles.size(), 3u);
    // Bare.app is not created here, so reading it must give empty fields instead of failing.
    const auto bare = readApplicationBundle(root.path("opt/Bare.app").string());
    EXPECT_EQ(bare.identifier, std::nullopt);
    EXPECT_EQ(bare.mainExecutable, std::nullopt);
}
