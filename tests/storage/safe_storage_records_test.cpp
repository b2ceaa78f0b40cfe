/*
 * Exercises the record store against a real folder: which names it takes, how records are
 * replaced, read, created and removed, and when leftover temporaries are swept. Most tests share a
 * fixture that holds a temporary root, a storage over it and the path of its data folder. They act
 * through the storage and then look at the folder directly, or plant files there by hand and see
 * how the storage treats them. Several steps change the state that the next one relies on, so the
 * order within a test matters.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "safe_storage_fixtures.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "support/temp_root.hpp"

using quenlith::storage::QuenlithSafeStorage;
using quenlith::storage::QuenlithSafeStorageError;
using quenlith::testing::TempRoot;
using namespace quenlith::storage::testing;

namespace {

using ReadKind = QuenlithSafeStorage::ReadResult::Kind;

// Directory iteration has no set order, so the names are sorted to make whole-folder comparisons
// stable.
std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Members are built in the order they are declared: the storage needs the root's layout, and the
// folder values need the storage. Building them does not create the data folder, so a test that
// plants files by hand calls prepare first.
class SafeStorageRecords : public ::testing::Test {
protected:
    TempRoot root;
    QuenlithSafeStorage storage{root.layout()};
    QuenlithSafeStorage::Directory dir = storage.dataDirectory();
    std::filesystem::path folder{storage.dataDirectory().path};
};

} // namespace

TEST(SafeStorageNames, RecordNameRules) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The edges sit side by side: 180 bytes pass and 181 do not, and the full ".quenlith-safe-"
    // prefix is reserved while the shorter ".quenlith-saf" is an ordinary name. Only the exact
    // names "." and ".." are refused for their dots, so "..x" passes. The last case gives its
    // length explicitly, since a plain literal would end at the NUL and test just "a".
    const std::vector<Case> cases = {
        {"state.json", true},
        {"A-z_0.9", true},
        {std::string(180, 'a'), true},
        {std::string(181, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"..x", true},
        {".quenlith-safe-x", false},
        {".quenlith-saf", true},
        {"a b", false},
        {"a/b", false},
        {"caf\xC3\xA9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuenlithSafeStorage::validRecordName(c.name), c.valid) << c.name;
    }
}

TEST(SafeStorageErrors, Descriptions) {
    // The number is an errno value and appears in the text as given; the other errors carry fixed
    // texts.
    EXPECT_EQ(QuenlithSafeStorageError::io("publish persistent record", 28).description(),
              "publish persistent record failed (errno 28)");
    EXPECT_EQ(QuenlithSafeStorageError::invalidName().description(), "invalid persistent-record name");
    EXPECT_EQ(QuenlithSafeStorageError::invalidData().description(), "persistent record failed validation");
    EXPECT_EQ(QuenlithSafeStorageError::unsafeRecord().description(),
              "persistent record is not an owner-controlled regular file");
}

TEST_F(SafeStorageRecords, ReplaceThenReadBothWays) {
    EXPECT_EQ(storage.read("r.json", dir, false, 100).kind(), ReadKind::invalid); // no folder, not created
    // The true flag lets the read create the folder, so the answer changes from invalid to
    // missing. The replacements and the reads with false below then find a folder in place.
    EXPECT_EQ(storage.read("r.json", dir, true, 100).kind(), ReadKind::missing);
    ASSERT_EQ(storage.replace("first", "r.json", dir, 100), true);
    ASSERT_EQ(storage.replace("second", "r.json", 100), true); // the data folder is the default
    EXPECT_EQ(storage.read("r.json", dir, false, 100).data(), "second");
    EXPECT_EQ(storage.readDurableExisting("r.json", dir, 100).data(), "second");
    EXPECT_EQ(modeOf(folder / "r.json"), 0600u);
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"r.json"}); // no temporary left

    // Size limits: exactly the limit is fine, one byte more is not; empty records are records.
    EXPECT_EQ(storage.read("r.json", dir, false, 6).kind(), ReadKind::value);
    // "second" is six bytes, so a limit of 6 returned it above and 5 refuses it. An oversized
    // record is reported as invalid, not cut short.
    EXPECT_EQ(storage.read("r.json", dir, false, 5).kind(), ReadKind::invalid);
    EXPECT_EQ(storage.readDurableExisting("r.json", dir, 5).kind(), ReadKind::invalid);
    EXPECT_EQ(storage.read("r.json", dir, false, -1).kind(), ReadKind::invalid);
    ASSERT_EQ(storage.replace("", "empty", dir, 0), true);
    EXPECT_EQ(storage.read("empty", dir, false, 0).data(), "");

    // The validator runs on the complete bytes of every read and before every write.
    auto onlyDigits = [](std::string_view b) { return b.find_first_not_of("0123456789") == std::string_view::npos; };
    // The stored "second" holds no digits, so the validator turns a readable record into an
    // invalid one.
    EXPECT_EQ(storage.read("r.json", dir, false, 100, onlyDigits).kind(), ReadKind::invalid);
    EXPECT_EQ(storage.replace("x", "r.json", dir, 100, onlyDigits).error(), QuenlithSafeStorageError::invalidData());
    // Seven bytes against a limit of three: an oversized write gives the same error as a failed
    // validator.
    EXPECT_EQ(storage.replace("toolong", "r.json", dir, 3).error(), QuenlithSafeStorageError::invalidData());
    EXPECT_EQ(storage.replace("x", "a b", dir, 3).error(), QuenlithSafeStorageError::invalidName());
    EXPECT_EQ(storage.read("a b", dir, false, 3).kind(), ReadKind::invalid);
    // The refused writes above must leave the earlier record as it was.
    EXPECT_EQ(readText(folder / "r.json"), "second");
}

TEST_F(SafeStorageRecords, RecordMetadataDecidesTheRead) {
    ASSERT_TRUE(storage.prepare(dir).has_value());
    // A 0644 record is repaired by the repairing read and refused by the durable one.
    makeFile(folder / "loose", "x", 0644);
    // The durable read has to come first. The repairing read sets the mode to 0600, after which
    // the durable read accepts the same file, as the last line of this group shows.
    EXPECT_EQ(storage.readDurableExisting("loose", dir, 10).kind(), ReadKind::invalid);
    EXPECT_EQ(storage.read("loose", dir, false, 10).data(), "x");
    EXPECT_EQ(modeOf(folder / "loose"), 0600u);
    EXPECT_EQ(storage.readDurableExisting("loose", dir, 10).data(), "x");

    // An ACL entry on the record: stripped by the repairing read, refused by the durable one.
    makeFile(folder / "acl", "y", 0600);
    // Permission 4 is read access. The file's owner and 0600 mode are already right, so the ACL
    // entry is what the durable read objects to.
    addUserACLEntry(folder / "acl", unprivilegedUser(), 4);
    EXPECT_EQ(storage.readDurableExisting("acl", dir, 10).kind(), ReadKind::invalid);
    EXPECT_EQ(storage.read("acl", dir, false, 10).data(), "y");
    EXPECT_EQ(storage.readDurableExisting("acl", dir, 10).data(), "y");

    // Two links, a link to a record, a folder, another user's file: invalid either way.
    makeFile(folder / "linked", "z", 0600);
    // Both names now share one inode with a link count of two, so "linked" is refused although its
    // owner and mode are right.
    std::filesystem::create_hard_link(folder / "linked", folder / "linked2");
    std::filesystem::create_symlink(folder / "loose", folder / "symlink");
    std::filesystem::create_directory(folder / "sub");
    makeFile(folder / "theirs", "t", 0600, unprivilegedUser(), unprivilegedGroup());
    ::mkfifo((folder / "fifo").c_str(), 0600);
    // The FIFO has no writer, and a plain blocking open for reading would wait for one, so this
    // case also shows that both reads return.
    for (const char* name : {"linked", "symlink", "sub", "theirs", "fifo"}) {
        EXPECT_EQ(storage.read(name, dir, false, 10).kind(), ReadKind::invalid) << name;
        EXPECT_EQ(storage.readDurableExisting(name, dir, 10).kind(), ReadKind::invalid) << name;
    }
    // The link itself is removed, never what it points to; folders and other users' files stay.
    EXPECT_TRUE(storage.remove("symlink", dir, false));
    // "loose" is the target of the link just removed, so it must still be here before it is
    // removed by its own name.
    EXPECT_TRUE(std::filesystem::exists(folder / "loose"));
    EXPECT_FALSE(storage.remove("sub", dir, false));
    EXPECT_FALSE(storage.remove("theirs", dir, false));
    EXPECT_TRUE(storage.remove("loose", dir, false));
    EXPECT_TRUE(storage.remove("loose", dir, false)); // already gone
    // No such file exists, yet the answer is false, unlike the missing "loose" above: a reserved
    // name is refused before absence can count as success.
    EXPECT_FALSE(storage.remove(".quenlith-safe-x.tmp", dir, false));
    EXPECT_FALSE(std::filesystem::exists(folder / "loose"));
    EXPECT_TRUE(std::filesystem::exists(folder / "sub"));
    EXPECT_TRUE(std::filesystem::exists(folder / "theirs"));
}

TEST_F(SafeStorageRecords, CreateIfAbsentAndCreateUnique) {
    EXPECT_EQ(storage.createIfAbsent("one", "r", dir, 10), true);
    // An existing record is an ordinary false and not an error, and its bytes stay "one".
    EXPECT_EQ(storage.createIfAbsent("two", "r", dir, 10), false);
    EXPECT_EQ(readText(folder / "r"), "one");
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"r"});

    auto name = storage.createUnique("u", "dl-", ".download", dir, 10);
    ASSERT_TRUE(name.has_value()) << name.error().description();
    // The name is the prefix, a 36-character UUID and the suffix: 3 + 36 + 9 = 48 characters.
    EXPECT_TRUE(name->starts_with("dl-") && name->ends_with(".download") && name->size() == 3 + 36 + 9) << *name;
    EXPECT_EQ(readText(folder / *name), "u");
    EXPECT_EQ(storage.createUnique("u", "", ".x", dir, 10).error(), QuenlithSafeStorageError::invalidName());
    // 180 bytes with the UUID is still valid; 181 is not.
    EXPECT_TRUE(storage.createUnique("u", std::string(143, 'p'), "s", 10).has_value());
    // 143 + 36 + 1 = 180 was accepted above; the second suffix byte makes 181.
    EXPECT_EQ(storage.createUnique("u", std::string(143, 'p'), "ss", dir, 10).error(),
              QuenlithSafeStorageError::invalidName());
    EXPECT_EQ(storage.createUnique("u", "a/", "", dir, 10).error(), QuenlithSafeStorageError::invalidName());
    // The three are "r", the "dl-" download and the name with 143 letters; the refused calls left
    // no file behind.
    EXPECT_EQ(folderNames(folder).size(), 3u);
}

TEST_F(SafeStorageRecords, StaleTemporariesAreSweptOnlyWhenOldAndUnlocked) {
    ASSERT_TRUE(storage.prepare(dir).has_value());
    // Both names have the reserved prefix, so they differ in age alone, while the third file is
    // old but lacks the prefix.
    const std::string oldName = ".quenlith-safe-00000000-0000-0000-0000-000000000001.tmp";
    const std::string youngName = ".quenlith-safe-00000000-0000-0000-0000-000000000002.tmp";
    const std::string otherName = "old-but-not-a-temporary.tmp";
    for (const auto& n : {oldName, youngName, otherName}) {
        makeFile(folder / n, "t");
    }
    ageBy(folder / oldName, 7200);
    ageBy(folder / otherName, 7200);
    // The default age limit must lie between the two: 7200 seconds is old enough to sweep and 60
    // is not.
    ageBy(folder / youngName, 60);

    // While another process holds the folder's lock the sweep does nothing.
    int toChild[2];
    int fromChild[2];
    // Two pipes keep the processes in step: the child reports that it has tried to lock, then
    // waits for a byte before it exits.
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The child opens the folder itself, so the lock belongs to its own open file and
        // conflicts with the parent's. A shared lock is enough to hold the sweep off. The child
        // leaves through _exit, which skips destructors, so it cannot remove the temporary root
        // that the parent still uses.
        auto fd = storage.openExistingDirectory(dir);
        if (fd) {
            ::flock(fd->get(), LOCK_SH);
        }
        char c = 'x';
        (void)!::write(fromChild[1], &c, 1);
        (void)!::read(toChild[0], &c, 1);
        ::_exit(0);
    }
    char c;
    // This read blocks until the child has passed its flock call; sweeping earlier could run
    // before the lock is taken.
    ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
    storage.removeStaleTemporaryFiles(dir);
    EXPECT_TRUE(std::filesystem::exists(folder / oldName));
    (void)!::write(toChild[1], &c, 1);
    ::waitpid(holder, nullptr, 0);

    // The child has been waited for, so its lock is gone and the negative age is what keeps the
    // old file here.
    storage.removeStaleTemporaryFiles(dir, -1);
    EXPECT_TRUE(std::filesystem::exists(folder / oldName));
    storage.removeStaleTemporaryFiles(dir);
    EXPECT_FALSE(std::filesystem::exists(folder / oldName));
    EXPECT_TRUE(std::filesystem::exists(folder / youngName));
    EXPECT_TRUE(std::filesystem::exists(folder / otherName));
    // With a limit of 30 seconds the file aged by 60 now counts as old.
    storage.removeStaleTemporaryFiles(dir, 30);
    EXPECT_FALSE(std::filesystem::exists(folder / youngName));
}
