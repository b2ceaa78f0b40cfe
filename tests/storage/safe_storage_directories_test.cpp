/*
 * Checks which directories the storage agrees to open, create or repair, and where its named
 * folders lie. openDirectory takes a create flag and a repair flag, and the tests compare its
 * result as text. The last test builds a tree with many owners, modes, links and access lists,
 * then walks it in a child process running as an unprivileged user. Its cases share that tree and
 * run in order, so a repair made by one is seen by those after it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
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

using Directory = QuenlithSafeStorage::Directory;

// Reduces a result to text, so that it can be compared in one step and also passed from a child
// process to its parent.
std::string outcome(const QuenlithSafeStorage::Result<quenlith::platform::fs::UniqueFd>& r) {
    return r ? std::string("ok") : r.error().description();
}

// The prefix on a value keeps a record whose content is "missing" or "invalid" from looking like
// one of those outcomes.
std::string readOutcome(const QuenlithSafeStorage::ReadResult& r) {
    switch (r.kind()) {
    case QuenlithSafeStorage::ReadResult::Kind::value:
        return "value:" + *r.data();
    case QuenlithSafeStorage::ReadResult::Kind::missing:
        return "missing";
    case QuenlithSafeStorage::ReadResult::Kind::invalid:
        return "invalid";
    }
    return "?";
}

// The first test compares this text whole; the last one takes it as the beginning of a longer
// message.
const std::string kUnsafe = "persistent-record directory is not owner-controlled";

} // namespace

// The walk is asked to create and repair, so a refusal here is due to the path itself and not to a
// missing permission to change things.
TEST(SafeStorageDirectories, RefusesUnwalkablePathsBeforeOpeningAnything) {
    TempRoot root;
    QuenlithSafeStorage storage(root.layout());
    const std::string base = root.path().string();
    // The explicit length of 4 keeps the NUL byte inside the path; without it the string would end
    // after "/a". The last entry has a component of 256 bytes, one more than Linux file systems
    // commonly allow.
    const std::vector<std::string> refused = {
        "/", "", "relative/path", base + std::string("/a\0b", 4), base + "/./x", base + "/../x",
        base + "/" + std::string(256, 'a'),
    };
    for (const auto& path : refused) {
        EXPECT_EQ(outcome(storage.openDirectory(Directory{path}, true, true)), kUnsafe) << path;
    }
    // Nothing was created by the refused walks.
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
    // Empty pieces are harmless; a 255-byte component is fine.
    EXPECT_EQ(outcome(storage.openDirectory(Directory{"/" + base + "//x/"}, true, true)), "ok");
    // The folder was missing before, so this is the mode that creation gives.
    EXPECT_EQ(modeOf(root.path() / "x"), 0700u);
    EXPECT_EQ(outcome(storage.openDirectory(Directory{base + "/" + std::string(255, 'b')}, true, true)), "ok");
    // A relative path is refused as unsafe, whereas a well-formed path to nothing reports the
    // system error, 2 being ENOENT.
    EXPECT_EQ(QuenlithSafeStorage::resolveExistingDirectory("relative").error(), QuenlithSafeStorageError::unsafeDirectory());
    EXPECT_EQ(QuenlithSafeStorage::resolveExistingDirectory(base + "/none").error().description(),
              "resolve existing directory failed (errno 2)");
    std::filesystem::create_directory_symlink(root.path() / "x", root.path() / "y");
    // Resolving follows a symbolic link and returns the real path, unlike openDirectory, which
    // refuses a link on the way.
    EXPECT_EQ(*QuenlithSafeStorage::resolveExistingDirectory(base + "/y"), std::filesystem::canonical(root.path() / "x"));
}

TEST(SafeStorageDirectories, NamedFoldersLiveUnderTheUsersHome) {
    TempRoot root;
    QuenlithSafeStorage storage(root.layout());
    const auto home = root.layout().homeOf(::geteuid());
    // Checked first because the next line dereferences it.
    ASSERT_TRUE(home.has_value());
    const std::string base = (*home / ".local/share/Quenlith").string();
    EXPECT_EQ(storage.applicationSupportDirectory().path, base);
    EXPECT_EQ(storage.dataDirectory().path, base + "/data");
    EXPECT_EQ(storage.modelsDirectory().path, base + "/data/models");
    EXPECT_EQ(storage.modelDownloadDirectory().path, base + "/data/model-download");
    EXPECT_EQ(storage.cacheDirectory().path, base + "/cache");
    EXPECT_EQ(storage.updateCacheDirectory().path, base + "/cache/updates");
    EXPECT_EQ(storage.downloadCacheDirectory().path, base + "/cache/downloads");
    EXPECT_EQ(storage.coordinationDirectory().path, base + "/coordination");
    EXPECT_FALSE(std::filesystem::exists(base)); // naming creates nothing
    // A folder that does not exist yet answers false, so this is no proof that someone tampered
    // with it. After prepare the same question gives true.
    EXPECT_EQ(storage.existingDirectoryIsSafe(storage.dataDirectory()), false);
    ASSERT_TRUE(storage.prepare(storage.dataDirectory()).has_value());
    EXPECT_EQ(storage.existingDirectoryIsSafe(storage.dataDirectory()), true);
    // Every folder from the product's folder down is the user's at 0700.
    EXPECT_EQ(modeOf(base), 0700u);
    // prepare was asked for this folder only; the product folder above it was created along the
    // way and must be just as private.
    EXPECT_EQ(modeOf(base + "/data"), 0700u);
}

// Fixture trees walked by an unprivileged user: which directories open, with and without repair, and
// what a record inside reads as.
TEST(SafeStorageDirectories, OwnershipModesLinksAndACLsOnTheWay) {
    TempRoot root;
    const auto r = root.path();
    // The child walks the tree as another user, so the root of it must let others pass through.
    makeDirectory(r, 0755);
    makeDirectory(r / "u", 0755, unprivilegedUser(), unprivilegedGroup());                 // the user's own ancestor
    makeDirectory(r / "u/product", 0700, unprivilegedUser(), unprivilegedGroup());
    makeDirectory(r / "u/loose", 0755, unprivilegedUser(), unprivilegedGroup());           // repairable product folder
    makeDirectory(r / "u/loose711", 0711, unprivilegedUser(), unprivilegedGroup());
    // Writable by a group of others (not the user's own private group): never repaired.
    makeDirectory(r / "u/groupw", 0775, unprivilegedUser(), quenlith::testing::processTestUser(1).gid());
    // Open to everyone's writes; the case below expects a refusal even with repair requested.
    makeDirectory(r / "u/worldw", 0777, unprivilegedUser(), unprivilegedGroup());
    makeDirectory(r / "u/acl", 0700, unprivilegedUser(), unprivilegedGroup());             // product folder with an entry
    // For the pairs that follow, the inner folder is made first and the outer one is then given
    // its own owner and mode in a second call.
    makeDirectory(r / "u/allowanc/product", 0700, unprivilegedUser(), unprivilegedGroup());
    makeDirectory(r / "u/allowanc", 0755, unprivilegedUser(), unprivilegedGroup());       // ancestor granting someone access
    makeDirectory(r / "u/denyanc/product", 0700, unprivilegedUser(), unprivilegedGroup());
    makeDirectory(r / "u/denyanc", 0755, unprivilegedUser(), unprivilegedGroup());        // ancestor whose entry grants nothing
    makeDirectory(r / "u/openanc/product", 0700, unprivilegedUser(), unprivilegedGroup());
    makeDirectory(r / "u/openanc", 0777, unprivilegedUser(), unprivilegedGroup());        // world-writable, not root's
    makeDirectory(r / "sticky/product", 0700, unprivilegedUser(), unprivilegedGroup());
    // With the sticky bit, users cannot rename or remove entries that belong to others, so the
    // product folder inside cannot be swapped. The same mode without that bit is refused below.
    makeDirectory(r / "sticky", 01777);                              // like /tmp
    makeDirectory(r / "rootopen/product", 0700, unprivilegedUser(), unprivilegedGroup());
    makeDirectory(r / "rootopen", 0777);                             // world-writable without sticky
    makeDirectory(r / "rootowned", 0755);                            // a product folder of root
    makeDirectory(r / "other", 0755, 1234, 1234);                    // another user's ancestor
    makeDirectory(r / "other/product", 0700, unprivilegedUser(), unprivilegedGroup());
    // The link and its target both belong to the user, so ownership cannot explain the refusal; it
    // comes from not following links.
    std::filesystem::create_directory_symlink(r / "u/product", r / "u/link");
    ::lchown((r / "u/link").c_str(), unprivilegedUser(), unprivilegedGroup());
    // The last argument holds permission bits: 7 is read, write and search, 5 is read and search,
    // 0 grants nothing. Only the entry with 0 is tolerated on an ancestor.
    addUserACLEntry(r / "u/acl", 1234, 7);
    addUserACLEntry(r / "u/allowanc", 1234, 5);
    addUserACLEntry(r / "u/denyanc", 1234, 0);
    for (const char* folder : {"u/product", "u/loose"}) {
        // The record itself is private and owned by the reader, so what it reads as depends on the
        // folder alone.
        makeFile(r / folder / "rec", "hello", 0600, unprivilegedUser(), unprivilegedGroup());
    }

    // `expected` is only the start of the outcome, since a refusal may add details after it.
    struct Case {
        std::string path;
        bool create;
        bool repair;
        std::string expected;
    };
    // The number is completed in each case: 2 is ENOENT for a missing folder, 20 is ENOTDIR, which
    // is what opening a link as a directory without following it gives.
    const std::string openFailure = "open persistent-record directory component failed (errno ";
    // Order matters. The loose folders and the one with an access entry must first be refused
    // without repair, because a successful repair changes them for the cases after it.
    const std::vector<Case> cases = {
        {"u/product", false, false, "ok"},
        {"u/loose", false, false, kUnsafe},
        {"u/loose711", false, false, kUnsafe},
        {"u/groupw", false, true, kUnsafe},
        {"u/worldw", false, true, kUnsafe},
        {"u/acl", false, false, kUnsafe},
        {"u/link", false, true, openFailure + "20)"},
        {"u/link/deeper", true, true, openFailure + "20)"},
        {"u/allowanc/product", false, true, kUnsafe},
        {"u/denyanc/product", false, true, "ok"},
        {"u/openanc/product", false, true, kUnsafe},
        {"sticky/product", false, true, "ok"},
        {"rootopen/product", false, true, kUnsafe},
        {"rootowned", false, true, kUnsafe},
        {"other/product", false, true, kUnsafe},
        {"u/missing", false, true, openFailure + "2)"},
        {"u/product/new/deeper", true, true, "ok"},
        {"sticky/new", true, false, "ok"},
        // Repair happens last, so these now open even without it.
        {"u/loose", false, true, "ok"},
        {"u/loose", false, false, "ok"},
        {"u/loose711", false, true, "ok"},
        {"u/acl", false, true, "ok"},
        {"u/acl", false, false, "ok"},
    };
    // The child only collects outcomes as lines of text and the parent does the checking, since an
    // expectation that failed in the child would not be recorded in this process.
    const std::string answer = inChild(
        [&] {
            QuenlithSafeStorage storage(root.layout());
            std::string lines;
            // The durable read refuses the loose folder before the repairing read fixes it.
            lines += readOutcome(storage.readDurableExisting("rec", Directory{(r / "u/loose").string()}, 100)) + "\n";
            for (const auto& c : cases) {
                lines += outcome(storage.openDirectory(Directory{(r / c.path).string()}, c.create, c.repair)) + "\n";
                // One extra line follows this case, showing that the durable read refused at the
                // start works after the repair.
                if (c.path == "u/loose" && c.repair) {
                    lines += readOutcome(storage.readDurableExisting("rec", Directory{(r / "u/loose").string()}, 100)) +
                             "\n";
                }
            }
            return lines;
        },
        unprivilegedUser(), unprivilegedGroup());
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < answer.size()) {
        const auto end = answer.find('\n', start);
        lines.push_back(answer.substr(start, end - start));
        // Moves past the newline. For "invalid\nok\n" start goes 0, 8, 11, and 11 is the size, so
        // the final newline adds no empty line.
        start = end == std::string::npos ? answer.size() : end + 1;
    }
    // Two lines more than cases: the durable read before the loop and the one after the repair. It
    // must be fatal, because the loop below indexes without a bounds check.
    ASSERT_EQ(lines.size(), cases.size() + 2) << answer;
    EXPECT_EQ(lines[0], "invalid");
    std::size_t line = 1;
    for (const auto& c : cases) {
        // A refusal goes on to name the folder (and, for one others could change, why and the remedy).
        EXPECT_TRUE(lines[line++].starts_with(c.expected)) << lines[line - 1] << ": " << c.path << " create=" << c.create
                                                           << " repair=" << c.repair;
        // Must stay the same condition as in the child; otherwise the later lines would be matched
        // to the wrong cases.
        if (c.path == "u/loose" && c.repair) {
            EXPECT_EQ(lines[line++], "value:hello");
        }
    }
    // Made as 0755 above, so the repair really changed the mode on disk.
    EXPECT_EQ(modeOf(r / "u/loose"), 0700u);
    EXPECT_EQ(modeOf(r / "u/groupw"), 0775u); // refused, never repaired
    // A folder created in the middle of the path gets the private mode too, not only the last one.
    EXPECT_EQ(modeOf(r / "u/product/new"), 0700u);
}
