// Reading and expanding package archives: pkgutil --expand-full, xar, and what the reader refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_info.hpp"
#include "platform/packages/package_reader.hpp"
#include "platform/packages/xar_archive.hpp"
#include "platform/packages/support/package_fixture.hpp"

namespace quenlith::testing::packages {
namespace {

namespace pk = platform::packages;

// Uses lstat so that a symbolic link would show its own mode and not its target's. The mask keeps
// the permission, set-id and sticky bits and drops the file type. A path that cannot be read
// leaves st zeroed and gives 0, which equals none of the modes expected below.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class PackageArchiveTest : public ::testing::Test {
protected:
    PackageFixture fixture;
    // Initialised from fixture, so it must stay declared after it. Its parent is the fixture's
    // root, which lets a test look for files that escaped one level above work.
    std::filesystem::path work = fixture.root() / "work";

    void SetUp() override { std::filesystem::create_directories(work); }

    // The archive in a signed package file.
    std::filesystem::path packageOf(const std::string& archive, const std::string& name) {
        const auto path = work / name;
        // Wraps the bare archive in a signature, so that pkgutil gets a complete package while the
        // tests can still hand the same archive bytes straight to the library.
        writeFile(path, signedPackage(archive, "com.quenlith.pkg.product", fixture.installer()));
        return path;
    }
};

TEST_F(PackageArchiveTest, ExpandFullWritesPackageInfoAndTheScriptsWithTheirModes) {
    const auto scripts = work / "scripts";
    // The modes differ on purpose: an expansion that gave everything one default mode would fail
    // the checks below. Names that end in a slash are folders, and Empty has no content, so it
    // appears only if folders are carried as entries of their own.
    writeScriptsFolder(scripts, {{"postinstall", "#!/bin/sh\necho post\n", 0755},
                                 {"preinstall", "#!/bin/sh\necho pre\n", 0750},
                                 {"Resources/", "", 0700},
                                 {"Resources/a.json", "{}", 0600},
                                 {"Resources/Empty/", "", 0555}});
    fixture.build("com.quenlith.pkg.policy-service", scripts, work / "service.pkg");

    const auto destination = work / "expanded";
    const auto result = fixture.tool("pkgutil", {"--expand-full", (work / "service.pkg").string(), destination.string()});
    ASSERT_EQ(result.status, 0) << result.output;
    // Compares the whole listing, so an additional file in the destination fails the test as much
    // as a missing one.
    EXPECT_EQ(listFolder(destination), (std::vector<std::string>{"PackageInfo", "Scripts"}));
    EXPECT_EQ(listFolder(destination / "Scripts"), (std::vector<std::string>{"Resources", "postinstall", "preinstall"}));
    EXPECT_EQ(readFile(destination / "Scripts/preinstall"), "#!/bin/sh\necho pre\n");
    EXPECT_EQ(modeOf(destination), 0755u);
    EXPECT_EQ(modeOf(destination / "Scripts"), 0755u);
    EXPECT_EQ(modeOf(destination / "Scripts/preinstall"), 0750u);
    EXPECT_EQ(modeOf(destination / "Scripts/Resources"), 0700u);
    EXPECT_EQ(modeOf(destination / "Scripts/Resources/a.json"), 0600u);
    EXPECT_EQ(modeOf(destination / "Scripts/Resources/Empty"), 0555u);
    const auto info = pk::parsePackageInfo(readFile(destination / "PackageInfo"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, (pk::PackageInfo{"com.quenlith.pkg.policy-service", "1.0", "/"}));

    // The destination must be new.
    const auto again = fixture.tool("pkgutil", {"--expand-full", (work / "service.pkg").string(), destination.string()});
    EXPECT_EQ(again.status, 1);
    // The refused second run must also leave the first expansion as it was, not cleared or half
    // replaced.
    EXPECT_EQ(readFile(destination / "Scripts/preinstall"), "#!/bin/sh\necho pre\n");

    // xar sees the two members in order and hands out one of them.
    const auto listing = fixture.tool("xar", {"-tf", (work / "service.pkg").string()});
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.output, "PackageInfo\nScripts\n");
    std::filesystem::create_directories(work / "extract");
    ASSERT_EQ(fixture.tool("xar", {"-xf", (work / "service.pkg").string(), "-C", (work / "extract").string(), "PackageInfo"})
                  .status,
              0);
    // Only the member named on the command line is extracted; Scripts stays in the archive.
    EXPECT_EQ(listFolder(work / "extract"), (std::vector<std::string>{"PackageInfo"}));
    EXPECT_EQ(fixture.tool("xar", {"-xf", (work / "service.pkg").string(), "-C", (work / "extract").string(), "PackageInfo"})
                  .status,
              1)
        << "never over an existing entry";
}

// Archives made to escape their folder or to smuggle in more than a package holds. Nothing may appear
// outside the destination, and the destination itself goes again.
TEST_F(PackageArchiveTest, CraftedArchivesAreRefusedAndLeaveNothingBehind) {
    const std::string info = packageInfoOf("com.quenlith.pkg.product");
    // A valid Scripts member, so that the cases about the outer archive can fail only for the
    // member they are named after.
    const std::string fine = gzipCpio({{"preinstall", CpioType::file, "#!/bin/sh\n", "", 0755}});
    struct Case {
        const char* name;
        std::string archive;
        pk::PackageErrorCode code;
    };
    // The first cases break the outer xar archive, which may hold nothing but PackageInfo and
    // Scripts as plain files. The next ones keep that layout and put the fault into the cpio
    // archive inside Scripts: names that climb or are absolute, links, devices, repeated names,
    // and a file whose folder has not been listed before it. The last two are not archives at all,
    // on the inner and the outer level. The three codes keep these groups apart.
    const std::vector<Case> cases{
        {"a third member", xarOf({{"PackageInfo", info}, {"Scripts", fine}, {"Extra", "x"}}),
         pk::PackageErrorCode::unexpectedMembers},
        {"a member named ../x", rawXar({{"PackageInfo", "file", info}, {"Scripts", "file", fine}, {"../x", "file", "evil"}}),
         pk::PackageErrorCode::unexpectedMembers},
        {"a member named /x", rawXar({{"PackageInfo", "file", info}, {"/x", "file", fine}}),
         pk::PackageErrorCode::unexpectedMembers},
        {"Scripts as a link", rawXar({{"PackageInfo", "file", info}, {"Scripts", "symlink", "", "/etc"}}),
         pk::PackageErrorCode::unexpectedMembers},
        {"a script named ../x",
         xarOf({{"PackageInfo", info}, {"Scripts", gzipCpio({{"../x", CpioType::file, "evil"}})}}),
         pk::PackageErrorCode::unsafeEntry},
        {"a script named /x",
         xarOf({{"PackageInfo", info}, {"Scripts", gzipCpio({{"/x", CpioType::file, "evil"}})}}),
         pk::PackageErrorCode::unsafeEntry},
        {"a folder then ../ inside it",
         xarOf({{"PackageInfo", info},
                {"Scripts", gzipCpio({{"a", CpioType::directory, "", "", 0755}, {"a/../../x", CpioType::file, "evil"}})}}),
         pk::PackageErrorCode::unsafeEntry},
        {"a symbolic link",
         xarOf({{"PackageInfo", info}, {"Scripts", gzipCpio({{"link", CpioType::symlink, "", "/etc/passwd"}})}}),
         pk::PackageErrorCode::unsafeEntry},
        {"a link then a write through it",
         xarOf({{"PackageInfo", info},
                {"Scripts", gzipCpio({{"link", CpioType::symlink, "", ".."}, {"link/x", CpioType::file, "evil"}})}}),
         pk::PackageErrorCode::unsafeEntry},
        {"a hard link",
         xarOf({{"PackageInfo", info},
                {"Scripts", gzipCpio({{"a", CpioType::file, "data"}, {"b", CpioType::hardlink, "", "a"}})}}),
         pk::PackageErrorCode::unsafeEntry},
        {"a device", xarOf({{"PackageInfo", info}, {"Scripts", gzipCpio({{"null", CpioType::device}})}}),
         pk::PackageErrorCode::unsafeEntry},
        {"a name twice",
         xarOf({{"PackageInfo", info},
                {"Scripts", gzipCpio({{"a", CpioType::file, "one"}, {"a", CpioType::file, "two"}})}}),
         pk::PackageErrorCode::unsafeEntry},
        {"a file before its folder",
         xarOf({{"PackageInfo", info}, {"Scripts", gzipCpio({{"a/b", CpioType::file, "data"}})}}),
         pk::PackageErrorCode::unsafeEntry},
        {"Scripts not compressed", xarOf({{"PackageInfo", info}, {"Scripts", "plain bytes, no archive"}}),
         pk::PackageErrorCode::malformedArchive},
        {"not a xar archive", "just some text", pk::PackageErrorCode::malformedArchive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the package is written, which is why crafted.pkg is removed from the later
        // listing before the two are compared.
        const auto before = listFolder(work);
        const auto package = packageOf(c.archive, "crafted.pkg");
        const auto destination = work / "out";
        const auto result = fixture.tool("pkgutil", {"--expand-full", package.string(), destination.string()});
        // The tool answers 1 for each of these cases, so the exact reason is checked through the
        // library further down.
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_FALSE(std::filesystem::exists(destination));
        auto after = listFolder(work);
        std::erase(after, "crafted.pkg");
        EXPECT_EQ(after, before);
        // Work lies directly under the root, so this is where a name that climbs two levels from
        // out would land.
        EXPECT_FALSE(std::filesystem::exists(fixture.root() / "x"));
        // Joined to the destination work/out, the member ../x would be written here.
        EXPECT_FALSE(std::filesystem::exists(work / "x"));
        // The library names why.
        struct Ignore final : pk::PackageVisitor {
            std::expected<void, pk::PackageError> packageInfo(std::string_view) override { return {}; }
            std::expected<void, pk::PackageError> directory(const pk::ScriptsEntry&) override { return {}; }
            std::expected<void, pk::PackageError> beginFile(const pk::ScriptsEntry&) override { return {}; }
            std::expected<void, pk::PackageError> fileData(std::string_view) override { return {}; }
            std::expected<void, pk::PackageError> endFile() override { return {}; }
        } ignore;
        // Reads the bare archive without its signature, so the code found here is about the
        // archive's content.
        const auto read = pk::readPackageArchive(pk::MemoryBytes(c.archive), ignore);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, c.code) << read.error().message;
        // The next case takes its own listing of work and must start from the same state.
        std::filesystem::remove(package);
    }
}

// libarchive inflates and parses a xar archive's whole table of contents, keeping an entry for every
// file it names, before it reports the first: a table over 4 MiB, by its header or by what it turns
// out to inflate to, or one past the end of the archive, is refused before libarchive reads it.
TEST_F(PackageArchiveTest, ATableOfContentsBeyondItsBoundIsRefusedBeforeItIsRead) {
    // Overwrites eight bytes at the given offset with value, most significant byte first, as xar
    // headers store their numbers. For 1000, which is 0x3E8, the first six bytes become 0 and the
    // last two 03 and E8. The string is taken by value, so big and small themselves stay
    // unchanged. In the header, offset 8 holds the compressed length of the table of contents and
    // offset 16 its inflated length.
    const auto withField = [](std::string bytes, std::size_t at, std::uint64_t value) {
        for (std::size_t i = 0; i < 8; ++i) {
            bytes[at + i] = static_cast<char>(value >> (8 * (7 - i)) & 0xFF);
        }
        return bytes;
    };
    // With 70,000 entries, 60 bytes for each are enough to pass the bound: that makes 4,200,000
    // bytes against 4,194,304 in 4 MiB.
    const auto big = rawXar(std::vector<RawXarEntry>(70000, RawXarEntry{"f", "file"}));
    const auto small = rawXar({{"PackageInfo", "file", packageInfoOf("com.quenlith.pkg.product")}});
    // Shows that the archive is accepted before its header is altered, so the refusal below is due
    // to the changed length alone.
    ASSERT_TRUE(pk::listXarEntries(pk::MemoryBytes(small)));
    // Each case reaches a different check. The first header honestly names a size over the bound.
    // The second names 1,000 bytes, which passes that check, so the excess shows only while
    // inflating. The third claims a compressed length of 2 to the power of 40, far more than the
    // archive has.
    const struct {
        const char* name;
        std::string archive;
        pk::PackageErrorCode code;
        // The first two cases share the code tooLarge, so only the message proves which of the two
        // checks refused the table.
        std::string message;
    } cases[] = {
        {"a table of 70,000 entries", big, pk::PackageErrorCode::tooLarge,
         "the package's table of contents is larger than 4 MiB"},
        {"a table whose header names 1,000 bytes", withField(big, 16, 1000), pk::PackageErrorCode::tooLarge,
         "the package's table of contents inflates beyond the size its header names"},
        {"a table past the end", withField(small, 8, std::uint64_t{1} << 40), pk::PackageErrorCode::malformedArchive,
         "the package's table of contents runs past the end of the package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto listed = pk::listXarEntries(pk::MemoryBytes(c.archive));
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().code, c.code);
        EXPECT_EQ(listed.error().message, c.message);
    }
}

TEST_F(PackageArchiveTest, ExpansionStaysWithinItsBounds) {
    // The scripts hold 1000 + 1 = 1001 bytes in 2 entries, and the limits below are set right
    // around these two numbers.
    const std::string archive =
        xarOf({{"PackageInfo", packageInfoOf("com.quenlith.pkg.product")},
               {"Scripts", gzipCpio({{"a", CpioType::file, std::string(1000, 'a')}, {"b", CpioType::file, "b"}})}});
    // The byte limit is far away here, so the second entry alone must cause the refusal.
    EXPECT_EQ(pk::expandPackage(pk::MemoryBytes(archive), work / "few", {.maximumBytes = 1 << 20, .maximumEntries = 1})
                  .error()
                  .code,
              pk::PackageErrorCode::tooLarge);
    // The entry limit leaves room, and the total is one byte too long: a fills the 1000 bytes
    // exactly and b goes over.
    EXPECT_EQ(pk::expandPackage(pk::MemoryBytes(archive), work / "small", {.maximumBytes = 1000, .maximumEntries = 10})
                  .error()
                  .code,
              pk::PackageErrorCode::tooLarge);
    // Both limits are inclusive, since exactly 1001 bytes and 2 entries pass. It also shows that
    // PackageInfo counts towards neither of them.
    EXPECT_TRUE(pk::expandPackage(pk::MemoryBytes(archive), work / "fits", {.maximumBytes = 1001, .maximumEntries = 2}));
    // The two refused expansions must have removed their destinations, few and small, again.
    EXPECT_EQ(listFolder(work), (std::vector<std::string>{"fits"}));
}

TEST(PackageInfoTest, ParsesOnlyPkgInfoDocumentsOfThisSystem) {
    EXPECT_EQ(pk::parsePackageInfo(packageInfoOf("com.quenlith.pkg.product")).value(),
              (pk::PackageInfo{"com.quenlith.pkg.product", "1.0", "/"}));
    // A document without an install location and with a child element it has no use for is still
    // accepted.
    EXPECT_EQ(pk::parsePackageInfo("<pkg-info identifier=\"a.b\" version=\"2\"><payload/></pkg-info>").value().identifier,
              "a.b");
    // Each document has one fault: no identifier, an identifier that is a path, no version,
    // another root element, a root element left open, and a document type that declares an entity.
    // The last would give a version if the entity were expanded, so it must be refused and not
    // resolved.
    for (const std::string bad : {
             "<pkg-info version=\"1\"/>",
             "<pkg-info identifier=\"../x\" version=\"1\"/>",
             "<pkg-info identifier=\"a.b\"/>",
             "<other identifier=\"a.b\" version=\"1\"/>",
             "<pkg-info identifier=\"a.b\" version=\"1\">",
             "<!DOCTYPE pkg-info [<!ENTITY e \"x\">]><pkg-info identifier=\"a.b\" version=\"&e;\"/>",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(pk::parsePackageInfo(bad).error().code, pk::PackageErrorCode::invalidPackageInfo);
    }
}

} // namespace
} // namespace quenlith::testing::packages
