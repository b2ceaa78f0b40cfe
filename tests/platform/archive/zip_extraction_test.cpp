/*
 * Checks zip extraction by running the command line tool on archives built byte by byte, and
 * checks the entry rules by calling them directly. Most of the tool's tests follow one path:
 * zipArchive makes the bytes, the fixture stores them as candidate.zip, ditto() runs the tool, and
 * the test compares status, output and the files on disk. Status 0 is success, 1 a refused or
 * unreadable archive, 2 an unusable command line. The EntryRules test covers the naming rules
 * without touching the disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/archive/entry_rules.hpp"
#include "platform/proc/child_process.hpp"
#include "support/runnable_copy.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"
#include "support/text_file.hpp"
#include "zip_writer.hpp"
#include "support/file_mode.hpp"

namespace {

using quenlith::testing::modeOf;

namespace stdfs = std::filesystem;
namespace ar = quenlith::platform::archive;
using quenlith::testing::readText;
using quenlith::testing::archive::ZipEntry;
using quenlith::testing::archive::zipArchive;

// Status stays -1 unless the child exited by itself, so a crash cannot pass for one of the tool's
// own statuses.
struct Ditto {
    int status = -1;
    std::string output;
};

// Captures the child's output, so a failed check can print what the tool said.
Ditto ditto(const std::vector<std::string>& arguments, std::optional<stdfs::path> workingDirectory = std::nullopt) {
    quenlith::platform::proc::ChildOptions options;
    options.workingDirectory = workingDirectory;
    options.output = quenlith::platform::proc::ChildOutput::capture;
    const auto run = quenlith::platform::proc::runChild(QUENLITH_DITTO_TOOL, arguments, options);
    return Ditto{run.exit && run.exit->exited ? run.exit->status : -1, run.output};
}

// The stream closes at the end of the statement, so the bytes are on disk before a child opens the
// file.
void writeBytes(const stdfs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}


class DittoExtraction : public ::testing::Test {
protected:
    // Every call overwrites the same candidate.zip, so a test uses one archive at a time.
    stdfs::path archive(const std::vector<ZipEntry>& entries) {
        const auto path = root.path() / "candidate.zip";
        writeBytes(path, zipArchive(entries));
        return path;
    }
    quenlith::testing::TempRoot root;
    stdfs::path stage = root.path() / "stage";
};

TEST_F(DittoExtraction, ABundleComesOutWithItsModesAndLinks) {
    // MacOS and Resources have no entries of their own and must be made on the way. Sealed is
    // listed as 0555 before the file inside it: for a user other than root that works only if a
    // folder's mode is set after its contents are written.
    const auto zip = archive({
        {"Quenlith.app/", S_IFDIR | 0755, ""},
        {"Quenlith.app/Contents/", S_IFDIR | 0700, ""},
        {"Quenlith.app/Contents/MacOS/Quenlith", S_IFREG | 0755, "\x7f" "ELF program"},
        {"Quenlith.app/Contents/MacOS/setuid-tool", S_IFREG | 04755, "tool"},
        {"Quenlith.app/Contents/Resources/data.txt", S_IFREG | 0640, "data\n"},
        {"Quenlith.app/Contents/Resources/current", S_IFLNK | 0777, "data.txt"},
        {"Quenlith.app/Contents/Sealed/", S_IFDIR | 0555, ""},
        {"Quenlith.app/Contents/Sealed/readonly", S_IFREG | 0444, "fixed"},
        // libarchive's zip reader reads a FIFO entry as a regular file: no FIFO is ever made.
        {"Quenlith.app/Contents/Resources/pipe", S_IFIFO | 0644, ""},
    });
    ::umask(077); // the archive's modes hold whatever the caller's mask
    // The child inherits the mask of 077. It is changed back before the first check, so a failed
    // ASSERT cannot leave it in place for later tests.
    const auto result = ditto({"-x", "-k", "--rsrc", zip.string(), stage.string()});
    ::umask(022);
    ASSERT_EQ(result.status, 0) << result.output;

    const auto app = stage / "Quenlith.app";
    // Modes with their type bits. Two differ from the archive: setuid-tool goes in as 04755 and
    // comes out as 0755, and the pipe comes out as a regular file.
    const struct {
        const char* path;
        mode_t mode;
    } expected[] = {
        {"", S_IFDIR | 0755},
        {"Contents", S_IFDIR | 0700},
        {"Contents/MacOS/Quenlith", S_IFREG | 0755},
        {"Contents/MacOS/setuid-tool", S_IFREG | 0755},
        {"Contents/Resources/data.txt", S_IFREG | 0640},
        {"Contents/Resources/current", S_IFLNK},
        {"Contents/Sealed", S_IFDIR | 0555},
        {"Contents/Sealed/readonly", S_IFREG | 0444},
        {"Contents/Resources/pipe", S_IFREG | 0644},
    };
    for (const auto& e : expected) {
        const mode_t mode = modeOf(app / e.path);
        // Only the type is compared for a link, as its permission bits depend on the platform.
        if (S_ISLNK(e.mode)) {
            EXPECT_TRUE(S_ISLNK(mode)) << e.path;
        } else {
            EXPECT_EQ(mode, e.mode) << e.path;
        }
    }
    // The literal is split because "E" is a hex digit and would otherwise be read as part of the
    // \x escape.
    EXPECT_EQ(readText(app / "Contents/MacOS/Quenlith"), "\x7f" "ELF program");
    EXPECT_EQ(readText(app / "Contents/Sealed/readonly"), "fixed");
    // The link must keep its target text as stored, relative and not resolved.
    EXPECT_EQ(stdfs::read_symlink(app / "Contents/Resources/current"), "data.txt");
    EXPECT_EQ(stdfs::directory_iterator(stage)->path().filename(), "Quenlith.app");
    stdfs::permissions(app / "Contents/Sealed", stdfs::perms::owner_all); // so the root can be removed
}

TEST_F(DittoExtraction, AHostileArchiveIsRefusedWhole) {
    const auto outside = root.path() / "outside";
    stdfs::create_directories(outside);
    const auto absolute = root.path() / "absolute-target";
    // A harmless entry placed ahead of each bad one; finding it on disk would mean that writing
    // began before the whole archive was checked.
    const ZipEntry first{"Quenlith.app/Contents/Info.plist", S_IFREG | 0644, "plist"};
    // Targets are picked so an escape lands where the loop looks. From `stage`, both "../x" and
    // "Quenlith.app/../../x" lead to x in the root, and "../outside" leads to the same folder as
    // the absolute link.
    const struct {
        const char* name;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"dot-dot", {first, {"../x", S_IFREG | 0644, "escaped"}}},
        {"dot-dot inside", {first, {"Quenlith.app/../../x", S_IFREG | 0644, "escaped"}}},
        {"absolute name", {first, {absolute.string(), S_IFREG | 0644, "escaped"}}},
        {"file through a link",
         {first, {"link", S_IFLNK | 0777, outside.string()}, {"link/planted", S_IFREG | 0644, "escaped"}}},
        {"file through a relative link",
         {first, {"up", S_IFLNK | 0777, "../outside"}, {"up/planted", S_IFREG | 0644, "escaped"}}},
        {"link replaced by a file", {first, {"twice", S_IFLNK | 0777, outside.string()}, {"twice", S_IFREG | 0644, "x"}}},
        {"character device", {first, {"Quenlith.app/null", S_IFCHR | 0666, ""}}},
        {"block device", {first, {"Quenlith.app/disk", S_IFBLK | 0660, ""}}},
        {"socket", {first, {"Quenlith.app/socket", S_IFSOCK | 0644, ""}}},
        {"damaged archive", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts every case without a stage, so neither leftovers nor files that already exist can
        // decide the result.
        stdfs::remove_all(stage);
        stdfs::path zip = root.path() / "candidate.zip";
        // No entries marks the damaged archive: a zip signature followed by text.
        if (c.entries.empty()) {
            writeBytes(zip, "PK\x03\x04 not really a zip archive");
        } else {
            zip = archive(c.entries);
        }
        const auto result = ditto({"-x", "-k", "--rsrc", zip.string(), stage.string()});
        EXPECT_EQ(result.status, 1) << result.output;
        // Status 1 alone could have other causes; the prefix shows that the tool refused this very
        // archive.
        EXPECT_TRUE(result.output.starts_with("ditto: " + zip.string() + ": ")) << result.output;
        // Nothing at all was written: not the harmless first entry, nothing outside.
        EXPECT_FALSE(stdfs::exists(stage / "Quenlith.app"));
        // The folder the link cases point to, which would hold "planted" if a link had been
        // followed.
        EXPECT_TRUE(stdfs::is_empty(outside));
        EXPECT_FALSE(stdfs::exists(root.path() / "x"));
        EXPECT_FALSE(stdfs::exists(absolute));
    }
}

TEST_F(DittoExtraction, CommandLine) {
    const auto zip = archive({{"a.txt", S_IFREG | 0644, "a"}});
    EXPECT_EQ(ditto({"-xk", zip.string(), stage.string()}).status, 0);
    EXPECT_EQ(readText(stage / "a.txt"), "a");
    // Both paths are relative, so they resolve against the child's working directory. Neither
    // "relative" nor "stage" below it exists yet; the tool makes both.
    EXPECT_EQ(ditto({"-x", "-k", "candidate.zip", "relative/stage"}, root.path()).status, 0);
    EXPECT_EQ(readText(root.path() / "relative/stage/a.txt"), "a");
    // Three unusable command lines: no -k, no target, and -c in place of -x. The missing archive
    // after them is a usable command line that fails later, hence 1.
    EXPECT_EQ(ditto({"-x", zip.string(), stage.string()}).status, 2);
    EXPECT_EQ(ditto({"-x", "-k", zip.string()}).status, 2);
    EXPECT_EQ(ditto({"-c", "-k", zip.string(), stage.string()}).status, 2);
    EXPECT_EQ(ditto({"-x", "-k", (root.path() / "missing.zip").string(), stage.string()}).status, 1);
}

// A user's extraction started from a folder the user may enter but not list (as when a root shell in
// its own home runs the tool as that user): the working directory is only passed through, so it works.
TEST_F(DittoExtraction, AWorkingDirectoryTheUserCannotListIsNoHindrance) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the tool as another user needs root";
    }
    const auto& user = quenlith::testing::processTestUser();
    const auto zip = archive({{"a.txt", S_IFREG | 0644, "a"}});
    const auto unlisted = root.path() / "unlisted";
    stdfs::create_directories(unlisted);
    stdfs::create_directories(stage);
    // The user has to create "out" inside stage, which root has just made.
    ASSERT_EQ(::chown(stage.c_str(), user.uid(), user.gid()), 0);
    // 0711 lets others pass through a folder without listing it. The root needs it as well, or the
    // user could reach neither the zip nor the stage below it.
    stdfs::permissions(root.path(), stdfs::perms(0711));
    stdfs::permissions(unlisted, stdfs::perms(0711));
    stdfs::permissions(zip, stdfs::perms(0644));

    quenlith::platform::proc::ChildOptions options;
    options.workingDirectory = unlisted;
    options.output = quenlith::platform::proc::ChildOutput::capture;
    options.identity = quenlith::platform::proc::ChildIdentity{.uid = user.uid(), .gid = user.gid()};
    // The build folder may be private: the user runs a copy.
    const auto tool = quenlith::testing::runnableCopy(QUENLITH_DITTO_TOOL, root.path() / "tools");
    const auto run = quenlith::platform::proc::runChild(
        tool, {"-x", "-k", zip.string(), (stage / "out").string()}, options);
    // The exit is optional and has to be checked before its status is read on the next line.
    ASSERT_TRUE(run.exit && run.exit->exited);
    EXPECT_EQ(run.exit->status, 0) << run.output;
    EXPECT_EQ(readText(stage / "out/a.txt"), "a");
}

// admit returns the cleaned name or an error. Empty and "." parts are dropped, while a ".." part
// is refused even where it would stay inside, as in "a/../b"; "a..b" is an ordinary name. A folder
// may clean down to "", the target itself, but a file may not.
TEST(EntryRules, NamesAndKinds) {
    const struct {
        const char* name;
        ar::EntryKind kind;
        const char* expected; // nullptr: refused
    } cases[] = {
        {"./a//b/", ar::EntryKind::folder, "a/b"},
        {"a/./c", ar::EntryKind::file, "a/c"},
        {"./", ar::EntryKind::folder, ""},
        {".", ar::EntryKind::file, nullptr},
        {"", ar::EntryKind::file, nullptr},
        {"/etc/passwd", ar::EntryKind::file, nullptr},
        {"a/../b", ar::EntryKind::file, nullptr},
        {"..", ar::EntryKind::folder, nullptr},
        {"a..b", ar::EntryKind::file, "a..b"},
        {"dev", ar::EntryKind::other, nullptr},
    };
    for (const auto& c : cases) {
        // Rules remember the names they admitted, so each case gets its own. The `true` admits
        // symbolic links.
        ar::EntryRules rules(true);
        auto admitted = rules.admit(c.name, c.kind, false);
        if (c.expected == nullptr) {
            EXPECT_FALSE(admitted) << c.name;
        } else {
            ASSERT_TRUE(admitted) << c.name << ": " << admitted.error();
            EXPECT_EQ(*admitted, c.expected);
        }
    }

    // One object for all the checks, so their order matters: admitting "d/f" records d as a folder
    // and f as a file, and the later answers follow from that.
    ar::EntryRules rules(true);
    EXPECT_TRUE(rules.admit("d/f", ar::EntryKind::file, false));
    EXPECT_TRUE(rules.admit("d/", ar::EntryKind::folder, false)) << "a folder made on the way may be named later";
    EXPECT_FALSE(rules.admit("d", ar::EntryKind::file, false)) << "but not replaced by a file";
    EXPECT_FALSE(rules.admit("d/f/g", ar::EntryKind::file, false)) << "nothing below a file";
    EXPECT_FALSE(rules.admit("d/f", ar::EntryKind::file, false)) << "a name once";
    // The third argument marks a hard link, refused here although the name is new.
    EXPECT_FALSE(rules.admit("h", ar::EntryKind::file, true)) << "hard links";
    EXPECT_FALSE(ar::EntryRules(false).admit("l", ar::EntryKind::symbolicLink, false)) << "links only when allowed";
}

} // namespace
