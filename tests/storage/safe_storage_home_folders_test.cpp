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
#include "support/test_user.hpp"

using quenlith::storage::JSONValue;
using quenlith::storage::QuenlithSafeStorage;
using quenlith::storage::QuenlithStateStore;
using quenlith::testing::TempRoot;
using quenlith::testing::TestUser;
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
        bool primaryMember = false; // another user has the user's group as its primary group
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
         [&](const TestUser& user) { groupWritableHome("home/other", user, unprivilegedGroup()); }, "refused", nullptr},
        {"0775 folders of a group that is another user's primary group", "/home/primary", false,
         [&](const TestUser& user) { groupWritableHome("home/primary", user, user.gid()); }, "refused", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestUser user(c.home);
        std::unique_ptr<TestUser> member;
        if (c.withMember) {
            member = std::make_unique<TestUser>("/home/member", std::vector<std::string>{user.name()});
        } else if (c.primaryMember) {
            member = std::make_unique<TestUser>("/home/member", std::vector<std::string>{}, user.name());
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

// The application starts as the user's one state writer where a folder above the home may only be
// passed through (root's 0711 /home), and where a folder above it may not even be entered it says
// which folder and why instead of claiming that it is already open.
TEST(SafeStorageHomeFolders, FoldersAboveTheHomeNeedOnlyBePassedAndARefusalNamesTheFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making users for the test needs root";
    }
    TempRoot root;
    const auto r = root.path();
    makeDirectory(r, 0755);
    makeDirectory(r / "home", 0711);
    makeDirectory(r / "home/passing", 0711);
    const struct {
        const char* name;
        mode_t above;
        const char* expected; // the start of the answer
    } cases[] = {
        {"a folder that may only be passed through", 0711, "writer"},
        {"a folder that may not be entered", 0700,
         "refused: open persistent-record directory component failed (errno 13) at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod((r / "home/passing").c_str(), c.above), 0);
        TestUser user("/home/passing/user");
        makeDirectory(r / "home/passing/user", 0700, user.uid(), user.gid());
        const auto answer = inChild(
            [&] {
                QuenlithSafeStorage storage(root.layout());
                const auto writer = storage.acquireGUIWriter();
                return writer ? std::string("writer") : "refused: " + writer.error().description();
            },
            user.uid(), user.gid());
        EXPECT_TRUE(answer.starts_with(c.expected)) << answer;
        if (c.above == 0700) {
            EXPECT_NE(answer.find((r / "home/passing/user").string() + ": Permission denied"), std::string::npos)
                << answer;
        }
        stdfs::remove_all(r / "home/passing/user");
    }
}
