// What the application's interface process does with a file it is asked to load once its gate is
// closed: root's own code (platform/fs/roots_own_code.hpp, whose own table holds the cases) is loaded,
// anything else is refused with a line that names the file and why.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/fs/roots_own_code.hpp"
#include "platform/proc/code_loading_gate.hpp"
#include "support/user_mounts.hpp"

namespace stdfs = std::filesystem;
namespace p = quenlith::platform::proc;
using quenlith::testing::PrivateMounts;
using quenlith::testing::UserFuseMount;

namespace {

// Any id that is not root's stands for a user.
constexpr uid_t kUser = 65534;
constexpr const char* kLibrary = "/lib/x86_64-linux-gnu/libm.so.6";

std::string fileText(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the gate answers for `path`, and what it said on standard error meanwhile.
struct Answer {
    bool loaded = false;
    std::string said;
};

Answer askGate(const stdfs::path& path) {
    const int capture = ::memfd_create("gate-stderr", MFD_CLOEXEC);
    const int saved = ::dup(2);
    (void)::dup2(capture, 2);
    void* handle = p::gatedDlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    (void)::dup2(saved, 2);
    ::close(saved);
    Answer answer{handle != nullptr, {}};
    if (handle != nullptr) {
        ::dlclose(handle);
    }
    char buffer[4096];
    const ssize_t got = ::pread(capture, buffer, sizeof buffer, 0);
    answer.said.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    ::close(capture);
    return answer;
}

// With the gate closed, from "/" down: a library on a user's FUSE mount whose server claims it is
// root's, on a mount made nosuid, or in a user's folder is refused and named with its reason; root's
// copy on root's own mount loads.
TEST(CodeLoadingGate, RefusesWhatAUsersMountHoldsAndSaysWhy) {
    if (::geteuid() != 0 || ::access(kLibrary, R_OK) != 0) {
        GTEST_SKIP() << "needs root (to mount) and the system's maths library at " << kLibrary;
    }
    PrivateMounts mounts;
    if (const auto& why = mounts.unavailable()) {
        GTEST_SKIP() << *why;
    }
    // The system's temporary folder, in this test's namespace alone, is a folder of root's that no one
    // else may write: the files below it are judged by what they are themselves.
    const auto top = stdfs::temp_directory_path();
    ASSERT_EQ(mounts.mountTmpfs(top, 0, "mode=0755"), std::nullopt);
    const std::string library = fileText(kLibrary);
    const auto place = [&](const stdfs::path& folder, uid_t owner) {
        stdfs::create_directories(folder);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        const auto file = folder / "libquenlith-gate-test.so";
        std::ofstream(file, std::ios::binary) << library;
        EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(file.c_str(), 0644), 0);
        return file;
    };
    const auto roots = place(top / "roots", 0);
    {
        char resolved[4096];
        if (!quenlith::platform::fs::isRootsOwnCode(roots.c_str(), resolved)) {
            GTEST_SKIP() << "a folder above " << top << " is not root's alone, so nothing below it could load";
        }
    }
    const auto users = place(top / "users", kUser);
    stdfs::create_directories(top / "nosuid");
    ASSERT_EQ(mounts.mountTmpfs(top / "nosuid", MS_NOSUID | MS_NODEV), std::nullopt);
    const auto onNosuid = place(top / "nosuid", 0);

    p::closeCodeLoadingToOthersFiles();
    {
        const auto answer = askGate(roots);
        EXPECT_TRUE(answer.loaded) << answer.said;
        EXPECT_EQ(answer.said, "");
    }
    for (const auto& [file, reason] : {std::pair{users, "may be changed by someone other than root"},
                                       std::pair{onNosuid, "lies on a file system mounted nosuid"}}) {
        const auto answer = askGate(file);
        EXPECT_FALSE(answer.loaded) << file;
        EXPECT_NE(answer.said.find("refused to load " + file.string() + ": it "), std::string::npos) << answer.said;
        EXPECT_NE(answer.said.find(reason), std::string::npos) << answer.said;
    }

    if (::access("/dev/fuse", F_OK) != 0) {
        GTEST_SKIP() << "this machine has no /dev/fuse: the FUSE case is not run";
    }
    // The user's own mount, as fusermount3 makes it, on a folder of theirs; allow_other lets root look.
    const auto mountPoint = top / "users-mount";
    stdfs::create_directories(mountPoint);
    ASSERT_EQ(::chown(mountPoint.c_str(), kUser, kUser), 0);
    const UserFuseMount fuse(mountPoint, "libquenlith-gate-test.so", library,
                             {.user = kUser, .group = kUser, .allowOther = true});
    ASSERT_EQ(fuse.failure(), std::nullopt);
    const auto onFuse = mountPoint / "libquenlith-gate-test.so";
    const auto answer = askGate(onFuse);
    EXPECT_FALSE(answer.loaded);
    EXPECT_NE(answer.said.find("refused to load " + onFuse.string() + ": it lies on a FUSE file system"),
              std::string::npos)
        << answer.said;
}

} // namespace
