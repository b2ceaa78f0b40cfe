/*
 * Checks tar extraction through the command line tool and, for refusals, through extractTarArchive
 * as well. The fixture writes a small archive into a temporary root, and the tests extract it
 * below `stage` and look at what reached the disk. The tool's exit status carries the verdict: 0
 * for success, 1 for an archive or target it refuses, 2 for a command line it cannot use.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/archive/tar_extraction.hpp"
#include "platform/proc/child_process.hpp"
#include "support/tar_writer/tar_writer.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"
#include "support/file_mode.hpp"

namespace {

using quenlith::testing::modeOf;

namespace stdfs = std::filesystem;
using quenlith::testing::readText;
using quenlith::testing::TarEntry;
using Kind = quenlith::testing::TarEntry::Kind;

// Gives -1 when the child has no exit status, which matches none of the statuses the tests expect.
int aa(const std::vector<std::string>& arguments) {
    const auto run = quenlith::platform::proc::runChild(QUENLITH_AA_TOOL, arguments);
    return run.exit && run.exit->exited ? run.exit->status : -1;
}


class TarExtraction : public ::testing::Test {
protected:
    // One fixed name per format, so a second call in a test reuses the path of the first.
    stdfs::path archive(const std::vector<TarEntry>& entries, bool zstd = false) {
        const auto path = root.path() / (zstd ? "pack.tar.zst" : "pack.tar");
        quenlith::testing::writeTar(path, entries, zstd);
        return path;
    }
    quenlith::testing::TempRoot root;
    stdfs::path stage = root.path() / "stage";
};

TEST_F(TarExtraction, WritesPrivateFilesAndFoldersFromPlainAndZstdArchives) {
    // The model is 70003 bytes: 136 tar blocks of 512 and 371 bytes of another, so padding written
    // by mistake would show in the comparison. "deep/er" has no entry of its own and must be made
    // on the way.
    const std::vector<TarEntry> entries{
        TarEntry::folder("./Contents/"),
        TarEntry::file("Contents/model.gguf", std::string(70000, 'm') + "end"),
        TarEntry::file("Manifest.json", "{}"),
        TarEntry::file("deep/er/empty", ""),
    };
    for (const bool zstd : {false, true}) {
        // A folder per format, since the second run would otherwise be refused for files that
        // exist.
        const auto folder = stage / (zstd ? "zstd" : "plain");
        ASSERT_EQ(aa({"extract", "-i", archive(entries, zstd).string(), "-d", folder.string()}), 0) << zstd;
        EXPECT_EQ(readText(folder / "Contents/model.gguf"), std::string(70000, 'm') + "end");
        EXPECT_EQ(readText(folder / "Manifest.json"), "{}");
        EXPECT_TRUE(stdfs::is_regular_file(folder / "deep/er/empty"));
        // The mask drops the file type but keeps the set-id and sticky bits, so none of those may
        // be set either.
        EXPECT_EQ(modeOf(folder / "Contents") & 07777, 0700u);
        EXPECT_EQ(modeOf(folder / "deep/er") & 07777, 0700u);
        EXPECT_EQ(modeOf(folder / "Manifest.json") & 07777, 0600u);
    }
}

TEST_F(TarExtraction, RefusesEveryUnsafeEntryBeforeWritingAnything) {
    struct Case {
        const char* why;
        TarEntry entry;
    };
    const std::vector<Case> cases{
        {"absolute name", TarEntry::file("/etc/owned", "x")},
        {"parent folder", TarEntry::file("Contents/../../escape", "x")},
        {"symbolic link", TarEntry::link("Contents/link", Kind::symbolicLink, "/etc/passwd")},
        {"hard link", TarEntry::link("Contents/hard", Kind::hardLink, "Manifest.json")},
        {"fifo", TarEntry::special("Contents/pipe", Kind::fifo)},
        {"device", TarEntry::special("Contents/null", Kind::characterDevice)},
        {"below a file", TarEntry::file("Manifest.json/inside", "x")},
        {"a file twice", TarEntry::file("Manifest.json", "again")},
    };
    for (const auto& [why, entry] : cases) {
        // The bad entry comes last, after a good file and folder: an extractor that checked
        // entries while writing would already have left Manifest.json behind. The last two cases
        // also need that file to come first.
        const auto path = archive({TarEntry::file("Manifest.json", "{}"), TarEntry::folder("Contents"), entry});
        const auto folder = stage / why;
        const auto refused = quenlith::platform::archive::extractTarArchive(path, folder);
        ASSERT_FALSE(refused.has_value()) << why;
        EXPECT_FALSE(refused.error().empty());
        EXPECT_FALSE(stdfs::exists(folder / "Manifest.json")) << why << ": nothing is written";
        // The same archive through the tool, which must turn the refusal into status 1.
        EXPECT_EQ(aa({"extract", "-i", path.string(), "-d", folder.string()}), 1) << why;
    }
    EXPECT_FALSE(stdfs::exists("/etc/owned"));
    EXPECT_FALSE(stdfs::exists(root.path() / "escape"));
}

TEST_F(TarExtraction, RefusesDamagedArchivesExistingFilesAndUnusableCommandLines) {
    const auto path = archive({TarEntry::file("Manifest.json", "{}")});
    const auto garbage = root.path() / "garbage";
    quenlith::testing::writeTar(garbage, {});
    // At 0 bytes the file lacks even the zero blocks that end a tar archive, so it must count as
    // damaged, not as a pack without entries.
    std::filesystem::resize_file(garbage, 0);
    EXPECT_EQ(aa({"extract", "-i", garbage.string(), "-d", stage.string()}), 1);
    EXPECT_EQ(aa({"extract", "-i", (root.path() / "missing").string(), "-d", stage.string()}), 1);

    // The options may come in either order. This run also leaves the Manifest.json that makes the
    // next one fail.
    ASSERT_EQ(aa({"extract", "-d", stage.string(), "-i", path.string()}), 0);
    EXPECT_EQ(aa({"extract", "-i", path.string(), "-d", stage.string()}), 1) << "an existing file is never replaced";

    // In turn: no command, an unknown command, no target, -d without its value, and an extra
    // option.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"list", "-i", path.string()}, {"extract", "-i", path.string()},
          {"extract", "-i", path.string(), "-d"}, {"extract", "-i", path.string(), "-d", stage.string(), "-v"}}) {
        EXPECT_EQ(aa(arguments), 2);
    }
}

} // namespace
