// Which files the application's interface process may load: root's code on a path no one else can
// change, and nothing a user could write or swap in on the way to it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/proc/code_loading_gate.hpp"

namespace stdfs = std::filesystem;
namespace p = quenlith::platform::proc;

namespace {

// Any id that is not root's stands for a user.
constexpr uid_t kUser = 65534;

struct Node {
    std::string path;
    mode_t mode;
    uid_t owner = 0;
    gid_t group = 0;
};

class CodeLoadingGate : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "making files of another user needs root";
        }
        std::string pattern = (stdfs::temp_directory_path() / "quenlith-gate-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
        stdfs::permissions(top_, stdfs::perms(0755));
    }
    void TearDown() override {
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
    stdfs::path top_;
};

TEST_F(CodeLoadingGate, LoadsOnlyRootsCodeOnAPathNoOneElseCanChange) {
    // The temporary folder holds the rows; where its own path is one a user can change, no row could
    // pass, and the table says nothing.
    {
        make({"probe.so", 0644});
        char resolved[4096];
        if (!p::isRootsOwnCode((top_ / "probe.so").c_str(), resolved)) {
            GTEST_SKIP() << "the temporary folder " << top_ << " is on a path that is not root's alone";
        }
    }
    make({"root", 0755});
    make({"root/module.so", 0644});
    make({"root/root-group-writable.so", 0664, 0, 0});
    make({"root/users-group.so", 0664, 0, kUser});
    make({"root/everyone.so", 0646});
    make({"root/users.so", 0644, kUser, kUser});
    make({"users", 0755, kUser, kUser});
    make({"users/module.so", 0644});
    make({"open", 0777});
    make({"open/module.so", 0644});
    make({"sticky", 01777});
    make({"sticky/module.so", 0644});
    make({"sticky/users.so", 0644, kUser, kUser});
    stdfs::create_directory_symlink("root", top_ / "link-to-root");
    stdfs::create_symlink("../users/module.so", top_ / "root-link-to-users.so");
    ASSERT_EQ(::lchown((top_ / "root-link-to-users.so").c_str(), 0, 0), 0);

    const struct {
        const char* path;
        bool loads;
    } rows[] = {
        {"root/module.so", true},
        {"root/root-group-writable.so", true},
        {"root/users-group.so", false},
        {"root/everyone.so", false},
        {"root/users.so", false},
        {"users/module.so", false},
        {"open/module.so", false},
        {"sticky/module.so", true},
        {"sticky/users.so", false},
        {"link-to-root/module.so", true},
        {"root-link-to-users.so", false},
        {"root/missing.so", false},
        {"root", false},
    };
    for (const auto& row : rows) {
        char resolved[4096];
        const auto path = top_ / row.path;
        EXPECT_EQ(p::isRootsOwnCode(path.c_str(), resolved), row.loads) << row.path;
        if (row.loads) {
            EXPECT_EQ(std::string(resolved), stdfs::canonical(path).string()) << row.path;
        }
    }
}

} // namespace
