// Which files are code root alone could have put where they are: root's files on a path no one else can
// change, on a file system root mounted for code; never what a user could write or swap in on the way,
// nor a file a user's FUSE server claims is root's, nor one on a mount made nosuid for a user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs/acl.hpp"
#include "platform/fs/roots_own_code.hpp"
#include "support/user_mounts.hpp"

namespace stdfs = std::filesystem;
namespace fs = quenlith::platform::fs;
using quenlith::testing::PrivateMounts;
using quenlith::testing::UserFuseMount;
using Why = fs::NotRootsOwnCode;

namespace {

// Any id that is not root's stands for a user.
constexpr uid_t kUser = 65534;

struct Node {
    std::string path;
    mode_t mode;
    uid_t owner = 0;
    gid_t group = 0;
};

struct Row {
    const char* path;
    std::optional<Why> refused; // none: it is root's own code
};

class RootsOwnCode : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "making files of another user needs root";
        }
        std::string pattern = (stdfs::temp_directory_path() / "quenlith-roots-own-code-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
        stdfs::permissions(top_, stdfs::perms(0755));
    }
    void TearDown() override {
        mounts_.reset();
        if (!top_.empty()) {
            std::error_code ignored;
            stdfs::remove_all(top_, ignored);
        }
    }
    void make(const Node& node) {
        const auto path = top_ / node.path;
        if (node.path.ends_with(".so")) {
            std::ofstream(path) << "code";
        } else {
            stdfs::create_directories(path);
        }
        ASSERT_EQ(::chown(path.c_str(), node.owner, node.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), node.mode), 0);
    }
    // Each row judged with the test's folder standing in for the system's root: the folders above it
    // are the machine's.
    void expectRows(std::initializer_list<Row> rows) {
        for (const auto& row : rows) {
            char resolved[4096];
            auto why = Why::notFound;
            const auto path = top_ / row.path;
            const bool admitted = fs::isRootsOwnCode(path.c_str(), resolved, top_.c_str(), &why);
            EXPECT_EQ(admitted, !row.refused.has_value()) << row.path;
            if (admitted && !row.refused) {
                EXPECT_EQ(std::string(resolved), stdfs::canonical(path).string()) << row.path;
            } else if (!admitted && row.refused) {
                EXPECT_EQ(why, *row.refused) << row.path;
            }
        }
    }
    stdfs::path top_;
    std::optional<PrivateMounts> mounts_;
};

