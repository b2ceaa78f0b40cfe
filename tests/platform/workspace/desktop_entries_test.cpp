/*
 * Checks the reading of desktop entries from the text up to whole folders. parseDesktopEntry reads
 * one file's text, and desktopEntryProgram takes the program from its Exec value.
 * readDesktopApplications walks folders in order, drops what is not a usable application and keeps
 * the first entry of each ID; findDesktopApplication searches by name or ID. The folder tests
 * build their files under a temporary root, and also cover files that could stall a reading, the
 * cap on visited entries and the memory that saves rereading.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/workspace/desktop_applications.hpp"
#include "platform/workspace/desktop_entry.hpp"
#include "support/temp_root.hpp"

namespace quenlith::platform::workspace {
namespace {

namespace stdfs = std::filesystem;

// The first value of a key wins, so the second Exec and NoDisplay=false change nothing. Name[de]
// is a different key from Name, and \s in a value stands for a space.
TEST(DesktopEntryTest, ReadsTheDesktopEntryGroupOnly) {
    const auto entry = parseDesktopEntry(
        "# comment\n[Desktop Action new]\nExec=/bin/wrong\n[Desktop Entry]\nName[de]=Bearbeiter\nName = Editor\n"
        "Type=Application\nExec=/opt/My\\sApp/app %U\nExec=/bin/second\nHidden=true\nNoDisplay=true\n"
        "NoDisplay=false\n[Other]\nType=Link\n");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, (DesktopEntry{"Application", "Editor", "/opt/My App/app %U", true, true}));
    // Only the lowercase "true" sets a flag.
    EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nNoDisplay=True\n")->noDisplay, false);
    // Without a [Desktop Entry] group there is no entry at all, rather than one with empty fields.
    EXPECT_EQ(parseDesktopEntry("[Desktop Action x]\nExec=y\n"), std::nullopt);
    EXPECT_EQ(parseDesktopEntry(""), std::nullopt);
}

// The program is the first word of Exec, and arguments and field codes such as %U are dropped.
// Quotes keep spaces inside the word, and a backslash keeps a quote. An unclosed quote or an empty
// word gives no program.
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
    // Makes missing parent folders and replaces a file that is already there, which the rereading
    // test relies on to change an entry.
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
    // The extra text follows directly after Exec, so its keys still belong to the [Desktop Entry]
    // group.
    stdfs::path entry(const std::string& relative, const std::string& name, const std::string& exec,
                      const std::string& extra = {}) {
        return write(relative, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
    }
    // The order matters: an ID found in an earlier folder hides the same ID in a later one, so the
    // user's own folder comes last.
    std::vector<stdfs::path> folders() const {
        return {root_.path() / "usr/local/share/applications", root_.path() / "usr/share/applications",
                root_.path() / "home/user/.local/share/applications"};
    }
    // Reads the folders anew at each call and keeps the order of the result.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& application : readDesktopApplications(root_.layout(), folders())) {
            out.push_back(application.id);
        }
        return out;
    }

    testing::TempRoot root_;
};

// An ID is the path below its folder without .desktop and with slashes as hyphens, so
// kde/nested.desktop is kde-nested. Usr/local gives viewer, usr/share adds kde-nested and
// org.example.Editor in name order, and the home folder adds only mine. The hidden entry, the link
// and the one whose program is missing are left out.
TEST_F(DesktopApplicationsTest, ApplicationsInFolderOrderFirstOfEachIDWithResolvedPrograms) {
    const auto editor = program("opt/editor/editor");
    program("usr/bin/viewer");
    // A bare name in Exec is looked up in the root's usr/bin, and the link there is followed: the
    // application's executable must be opt/editor/editor, not the link.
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
    // The entry in usr/share sets NoDisplay, so this also shows that nothing of the losing entry
    // is merged into the winner.
    EXPECT_FALSE(applications[0].noDisplay);
    EXPECT_EQ(applications[2].mainExecutable, editor.string());
    EXPECT_EQ(applications[2].entryPath, (root_.path() / "usr/share/applications/org.example.Editor.desktop").string());
}

TEST_F(DesktopApplicationsTest, AFifoOrAnOversizedEntryIsSkippedWithoutStalling) {
    program("usr/bin/viewer");
    const auto fifo = root_.path() / "usr/share/applications/a-fifo.desktop";
    stdfs::create_directories(fifo.parent_path());
    // Opening a FIFO to read normally waits for a writer, and none ever comes here; a reader that
    // did so would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The filler alone is as long as the limit, so the lines before it push the file over. As it
    // is one comment line, the entry would be valid but for its size.
    entry("usr/share/applications/big.desktop", "Big", "viewer", std::string(kMaximumDesktopEntryBytes, '#'));
    entry("usr/share/applications/viewer.desktop", "Viewer", "viewer");
    EXPECT_EQ(ids(), (std::vector<std::string>{"viewer"}));
}

// Names and IDs are compared exactly, with case: "image viewer" does not find "Image Viewer". A
// hidden entry is not found by its ID either.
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

// Folders count against the cap of a reading as files do: 50,000 empty folders in a user's folder
// are cut where 4,096 entries were visited, and what lies beyond the cut is ignored, as entry files
// beyond it always were.
TEST_F(DesktopApplicationsTest, FoldersCountAgainstTheCapOfAReading) {
    program("usr/bin/viewer");
    entry("usr/share/applications/viewer.desktop", "Viewer", "viewer");
    const std::string mine = "home/user/.local/share/applications/";
    entry(mine + "a-first.desktop", "First", "viewer");
    entry(mine + "z-last.desktop", "Last", "viewer");
    // More folders than a reading's cap (5,000 against 4,096): enough to show the cut, few enough to make
    // quickly on a busy machine.
    for (int top = 0; top < 50; ++top) {
        // Three digits keep the names f000 to f049 in order, all between a-first.desktop and
        // z-last.desktop, so the cut falls before z-last is reached.
        const auto folder = root_.path() / mine / fmt::format("f{:03}", top);
        stdfs::create_directory(folder);
        for (int inner = 0; inner < 100; ++inner) {
            stdfs::create_directory(folder / std::to_string(inner));
        }
    }
    // Counts the calls of the folder callback. The name hides the fixture's folders() in this
    // test, hence this->folders() below.
    std::size_t folders = 0;
    const auto applications = readDesktopApplications(root_.layout(), this->folders(), [&](const std::string&) { ++folders; });
    std::vector<std::string> read;
    for (const auto& application : applications) {
        read.push_back(application.id);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"viewer", "a-first"}));
    // The top folders themselves are no entries of the reading.
    EXPECT_LE(folders, kMaximumDesktopEntryFiles + this->folders().size());
    // The lower bound shows that the reading went far into the folders and did not simply stop at
    // the first of them.
    EXPECT_GT(folders, kMaximumDesktopEntryFiles / 2);
}

// With a memory, an entry file is read again only when it changed.
TEST_F(DesktopApplicationsTest, AnEntryFileIsReadOncePerFileIdentity) {
    program("usr/bin/viewer");
    program("usr/bin/editor");
    entry("usr/share/applications/viewer.desktop", "Viewer", "viewer");
    entry("usr/share/applications/editor.desktop", "Editor", "editor");
    DesktopEntryMemory memory;
    // An entry is kept once its last change lies further back than a clock tick of the file system.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    settle();
    // The empty callback is there only to reach the last parameter, the memory, which is shared by
    // the calls so that its read count adds up.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& application : readDesktopApplications(root_.layout(), folders(), {}, &memory)) {
            out.push_back(application.name);
        }
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Editor", "Viewer"}));
    // One read for each of the two files; the second round below must add none.
    EXPECT_EQ(memory.reads(), 2u);
    EXPECT_EQ(names(), (std::vector<std::string>{"Editor", "Viewer"}));
    EXPECT_EQ(memory.reads(), 2u);
    // "Writer" is as long as "Editor" and the file is rewritten in place, so its size and inode
    // stay the same and the change must be noticed by its times.
    entry("usr/share/applications/editor.desktop", "Writer", "editor");
    settle();
    // Writer stays before Viewer because the order follows the file names, editor and viewer, not
    // the Name values.
    EXPECT_EQ(names(), (std::vector<std::string>{"Writer", "Viewer"}));
    // Two first reads and one for the changed file make three; viewer.desktop was not read again.
    EXPECT_EQ(memory.reads(), 3u);
}

} // namespace
} // namespace quenlith::platform::workspace
