#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/workspace/desktop_applications.hpp"
#include "platform/workspace/desktop_entry.hpp"
#include "support/temp_root.hpp"

namespace quenlith::platform::workspace {
namespace {

namespace stdfs = std::filesystem;

TEST(DesktopEntryTest, ReadsTheDesktopEntryGroupOnly) {
    const auto entry = parseDesktopEntry(
        "# comment\n[Desktop Action new]\nExec=/bin/wrong\n[Desktop Entry]\nName[de]=Bearbeiter\nName = Editor\n"
        "Type=Application\nExec=/opt/My\\sApp/app %U\nExec=/bin/second\nHidden=true\nNoDisplay=true\n"
        "NoDisplay=false\n[Other]\nType=Link\n");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, (DesktopEntry{"Application", "Editor", "/opt/My App/app %U", true, true}));
    EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nNoDisplay=True\n")->noDisplay, false);
    EXPECT_EQ(parseDesktopEntry("[Desktop Action x]\nExec=y\n"), std::nullopt);
    EXPECT_EQ(parseDesktopEntry(""), std::nullopt);
}

TEST(DesktopEntryTest, ProgramOfExec) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/usr/bin/gedit %U", "/usr/bin/gedit"},
        {"  firefox-esr", "firefox-esr"},
        {"\"/opt/My App/app\" --x %F", "/opt/My App/app"},
        {"\"/opt/quote\\\"d/app\"", "/opt/quote\"d/app"},
        {"\"/opt/unterminated", std::nullopt},
        {"\"\"", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [exec, program] : cases) {
        EXPECT_EQ(desktopEntryProgram(exec), program) << exec;
    }
}

class DesktopApplicationsTest : public ::testing::Test {
protected:
    stdfs::path write(const std::string& relative, const std::string& text) {
        const auto path = root_.path() / relative;
        stdfs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    stdfs::path program(const std::string& relative) {
        const auto path = write(relative, "program");
        stdfs::permissions(path, stdfs::perms(0755));
        return path;
    }
    stdfs::path entry(const std::string& relative, const std::string& name, const std::string& exec,
                      const std::string& extra = {}) {
        return write(relative, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
    }
    std::vector<stdfs::path> folders() const {
        return {root_.path() / "usr/local/share/applications", root_.path() / "usr/share/applications",
                root_.path() / "home/user/.local/share/applications"};
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& application : readDesktopApplications(root_.layout(), folders())) {
            out.push_back(application.id);
        }
        return out;
    }

    testing::TempRoot root_;
};

TEST_F(DesktopApplicationsTest, ApplicationsInFolderOrderFirstOfEachIDWithResolvedPrograms) {
    const auto editor = program("opt/editor/editor");
    program("usr/bin/viewer");
    stdfs::create_symlink(editor, root_.path() / "usr/bin/editor-link");
    entry("usr/share/applications/org.example.Editor.desktop", "Editor", "editor-link --new");
    entry("usr/share/applications/viewer.desktop", "Viewer", "viewer", "NoDisplay=true\n");
    entry("usr/share/applications/kde/nested.desktop", "Nested", "/opt/editor/editor");
    entry("usr/share/applications/hidden.desktop", "Hidden", "viewer", "Hidden=true\n");
    entry("usr/share/applications/missing.desktop", "Missing", "/opt/does/not/exist");
    write("usr/share/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nExec=viewer\n");
    // The same ID in an earlier folder wins; a user's entry never takes it over.
    entry("usr/local/share/applications/viewer.desktop", "Local Viewer", "viewer");
    entry("home/user/.local/share/applications/org.example.Editor.desktop", "Mine", "viewer");
    entry("home/user/.local/share/applications/mine.desktop", "Mine", "viewer");

    const auto applications = readDesktopApplications(root_.layout(), folders());
    EXPECT_EQ(ids(), (std::vector<std::string>{"viewer", "kde-nested", "org.example.Editor", "mine"}));
    ASSERT_EQ(applications.size(), 4u);
    EXPECT_EQ(applications[0].name, "Local Viewer");
    EXPECT_FALSE(applications[0].noDisplay);
    EXPECT_EQ(applications[2].mainExecutable, editor.string());
    EXPECT_EQ(applications[2].entryPath, (root_.path() / "usr/share/applications/org.example.Editor.desktop").string());
}

TEST_F(DesktopApplicationsTest, AFifoOrAnOversizedEntryIsSkippedWithoutStalling) {
    program("usr/bin/viewer");
    const auto fifo = root_.path() / "usr/share/applications/a-fifo.desktop";
    stdfs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    entry("usr/share/applications/big.desktop", "Big", "viewer", std::string(kMaximumDesktopEntryBytes, '#'));
    entry("usr/share/applications/viewer.desktop", "Viewer", "viewer");
    EXPECT_EQ(ids(), (std::vector<std::string>{"viewer"}));
}

TEST_F(DesktopApplicationsTest, FindsTheFirstApplicationByNameOrID) {
    program("usr/bin/viewer");
    program("opt/other/other");
    entry("usr/share/applications/viewer.desktop", "Image Viewer", "viewer");
    entry("usr/share/applications/other.desktop", "viewer", "/opt/other/other");
    entry("usr/share/applications/hidden.desktop", "Hidden", "viewer", "Hidden=true\n");
    const auto byName = findDesktopApplication(root_.layout(), folders(), "Image Viewer");
    ASSERT_TRUE(byName.has_value());
    EXPECT_EQ(byName->id, "viewer");
    // "other" is read before "viewer": its Name= matches first.
    const auto byEither = findDesktopApplication(root_.layout(), folders(), "viewer");
    ASSERT_TRUE(byEither.has_value());
    EXPECT_EQ(byEither->id, "other");
    EXPECT_FALSE(findDesktopApplication(root_.layout(), folders(), "hidden").has_value());
    EXPECT_FALSE(findDesktopApplication(root_.layout(), folders(), "image viewer").has_value());
}

} // namespace
} // namespace quenlith::platform::workspace
