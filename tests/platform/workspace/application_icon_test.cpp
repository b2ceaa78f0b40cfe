/*
 * Checks how an icon name becomes a file, on a temporary root filled anew for each case. iconFile
 * is given a name or an absolute path and a wanted size, and searches the hicolor theme folders
 * and then pixmaps. desktopEntryIcon takes the name from an entry file's Icon= line and ends in
 * the same kind of lookup.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/workspace/application_icon.hpp"
#include "platform/workspace/desktop_entry.hpp"
#include "support/temp_root.hpp"

namespace quenlith::platform::workspace {
namespace {

namespace stdfs = std::filesystem;

// The text is no image: the lookup is checked by path alone, so the content does not matter.
void touch(const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << "icon";
}

// The folder is decided before the size: a 16x16 icon under usr/local beats a 96x96 one under
// usr/share. Within a theme, for 96 pixels, 128 wins over 32 and 512 as the smallest that is large
// enough; then comes scalable, then the largest of the smaller ones.
TEST(ApplicationIconTest, ThemeSizesAndPlaces) {
    struct Case {
        const char* name;
        std::vector<std::string> files; // under the root
        std::string icon;
        int px;
        std::string expected; // under the root; empty: none
    };
    const std::string theme = "usr/share/icons/hicolor/";
    const std::vector<Case> cases = {
        {"smallest size at least px", {theme + "32x32/apps/a.png", theme + "128x128/apps/a.png", theme + "512x512/apps/a.png"},
         "a", 96, theme + "128x128/apps/a.png"},
        {"scalable before smaller", {theme + "32x32/apps/a.png", theme + "scalable/apps/a.svg"}, "a", 96,
         theme + "scalable/apps/a.svg"},
        {"largest of the smaller sizes", {theme + "32x32/apps/a.png", theme + "48x48/apps/a.png"}, "a", 96,
         theme + "48x48/apps/a.png"},
        {"png before svg in one size", {theme + "96x96/apps/a.svg", theme + "96x96/apps/a.png"}, "a", 96,
         theme + "96x96/apps/a.png"},
        {"local folder before the system's", {theme + "96x96/apps/a.png", "usr/local/share/icons/hicolor/16x16/apps/a.png"},
         "a", 96, "usr/local/share/icons/hicolor/16x16/apps/a.png"},
        {"pixmaps last", {"usr/share/pixmaps/a.xpm"}, "a", 96, "usr/share/pixmaps/a.xpm"},
        {"pixmaps name with its extension", {"usr/share/pixmaps/a.png"}, "a.png", 96, "usr/share/pixmaps/a.png"},
        {"absolute file under the root", {"opt/x/icon.png"}, "/opt/x/icon.png", 96, "opt/x/icon.png"},
        {"relative path", {"opt/x/icon.png"}, "x/icon.png", 96, ""},
        {"parent folder", {"usr/share/pixmaps/a.png"}, "../pixmaps/a", 96, ""},
        {"absolute path with ..", {"opt/x/icon.png"}, "/opt/y/../x/icon.png", 96, ""},
        {"folder, not a file", {theme + "96x96/apps/a.png/inner"}, "a", 96, ""},
        {"empty", {}, "", 96, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        // A file named a.png/inner makes a.png a folder, which must not be found as an icon.
        for (const auto& file : c.files) {
            touch(root.path() / file);
        }
        const auto found = iconFile(root.layout(), 0, c.icon, c.px);
        // An empty expectation has to mean no result; joined to the root it would name the root
        // folder.
        if (c.expected.empty()) {
            EXPECT_EQ(found, std::nullopt);
        } else {
            EXPECT_EQ(found, root.path() / c.expected);
        }
    }
}

TEST(ApplicationIconTest, IconOfADesktopEntry) {
    testing::TempRoot root;
    touch(root.path() / "usr/share/pixmaps/editor.png");
    const auto entry = root.path() / "usr/share/applications/editor.desktop";
    stdfs::create_directories(entry.parent_path());
    // The Icon= of another group and the second Icon= of the right group are both decoys: only
    // "editor" leads to the file made above.
    std::ofstream(entry) << "[Desktop Action x]\nIcon=wrong\n[Desktop Entry]\nType=Application\nIcon=editor\nIcon=second\n";
    EXPECT_EQ(desktopEntryIcon(root.layout(), 0, entry, 96), root.path() / "usr/share/pixmaps/editor.png");
    // Spaces around the equals sign and at the end of the value are not part of the name.
    EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nIcon = editor \n")->icon, "editor");
    EXPECT_EQ(desktopEntryIcon(root.layout(), 0, root.path() / "missing.desktop", 96), std::nullopt);
}

} // namespace
} // namespace quenlith::platform::workspace
