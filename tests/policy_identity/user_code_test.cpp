#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "identity_fixture.hpp"
#include "platform/proc/child_process.hpp"
#include "policy_identity/policy_process_table.hpp"
#include "policy_identity/policy_user_code.hpp"
#include "policy_identity/policy_user_file.hpp"
#include "support/user_mounts.hpp"

namespace quenlith::testing::identity {
namespace {

using policyd::PolicyProcessDirectory;
using quenlith::testing::PrivateMounts;
using quenlith::testing::UserFuseMount;
using namespace std::chrono_literals;

constexpr const char* kLibrary = "/lib/x86_64-linux-gnu/libm.so.6";
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

// A folder below the test's root with `mode`, owned by `owner`.
stdfs::path folderOf(const TempRoot& root, const std::string& name, stdfs::perms mode, uid_t owner = 0) {
    const auto folder = root.path() / name;
    stdfs::create_directories(folder);
    stdfs::permissions(folder, mode);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    return folder;
}

// A copy of the system's maths library in `folder`, owned by `owner`: a library any program can load.
stdfs::path libraryIn(const stdfs::path& folder, uid_t owner = 0) {
    const auto copy = folder / "libm.so.6";
    stdfs::copy_file(stdfs::canonical(kLibrary), copy, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(copy, stdfs::perms(0755));
    EXPECT_EQ(::chown(copy.c_str(), owner, owner), 0);
    return copy;
}

bool mapsName(pid_t pid, const stdfs::path& file) {
    return readText("/proc/" + std::to_string(pid) + "/maps").find(file.string()) != std::string::npos;
}

// A process that loads a library beside its image: a preload the environment names, the loader's own
// --preload that no variable shows, a file that only a user could have put in place. Each is judged by
// what the library's file and folders are; the system's own libraries and root's preloads pass.
TEST(UserWritableCode, PreloadsAndMappingsOfAUsersFilesCount) {
    if (::geteuid() != 0 || !stdfs::exists(kLibrary) || !stdfs::exists(kLoader)) {
        GTEST_SKIP() << "needs root and the x86-64 loader and maths library at their usual places";
    }
    TempRoot root;
    stdfs::permissions(root.path(), stdfs::perms(0755));
    const auto closed = libraryIn(folderOf(root, "lib/closed", stdfs::perms(0755)));
    const auto open = libraryIn(folderOf(root, "lib/open", stdfs::perms(0777)));
    const auto users = libraryIn(folderOf(root, "lib/users", stdfs::perms(0755)), ownUser());
    const auto userFolder = folderOf(root, "home", stdfs::perms(0755), ownUser());
    const auto groupWritable = libraryIn(folderOf(root, "lib/group", stdfs::perms(0755)));
    stdfs::permissions(groupWritable, stdfs::perms(0775));
    // Root's library on the mounts a user gets: one made nosuid (as udisks mounts a disk), and the user's
    // own FUSE mount whose server claims the library is root's (allow_other lets the test's processes,
    // root's, map it). Both in a mount namespace of this test's own, which its children share.
    PrivateMounts mounts;
    if (const auto& why = mounts.unavailable()) {
        GTEST_SKIP() << *why;
    }
    const auto nosuidFolder = folderOf(root, "lib/nosuid", stdfs::perms(0755));
    ASSERT_EQ(mounts.mountTmpfs(nosuidFolder, MS_NOSUID | MS_NODEV), std::nullopt);
    const auto onNosuid = libraryIn(nosuidFolder);
    std::optional<UserFuseMount> fuse;
    const auto onFuse = folderOf(root, "lib/fuse", stdfs::perms(0755), ownUser()) / "libm.so.6";
    if (::access("/dev/fuse", F_OK) == 0) {
        std::ifstream in(stdfs::canonical(kLibrary), std::ios::binary);
        fuse.emplace(onFuse.parent_path(), "libm.so.6", std::string(std::istreambuf_iterator<char>(in), {}),
                     UserFuseMount::Options{.user = ownUser(), .group = processTestUser(0).gid(), .allowOther = true});
        ASSERT_EQ(fuse->failure(), std::nullopt);
    }

    struct Row {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> loaderPreload; // run through the loader with --preload of these
        std::optional<stdfs::path> mapped;      // wait until the process maps it
        bool counts;
    };
    // An environment past the check's bound (1 MiB) may hide a preload beyond what was read.
    std::vector<std::string> oversized;
    for (int i = 0; i < 9; ++i) {
        oversized.push_back("PADDING" + std::to_string(i) + "=" + std::string(120'000, 'x'));
    }
    std::vector<Row> rows = {
        {"nothing but the system's libraries", {}, {}, std::nullopt, false},
        {"an environment past the bound", oversized, {}, std::nullopt, true},
        {"LD_PRELOAD of root's library in root's folder", {"LD_PRELOAD=" + closed.string()}, {}, closed, false},
        {"LD_PRELOAD of a bare library name", {"LD_PRELOAD=libm.so.6"}, {}, std::nullopt, false},
        {"LD_PRELOAD of root's library in a folder anyone may change", {"LD_PRELOAD=" + open.string()}, {}, open, true},
        {"LD_PRELOAD of a user's library", {"LD_PRELOAD=" + users.string()}, {}, users, true},
        {"LD_PRELOAD of a library its group may write", {"LD_PRELOAD=" + groupWritable.string()}, {}, groupWritable, true},
        {"LD_PRELOAD, among root's, of a user's library", {"LD_PRELOAD=" + closed.string() + ":" + users.string()}, {},
         users, true},
        {"LD_PRELOAD of a missing file in a user's folder", {"LD_PRELOAD=" + (userFolder / "x.so").string()}, {},
         std::nullopt, true},
        {"LD_PRELOAD of a missing file in root's folder", {"LD_PRELOAD=" + (closed.parent_path() / "x.so").string()}, {},
         std::nullopt, false},
        {"LD_PRELOAD of a relative path", {"LD_PRELOAD=./libm.so.6"}, {}, std::nullopt, true},
        {"LD_AUDIT of a user's library", {"LD_AUDIT=" + users.string()}, {}, std::nullopt, true},
        {"the loader's --preload of a user's library", {}, {users.string()}, users, true},
        {"the loader's --preload of root's library", {}, {closed.string()}, closed, false},
        {"LD_PRELOAD of root's library on a mount made nosuid", {"LD_PRELOAD=" + onNosuid.string()}, {}, onNosuid, true},
        {"the loader's --preload of root's library on a mount made nosuid", {}, {onNosuid.string()}, onNosuid, true},
    };
    if (fuse) {
        rows.push_back({"the loader's --preload of root's library on a user's FUSE mount", {}, {onFuse.string()}, onFuse, true});
    } else {
        std::cout << "this machine has no /dev/fuse: the FUSE mount's row is not run\n";
    }
    for (const auto& row : rows) {
        platform::proc::ChildOptions options;
        options.environment = row.environment;
        std::vector<std::string> arguments{"60"};
        stdfs::path program = "/bin/sleep";
        if (!row.loaderPreload.empty()) {
            program = kLoader;
            arguments = {"--preload", row.loaderPreload.front(), "/bin/sleep", "60"};
        }
        auto child = platform::proc::spawnChild(program, arguments, options);
        ASSERT_TRUE(child) << row.name;
        if (row.mapped) {
            EXPECT_TRUE(eventually([&] { return mapsName(child->pid(), *row.mapped); }, 10s, 5ms)) << row.name;
        } else {
            EXPECT_TRUE(eventually([&] { return mapsName(child->pid(), "/usr/bin/sleep"); }, 10s, 5ms)) << row.name;
        }
        auto process = PolicyProcessDirectory::open(child->pid());
        ASSERT_TRUE(process) << row.name;
        const auto counts = policyd::runsUserWritableCode(*process, {}, root.layout());
        ASSERT_TRUE(counts) << row.name;
        EXPECT_EQ(*counts, row.counts) << row.name;
        child->signal(SIGKILL);
        child->wait();
    }
}

// A script of the desktop catalogue that the distribution installs is that member when its interpreter
// was started by the script's own first line; given to the interpreter in any other way, or not the
// distribution's, or of another name, it is not.
TEST(MemberScript, OnlyAScriptStartedByItsFirstLine) {
    if (::geteuid() != 0 || !stdfs::exists("/bin/sh")) {
        GTEST_SKIP() << "needs root and /bin/sh";
    }
    TempRoot root;
    stdfs::permissions(root.path(), stdfs::perms(0755));
    const auto bin = folderOf(root, "usr/bin", stdfs::perms(0755));
    stdfs::permissions(root.path() / "usr", stdfs::perms(0755));
    const auto write = [&](const stdfs::path& path, const std::string& firstLine, uid_t owner = 0) {
        std::ofstream(path) << firstLine << "\nsleep 60\nexit 0\n";
        stdfs::permissions(path, stdfs::perms(0755));
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        return path;
    };
    const auto member = write(bin / "orca", "#!/bin/sh");
    const auto withArgument = write(bin / "at-spi-bus-launcher", "#!/bin/sh -e");
    const auto stranger = write(bin / "example-tool", "#!/bin/sh");
    const auto usersFolder = folderOf(root, "usr/local-user", stdfs::perms(0755), ownUser());
    const auto usersMember = write(usersFolder / "orca", "#!/bin/sh", ownUser());

    struct Row {
        const char* name;
        stdfs::path program;
        std::vector<std::string> arguments;
        std::optional<stdfs::path> member;
    };
    const std::vector<Row> rows = {
        {"a member's script started as a script", member, {}, member},
        {"a member's script whose first line gives the interpreter an argument", withArgument, {}, withArgument},
        {"a member's script given to the interpreter with an option", "/bin/sh", {"-e", member.string()}, std::nullopt},
        {"a member's script given to the interpreter as its first line would", "/bin/sh", {member.string()}, member},
        {"a script of another name", stranger, {}, std::nullopt},
        {"a member's name outside the distribution's folders", usersMember, {}, std::nullopt},
    };
    for (const auto& row : rows) {
        auto child = platform::proc::spawnChild(row.program, row.arguments);
        ASSERT_TRUE(child) << row.name;
        // The shell runs its script (and waits for the "sleep" it starts).
        EXPECT_TRUE(eventually([&] { return mapsName(child->pid(), "/usr/bin/dash"); }, 10s, 5ms)) << row.name;
        auto process = PolicyProcessDirectory::open(child->pid());
        ASSERT_TRUE(process) << row.name;
        policyd::PolicyRunningImage image;
        ASSERT_EQ(::fstatat(process->fd(), "exe", &image.status, 0), 0) << row.name;
        const auto found = policyd::openMemberScriptRunBy(*process, image, root.layout());
        EXPECT_EQ(found ? std::optional(stdfs::path(found->path)) : std::nullopt, row.member) << row.name;
        child->signal(SIGKILL);
        child->wait();
    }
}

} // namespace
} // namespace quenlith::testing::identity
