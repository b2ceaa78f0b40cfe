// Homes as real machines have them: behind a symbolic link (/home on another disk), and with
// group-writable folders under the user-private-group umask. Real users are made for the test, since
// both the home and the private group come from the password and group databases.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "safe_storage_fixtures.hpp"
#include "storage/quenlith_state_store.hpp"
#include "support/temp_root.hpp"
#include "test_users.hpp"

using quenlith::storage::JSONValue;
using quenlith::storage::QuenlithSafeStorage;
using quenlith::storage::QuenlithStateStore;
using quenlith::testing::TempRoot;
using namespace quenlith::storage::testing;
namespace stdfs = std::filesystem;

namespace {

// Saves a preference into the user's state document, then reads it back through a fresh store.
std::string saveAndReadState(const quenlith::platform::layout::Layout& layout) {
    QuenlithSafeStorage storage(layout);
    QuenlithStateStore store(storage);
    if (!store.mutate([](JSONValue& document) { document["preferences"]["theme"] = "light"; })) {
        return "refused";
    }
    QuenlithStateStore again(storage);
    const auto theme = again.preference("theme");
    return theme && theme->is_string() ? "saved " + theme->get<std::string>() : "not read back";
}

} // namespace

TEST(SafeStorageHomeFolders, LinkedHomesAndPrivateGroupsKeepTheirState) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making users for the test needs root";
    }
    TempRoot root;
    const auto r = root.path();
    makeDirectory(r, 0755);
    makeDirectory(r / "home", 0755);
    makeDirectory(r / "srv", 0755);
    makeDirectory(r / "disk/homes", 0755);

    // Home, .local and .local/share of `user` at 0775 with `group`, as umask 002 leaves them.
    const auto groupWritableHome = [&](const std::string& home, const TestUser& user, gid_t group) {
        for (const char* folder : {"", ".local", ".local/share"}) {
            makeDirectory(r / home / folder, 0775, user.uid(), group);
        }
    };
    struct Case {
        const char* name;
        const char* home; // as the password database gives it
        bool withMember;  // another user is listed in the user's group
        std::function<void(const TestUser&)> prepare;
        const char* expected;
        const char* stateFile; // where the document lands, under the root
    };
    const Case cases[] = {
        {"the home is a link to another disk", "/home/linked", false,
         [&](const TestUser& user) {
             makeDirectory(r / "disk/linked", 0700, user.uid(), user.gid());
             stdfs::create_directory_symlink(r / "disk/linked", r / "home/linked");
         },
         "saved light", "disk/linked/.local/share/Quenlith/data/state.json"},
        {"a folder above the home is a link", "/srv/homes/parent", false,
         [&](const TestUser& user) {
             makeDirectory(r / "disk/homes/parent", 0755, user.uid(), user.gid());
             if (!stdfs::exists(r / "srv/homes")) {
                 stdfs::create_directory_symlink(r / "disk/homes", r / "srv/homes");
             }
         },
         "saved light", "disk/homes/parent/.local/share/Quenlith/data/state.json"},
        {"0775 folders of the user's private group", "/home/private", false,
         [&](const TestUser& user) { groupWritableHome("home/private", user, user.gid()); }, "saved light",
         "home/private/.local/share/Quenlith/data/state.json"},
        {"0775 folders of a group that lists another member", "/home/shared", true,
         [&](const TestUser& user) { groupWritableHome("home/shared", user, user.gid()); }, "refused", nullptr},
        {"0775 folders of a group that is not the user's", "/home/other", false,
         [&](const TestUser& user) { groupWritableHome("home/other", user, kNogroup); }, "refused", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestUser user(c.home);
        std::unique_ptr<TestUser> member;
        if (c.withMember) {
            member = std::make_unique<TestUser>("/home/member", std::vector<std::string>{user.name()});
        }
        c.prepare(user);
        EXPECT_EQ(inChild([&] { return saveAndReadState(root.layout()); }, user.uid(), user.gid()), c.expected);
        if (c.stateFile != nullptr) {
            EXPECT_EQ(modeOf(r / c.stateFile), 0600u);
            EXPECT_EQ(modeOf((r / c.stateFile).parent_path()), 0700u);
        }
    }
    // The user's own folders keep their group write; the product's folders are the user's alone.
    EXPECT_EQ(modeOf(r / "home/private/.local/share"), 0775u);
    EXPECT_EQ(modeOf(r / "home/private/.local/share/Quenlith"), 0700u);
    EXPECT_FALSE(stdfs::exists(r / "home/shared/.local/share/Quenlith/data/state.json"));
}
