/*
 * Exercises how the storage class deletes its own data and cache folders, and when it refuses to
 * delete at all. A fixture builds a complete product tree under a temporary root; the tests call
 * the removal methods on it and then look at the disk. The refusal test spoils a fresh tree in one
 * way per case and compares the list of paths before and after the call, so that a partial
 * deletion shows up. The size limit is pinned from both sides: 4095 cache entries are accepted,
 * 4096 are refused.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "safe_storage_fixtures.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "support/temp_root.hpp"

using quenlith::storage::QuenlithSafeStorage;
using quenlith::testing::TempRoot;
using namespace quenlith::storage::testing;

namespace {

namespace stdfs = std::filesystem;

const std::string kUUID = "0F8C7A52-3B1D-4E6F-9A2B-7C5D1E0F3A4B";

// Collects the paths below top, relative to it, in a sorted set, so two snapshots compare equal
// whatever order the directory iterator uses. A missing top gives an empty set instead of the
// exception the iterator would throw. Contents, modes and owners are not part of the snapshot.
std::set<std::string> tree(const stdfs::path& top) {
    std::set<std::string> entries;
    if (!stdfs::exists(top)) {
        return entries;
    }
    for (auto it = stdfs::recursive_directory_iterator(top); it != stdfs::recursive_directory_iterator(); ++it) {
        entries.insert(stdfs::relative(it->path(), top).string());
    }
    return entries;
}

// A tree the product itself creates: state and a temporary in data/, an update with its package and
// manifest, a finished download and a write temporary.
struct ProductTree {
    // Members initialise in declaration order: storage takes its layout from root, and base takes
    // its path from storage. Reordering them would read a member before it is constructed.
    TempRoot root;
    QuenlithSafeStorage storage{root.layout()};
    stdfs::path base{storage.applicationSupportDirectory().path};

    ProductTree() {
        // The folders come from prepare and not from the fixture helpers, so the tree starts with
        // the attributes the product itself gives them.
        for (const auto& dir : {storage.dataDirectory(), storage.updateCacheDirectory().appending("42"),
                                storage.downloadCacheDirectory()}) {
            EXPECT_TRUE(storage.prepare(dir).has_value());
        }
        makeFile(base / "data/state.json", "{}");
        makeFile(base / "data/.quenlith-safe-x.tmp", "");
        makeFile(base / "cache/updates/42/Quenlith.pkg", "pkg");
        makeFile(base / "cache/updates/42/manifest.json", "{}");
        makeFile(base / "cache/updates/42" / (".quenlith-safe-" + kUUID + ".tmp"), "");
        makeFile(base / "cache/downloads" / (kUUID + ".download"), "part");
        makeFile(base / "cache/downloads" / (".quenlith-safe-" + kUUID + ".tmp"), "");
    }
};

} // namespace

TEST(DataRemoval, RemovesTheProductsOwnTree) {
    ProductTree t;
    // With true, the cache removal succeeds but leaves the package of update 42 in place; the full
    // removal below takes it away as well.
    EXPECT_TRUE(t.storage.removeCacheDirectory(true));
    EXPECT_TRUE(stdfs::exists(t.base / "cache/updates/42/Quenlith.pkg"));
    EXPECT_TRUE(t.storage.removeDataAndCacheDirectories());
    EXPECT_FALSE(stdfs::exists(t.base / "data"));
    EXPECT_FALSE(stdfs::exists(t.base / "cache"));
    EXPECT_TRUE(stdfs::exists(t.base)); // the product folder itself and coordination stay
    // Nothing left to remove is success.
    EXPECT_TRUE(t.storage.removeDataAndCacheDirectories());
}

TEST(DataRemoval, AnythingUnexpectedDeletesNothing) {
    struct Case {
        std::string name;
        std::function<void(ProductTree&)> spoil;
    };
    // Update folder names must be plain positive numbers: 42 passes, while 0, 01 and
    // 99999999999999999999 do not, the last being above the 64-bit maximum 18446744073709551615.
    const std::vector<Case> cases = {
        {"update folder 0", [](ProductTree& t) { makeDirectory(t.base / "cache/updates/0", 0700); }},
        {"update folder 01", [](ProductTree& t) { makeDirectory(t.base / "cache/updates/01", 0700); }},
        {"update folder beyond 64 bits",
         [](ProductTree& t) { makeDirectory(t.base / "cache/updates/99999999999999999999", 0700); }},
        {"stray file in cache", [](ProductTree& t) { makeFile(t.base / "cache/notes.txt", ""); }},
        {"stray file in an update", [](ProductTree& t) { makeFile(t.base / "cache/updates/42/other.pkg", ""); }},
        {"download without UUID", [](ProductTree& t) { makeFile(t.base / "cache/downloads/x.download", ""); }},
        {"symbolic link in downloads",
         [](ProductTree& t) {
             // The link carries a well-formed UUID name and points to a file of the product's own
             // tree, so its being a link is what has to cause the refusal.
             stdfs::create_symlink(t.base / "data/state.json",
                                   t.base / "cache/downloads/11111111-2222-4333-8444-555555555555.download");
         }},
        {"folder of mode 0755", [](ProductTree& t) { makeDirectory(t.base / "cache/updates/7", 0755); }},
        {"package of mode 0644",
         [](ProductTree& t) { makeFile(t.base / "cache/updates/42/Quenlith.pkg", "pkg", 0644); }},
        {"hard-linked package",
         [](ProductTree& t) {
             // Turns manifest.json into a second link to the package. The link is first made under
             // a spare name because manifest.json is still taken. Afterwards the tree has the same
             // names as before, and what gives it away is the link count of 2.
             stdfs::create_hard_link(t.base / "cache/updates/42/Quenlith.pkg", t.base / "cache/updates/42/manifest.json.x");
             stdfs::remove(t.base / "cache/updates/42/manifest.json");
             stdfs::rename(t.base / "cache/updates/42/manifest.json.x", t.base / "cache/updates/42/manifest.json");
         }},
        {"another user's download",
         [](ProductTree& t) {
             makeFile(t.base / "cache/downloads" / (kUUID + ".download"), "", 0600, unprivilegedUser(), unprivilegedGroup());
         }},
        {"ACL entry on an update folder", [](ProductTree& t) { addUserACLEntry(t.base / "cache/updates/42", unprivilegedUser(), 0); }},
        {"4096 entries in the tree",
         [](ProductTree& t) {
             // 8 entries exist already; fill the tree to exactly 4096.
             for (int i = 0; i < 4088; ++i) {
                 char name[64];
                 // The counter fills the first eight hex digits, so i = 255 gives
                 // 000000ff-0000-4000-8000-000000000000.download. The names are distinct and well
                 // formed, which leaves the number of entries as the reason to refuse.
                 std::snprintf(name, sizeof name, "%08x-0000-4000-8000-000000000000.download", i);
                 makeFile(t.base / "cache/downloads" / name, "");
             }
         }},
        {"models left in data", [](ProductTree& t) { makeDirectory(t.base / "data/models", 0700); }},
        {"another file in data", [](ProductTree& t) { makeFile(t.base / "data/history.json", ""); }},
        {"another user's state", [](ProductTree& t) { makeFile(t.base / "data/state.json", "{}", 0600, unprivilegedUser(), unprivilegedGroup()); }},
    };
    for (const auto& c : cases) {
        ProductTree t;
        c.spoil(t);
        // Taken after the spoiling, so the unexpected entry itself also has to survive the call.
        const auto before = tree(t.base);
        EXPECT_FALSE(t.storage.removeDataAndCacheDirectories()) << c.name;
        EXPECT_EQ(tree(t.base), before) << c.name;
        // Most faults sit in the cache, yet the data folder must stay too: one refusal covers both
        // folders.
        EXPECT_TRUE(stdfs::exists(t.base / "data/state.json")) << c.name;
    }
}

TEST(DataRemoval, FourThousandNinetyFiveEntriesAreStillAccepted) {
    ProductTree t;
    // The count covers what lies below cache: updates, 42 and its three files, downloads and its
    // two files make 8, and 8 + 4087 = 4095.
    for (int i = 0; i < 4087; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%08x-0000-4000-8000-000000000000.download", i);
        makeFile(t.base / "cache/downloads" / name, "");
    }
    // This call meets the full 4095 entries; the next one works on whatever it leaves behind.
    EXPECT_TRUE(t.storage.removeCacheDirectory(true));
    EXPECT_TRUE(t.storage.removeDataAndCacheDirectories());
    EXPECT_FALSE(stdfs::exists(t.base / "cache"));
}
