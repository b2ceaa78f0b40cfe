#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/fs/at.hpp"
#include "platform/fs/socket_address.hpp"
#include "platform/fs/socket_file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "support/temp_root.hpp"

namespace fs = quenlith::platform::fs;
namespace stdfs = std::filesystem;
using quenlith::testing::TempRoot;

namespace {

sockaddr_un addressOf(const stdfs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// The errno of one connect to `path` (0: connected). Never blocking: a listener whose backlog is full
// (nobody accepts here) answers EAGAIN.
int connectTo(const stdfs::path& path) {
    const fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const auto address = addressOf(path);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

fs::UniqueFd unboundSocket() { return fs::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// A socket at `path` as a server of another run leaves it: listening or not.
fs::UniqueFd socketAt(const stdfs::path& path, bool listening) {
    auto fd = unboundSocket();
    const auto address = addressOf(path);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    return fd;
}

std::set<std::string> namesIn(const stdfs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

} // namespace

// The old order (bind at the path, then listen) refused a client that found the file in between; that
// client waited for a folder change that never came.
TEST(SocketFile, AClientThatFindsTheFileIsNeverRefused) {
    TempRoot root;
    const auto folder = root.path() / "group";
    stdfs::create_directories(folder);
    const auto path = folder / "browser-v1.sock";
    const auto folderFD = fs::openDirectory(folder.string());
    ASSERT_TRUE(folderFD);

    // The client tries without pause, except while the test takes a socket away again (a socket that
    // is going may refuse).
    std::atomic<bool> paused{false};
    std::atomic<bool> attempting{false};
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::atomic<int> served{0};
    std::thread client([&] {
        while (!done) {
            attempting = true;
            if (paused) {
                attempting = false;
                std::this_thread::yield();
                continue;
            }
            const int result = connectTo(path);
            attempting = false;
            if (result == 0 || result == EAGAIN) {
                ++served;
            } else if (result == ECONNREFUSED) {
                ++refused;
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        auto fd = unboundSocket();
        const auto bound = fs::listenAtSocketFile(fd.get(), folderFD->get(), path.filename().string());
        if (!bound) {
            ADD_FAILURE() << std::strerror(bound.error());
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        paused = true;
        while (attempting) {
            std::this_thread::yield();
        }
        fs::removeSocketFile(folderFD->get(), path.filename().string(), *bound);
        fd.reset();
        paused = false;
    }
    done = true;
    client.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(namesIn(folder), std::set<std::string>{}) << "no temporary name is left behind";
}

TEST(SocketFile, OnlyAnEarlierSocketOfThisUserMakesWay) {
    struct Case {
        const char* name;
        std::function<fs::UniqueFd(const stdfs::path&)> place; // what is at the path before; kept open
        bool refuseListening;
        int error; // 0: the new socket takes the path
    };
    const std::vector<Case> cases = {
        {"nothing", [](const stdfs::path&) { return fs::UniqueFd(); }, true, 0},
        {"a stale socket", [](const stdfs::path& p) { return socketAt(p, false); }, true, 0},
        {"a socket that still listens", [](const stdfs::path& p) { return socketAt(p, true); }, false, 0},
        {"a socket that still listens, kept", [](const stdfs::path& p) { return socketAt(p, true); }, true,
         EADDRINUSE},
        {"a regular file",
         [](const stdfs::path& p) {
             std::ofstream(p) << "keep";
             return fs::UniqueFd();
         },
         false, EACCES},
        {"a link",
         [](const stdfs::path& p) {
             stdfs::create_symlink("/etc/hostname", p);
             return fs::UniqueFd();
         },
         false, EACCES},
        {"a socket with two links",
         [](const stdfs::path& p) {
             auto fd = socketAt(p, false);
             stdfs::create_hard_link(p, p.string() + ".second");
             return fd;
         },
         false, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const auto folder = root.path() / "run";
        stdfs::create_directories(folder);
        const auto path = folder / "service.sock";
        const auto earlier = c.place(path);
        const auto before = namesIn(folder);
        struct stat was {};
        const bool existed = ::lstat(path.c_str(), &was) == 0;
        const auto folderFD = fs::openDirectory(folder.string());
        ASSERT_TRUE(folderFD);

        auto fd = unboundSocket();
        fs::SocketFileOptions options;
        options.mode = 0666;
        options.refuseListening = c.refuseListening;
        const auto bound = fs::listenAtSocketFile(fd.get(), folderFD->get(), "service.sock", options);
        auto expectedNames = before;
        expectedNames.insert("service.sock");
        EXPECT_EQ(namesIn(folder), bound || existed ? expectedNames : before) << "no temporary name is left behind";
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now) == 0, existed || bound.has_value());
        if (c.error != 0) {
            ASSERT_FALSE(bound);
            EXPECT_EQ(bound.error(), c.error);
            EXPECT_EQ(now.st_ino, was.st_ino) << "left as it was";
            EXPECT_EQ(now.st_mode, was.st_mode);
            continue;
        }
        ASSERT_TRUE(bound) << std::strerror(bound.error());
        EXPECT_TRUE(S_ISSOCK(now.st_mode));
        EXPECT_EQ(now.st_mode & 07777, 0666u);
        EXPECT_EQ((fs::SocketFileIdentity{now.st_dev, now.st_ino}), *bound);
        EXPECT_EQ(connectTo(path), 0);

        // Removal goes by identity: a newer socket at the name stays.
        auto newer = unboundSocket();
        const auto replaced = fs::listenAtSocketFile(newer.get(), folderFD->get(), "service.sock");
        ASSERT_TRUE(replaced);
        fs::removeSocketFile(folderFD->get(), "service.sock", *bound);
        EXPECT_EQ(connectTo(path), 0);
        fs::removeSocketFile(folderFD->get(), "service.sock", *replaced);
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path)));
    }
}

// A socket address holds about a hundred bytes of path; a socket file in a deeper folder is bound and
// connected through a descriptor of its folder, and a missing folder or an over-long name answers the
// failing step's errno.
TEST(SocketFile, AFolderOfAnyPathLengthIsBoundAndConnected) {
    TempRoot root;
    std::string deep(240, 'd');
    for (std::size_t at = 60; at + 1 < deep.size(); at += 61) {
        deep[at] = '/';
    }
    const auto folder = root.path() / deep;
    stdfs::create_directories(folder);
    const auto path = folder / "service.sock";
    ASSERT_GT(path.string().size(), 240u);
    const auto folderFD = fs::openDirectory(folder.string());
    ASSERT_TRUE(folderFD);
    auto listener = unboundSocket();
    ASSERT_TRUE(fs::listenAtSocketFile(listener.get(), folderFD->get(), "service.sock"));

    const auto client = unboundSocket();
    const auto connected = fs::connectToSocketFile(client.get(), path);
    EXPECT_TRUE(connected) << std::strerror(connected.error());
    const fs::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(accepted.get(), 0);

    const auto nowhere = fs::connectToSocketFile(unboundSocket().get(), folder / "absent" / "service.sock");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), ENOENT);
    const auto tooLong = fs::connectToSocketFile(unboundSocket().get(), folder / std::string(120, 'n'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error(), ENAMETOOLONG);
}
