// Flushing a tree to disk through descriptors: every file and folder, each before the folder that holds
// it, without following a link or opening a special file.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/at.hpp"
#include "platform/fs/call_hook.hpp"
#include "platform/packages/file_tree.hpp"
#include "support/temp_root.hpp"

namespace quenlith::platform::packages {
namespace {

using Identity = std::pair<dev_t, ino_t>;

// Device and inode name a file whatever path or descriptor leads to it. lstat() describes a link
// itself, not its target; if it fails, the test is marked failed and the zeroed pair is returned.
Identity identityOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino};
}

TEST(SyncTree, FlushesEveryFileAndFolderBeforeItsFolderAndFollowsNoLink) {
    quenlith::testing::TempRoot root;
    const auto tree = root.path() / "tree";
    const auto outside = root.path() / "outside";
    std::filesystem::create_directories(tree / "a/b");
    std::ofstream(tree / "top") << "top";
    std::ofstream(tree / "a/b/deep") << "deep";
    std::ofstream(outside) << "outside";
    std::filesystem::create_symlink(outside, tree / "a/link");
    // Opening a pipe to read normally blocks until a writer comes, so a walk that opened this one
    // could hang.
    ASSERT_EQ(::mkfifo((tree / "a/pipe").c_str(), 0600), 0);

    std::vector<Identity> synced;
    fs::setCallHook([&](const fs::HookedCallEvent& event) {
        if (event.call == fs::HookedCall::sync) {
            struct stat status {};
            ::fstat(event.fd, &status);
            // Descriptor numbers are reused once closed, so the file's identity is recorded while
            // the descriptor is open.
            synced.emplace_back(status.st_dev, status.st_ino);
        }
        return 0;
    });
    auto parent = fs::openDirectory(root.path().string());
    ASSERT_TRUE(parent);
    const auto result = syncTree(parent->get(), "tree");
    // The hook refers to the local list, so it is removed before an assertion can leave the test
    // early.
    fs::setCallHook({});
    ASSERT_TRUE(result.has_value()) << result.error();

    std::map<Identity, std::size_t> order;
    for (std::size_t i = 0; i < synced.size(); ++i) {
        // emplace() keeps the first position of a repeated entry; the count of five below is what
        // catches a second flush.
        order.emplace(synced[i], i);
    }
    EXPECT_EQ(synced.size(), 5u) << "tree, top, a, b, deep; nothing else";
    // The pairs chain together: deep before b, b before a, a before tree, and top before tree.
    for (const auto& [entry, folder] : {std::pair{tree / "top", tree}, std::pair{tree / "a", tree},
                                        std::pair{tree / "a/b", tree / "a"}, std::pair{tree / "a/b/deep", tree / "a/b"}}) {
        // Presence is checked first because operator[] would add a missing entry at position 0 and
        // could make the order look right.
        ASSERT_TRUE(order.contains(identityOf(entry))) << entry;
        ASSERT_TRUE(order.contains(identityOf(folder))) << folder;
        EXPECT_LT(order[identityOf(entry)], order[identityOf(folder)]) << entry;
    }
    EXPECT_FALSE(order.contains(identityOf(outside))) << "the link was followed";

    // A failing flush is the tree's failure.
    fs::setCallHook([](const fs::HookedCallEvent& event) { return event.call == fs::HookedCall::sync ? EIO : 0; });
    const auto failed = syncTree(parent->get(), "tree");
    fs::setCallHook({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), EIO);
}

} // namespace
} // namespace quenlith::platform::packages