TEST_F(RootsOwnCode, OnlyRootsFilesOnAPathNoOneElseCanChange) {
    make({"root", 0755});
    make({"root/module.so", 0644});
    make({"root/root-group-writable.so", 0664, 0, 0});
    make({"root/users-group.so", 0664, 0, kUser});
    make({"root/everyone.so", 0646});
    make({"root/users.so", 0644, kUser, kUser});
    make({"root/users-by-access-list.so", 0644});
    make({"users", 0755, kUser, kUser});
    make({"users/module.so", 0644});
    make({"open", 0777});
    make({"open/module.so", 0644});
    make({"sticky", 01777});
    make({"sticky/module.so", 0644});
    make({"sticky/users.so", 0644, kUser, kUser});
    stdfs::create_directory_symlink("root", top_ / "link-to-root");
    stdfs::create_symlink("users/module.so", top_ / "root-link-to-users.so");
    ASSERT_EQ(::lchown((top_ / "root-link-to-users.so").c_str(), 0, 0), 0);
    {
        // Root's file, of root's group, whose access list lets a user write it.
        const int fd = ::open((top_ / "root/users-by-access-list.so").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto granted = fs::grantUserAccess(fd, kUser, 6);
        ::close(fd);
        if (!granted) {
            GTEST_SKIP() << "the temporary folder's file system keeps no access lists";
        }
    }

    expectRows({
        {"root/module.so", std::nullopt},
        // Root's group may hold users.
        {"root/root-group-writable.so", Why::othersMayChange},
        {"root/users-group.so", Why::othersMayChange},
        {"root/everyone.so", Why::othersMayChange},
        {"root/users.so", Why::othersMayChange},
        {"root/users-by-access-list.so", Why::othersMayChange},
        {"users/module.so", Why::othersMayChange},
        {"open/module.so", Why::othersMayChange},
        // Anyone may put a name in a sticky folder: a link to root's file that root has since replaced.
        {"sticky/module.so", Why::othersMayChange},
        {"sticky/users.so", Why::othersMayChange},
        {"link-to-root/module.so", std::nullopt},
        {"root-link-to-users.so", Why::othersMayChange},
        {"root/missing.so", Why::notFound},
        {"root", Why::othersMayChange},
    });
}

// Root's file in the system's own temporary folder, judged all the way from "/": anyone may put a name
// there.
TEST_F(RootsOwnCode, NeverInTheSystemsStickyTemporaryFolder) {
    struct stat tmp {};
    if (::lstat("/tmp", &tmp) != 0 || !S_ISDIR(tmp.st_mode) || tmp.st_uid != 0 || (tmp.st_mode & 01002) != 01002) {
        GTEST_SKIP() << "/tmp is not the sticky folder of root's that anyone may write";
    }
    std::string pattern = "/tmp/quenlith-roots-own-code-XXXXXX.so";
    const int fd = ::mkstemps(pattern.data(), 3);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ::close(fd);
    char resolved[4096];
    auto why = Why::notFound;
    EXPECT_FALSE(fs::isRootsOwnCode(pattern.c_str(), resolved, "/", &why));
    EXPECT_EQ(why, Why::othersMayChange);
    ::unlink(pattern.c_str());
}

// Root's own file and folder as the file system claims them: a user's FUSE server claims what it likes,
// and the helpers that mount for a user mount nosuid. The same file on a mount of root's without nosuid
// is root's own code.
TEST_F(RootsOwnCode, NeverOnAUsersFuseMountOrOneMountedNosuid) {
    mounts_.emplace();
    if (const auto& why = mounts_->unavailable()) {
        GTEST_SKIP() << *why;
    }
    make({"mounts", 0755});
    make({"mounts/fuse", 0755, kUser, kUser});
    make({"mounts/fuse-without-nosuid", 0755, kUser, kUser});
    make({"mounts/nosuid", 0755});
    make({"mounts/roots", 0755});
    using Mount = std::pair<const char*, unsigned long>;
    for (const auto& [folder, flags] : {Mount{"mounts/nosuid", MS_NOSUID | MS_NODEV}, Mount{"mounts/roots", 0}}) {
        ASSERT_EQ(mounts_->mountTmpfs(top_ / folder, flags), std::nullopt);
        make({std::string(folder) + "/module.so", 0644});
    }
    expectRows({
        {"mounts/roots/module.so", std::nullopt},
        {"mounts/nosuid/module.so", Why::nosuid},
    });

    if (::access("/dev/fuse", F_OK) != 0) {
        GTEST_SKIP() << "this machine has no /dev/fuse: the FUSE rows are not run";
    }
    // As fusermount3 mounts for the user (nosuid, nodev, the user's ids), and once without nosuid, which
    // the FUSE rule refuses on its own. allow_other lets the test, root, look.
    UserFuseMount usersMount(top_ / "mounts/fuse", "module.so", "code", {.user = kUser, .group = kUser, .allowOther = true});
    ASSERT_EQ(usersMount.failure(), std::nullopt);
    UserFuseMount withoutNosuid(top_ / "mounts/fuse-without-nosuid", "module.so", "code",
                                {.user = kUser, .group = kUser, .nosuid = false, .allowOther = true});
    ASSERT_EQ(withoutNosuid.failure(), std::nullopt);
    struct stat claimed {};
    ASSERT_EQ(::stat((top_ / "mounts/fuse/module.so").c_str(), &claimed), 0);
    ASSERT_TRUE(claimed.st_uid == 0 && (claimed.st_mode & 07777) == 0644) << "the server's claim is not what it seems";
    expectRows({
        {"mounts/fuse/module.so", Why::fuse},
        {"mounts/fuse-without-nosuid/module.so", Why::fuse},
    });
}

} // namespace
