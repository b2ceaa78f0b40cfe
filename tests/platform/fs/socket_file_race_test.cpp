#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs/at.hpp"
#include "platform/fs/socket_address.hpp"
#include "platform/fs/socket_file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "support/folder_attacker.hpp"
#include "support/temp_root.hpp"

namespace fs = quenlith::platform::fs;
namespace stdfs = std::filesystem;
using quenlith::testing::FolderAttacker;
using quenlith::testing::FolderRace;
using quenlith::testing::TempRoot;

namespace {

std::string contentsOf(const stdfs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a client that connects to `name` in `folder` reaches `listener`.
bool reaches(int folder, const std::string& name, int listener) {
    const fs::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = fs::addressInFolder(folder, name);
    if (!address || ::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return false;
    }
    pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) != 1) {
        return false;
    }
    return fs::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0;
}

} // namespace

// Root makes sockets in a folder that a user owns (the supervisor does so for each user's jobs). The
// user renames a link over each temporary name, links a file of root's in its place, or swaps the folder
// itself, while root makes a socket there again and again: root's file keeps its mode, owner and
// contents, and each call either listens at the name with the right object or refuses.
TEST(SocketFileRace, AUserRacingRootInTheirFolderChangesNoFileOfRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to race as another user";
    }
    TempRoot root;
    stdfs::permissions(root.path(), stdfs::perms::owner_all | stdfs::perms::others_exec);
    const auto user = quenlith::testing::freshUnprivilegedUser();
    const auto secret = root.path() / "secret";
    stdfs::create_directories(secret);
    stdfs::permissions(secret, stdfs::perms::owner_all);
    const auto target = secret / "shadow";
    std::ofstream(target) << "root:only\n";
    stdfs::permissions(target, stdfs::perms::owner_read | stdfs::perms::owner_write);
    const auto home = root.path() / "home";
    const auto folder = home / "run";
    stdfs::create_directories(folder);
    for (const auto& p : {home, folder}) {
        ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    }

    FolderAttacker attacker(FolderRace{folder, ".socket-", target, user});
    int listened = 0;
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::chrono::steady_clock::duration caughtAfter{};
    const auto start = std::chrono::steady_clock::now();
    // Past the time, the race goes on until the user has played (at most a minute in all).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((std::chrono::steady_clock::now() < deadline || attacker.placed() == 0) &&
           std::chrono::steady_clock::now() < limit) {
        // The folder is opened anew each round, as the supervisor does for each job.
        const auto folderFD = fs::openDirectory(folder.string());
        if (!folderFD) {
            ++refused; // swapped away at that moment
            continue;
        }
        fs::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        fs::SocketFileOptions options;
        options.mode = 0666;
        options.refuseListening = true;
        const auto bound = fs::listenAtSocketFile(listener.get(), folderFD->get(), "job.sock", options);
        struct stat now {};
        ASSERT_EQ(::lstat(target.c_str(), &now), 0);
        if ((now.st_mode & 07777) != 0600 && caughtAfter == std::chrono::steady_clock::duration{}) {
            caughtAfter = std::chrono::steady_clock::now() - start;
            ADD_FAILURE() << "root's file became " << std::oct << (now.st_mode & 07777) << std::dec << " after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(caughtAfter).count() << " ms, "
                          << listened + refused + 1 << " calls";
        }
        if (!bound) {
            ++refused;
            // What the user left at the name (a second link of an earlier socket) refuses every later
            // call, as it should; the test takes it away to go on racing.
            (void)fs::unlinkAt(folderFD->get(), "job.sock");
            continue;
        }
        ++listened;
        const auto placed = fs::statAt(folderFD->get(), "job.sock");
        ASSERT_TRUE(placed);
        EXPECT_TRUE(S_ISSOCK(placed->st_mode));
        EXPECT_EQ((fs::SocketFileIdentity{placed->st_dev, placed->st_ino}), *bound);
        EXPECT_EQ(placed->st_mode & 07777, 0666u);
        EXPECT_TRUE(reaches(folderFD->get(), "job.sock", listener.get()));
    }
    const long tricks = attacker.stop();
    EXPECT_GT(tricks, 0) << "the attacker never got to play";
    EXPECT_GT(listened, 0);

    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, 0u);
    EXPECT_EQ(contentsOf(target), "root:only\n");
    std::printf("listened %d, refused %d, tricks %ld\n", listened, refused, tricks);
}
