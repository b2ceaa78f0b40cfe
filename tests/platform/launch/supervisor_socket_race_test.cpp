// The supervisor, as root, makes each user's job sockets in a folder that user owns. The user races
// every name the supervisor makes there while a job of theirs is loaded and unloaded again and again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/proc/child_process.hpp"
#include "support/folder_attacker.hpp"
#include "supervisor_fixture.hpp"
#include "support/test_user.hpp"

using namespace quenlith::testing::launch;
namespace proc = quenlith::platform::proc;

namespace {

struct Snapshot {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string contents;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshotOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return Snapshot{st.st_mode & 07777, st.st_uid, st.st_gid, readText(path)};
}

} // namespace

// The user renames links over each temporary socket name (and links a second name to it) while the
// supervisor loads their agent: no file of root's changes, and a loaded agent's socket is the
// supervisor's own, connectable by the user.
TEST(SupervisorSocketRace, AUserRacingTheirJobFolderChangesNoFileOfRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading another user's agent needs root";
    }
    const quenlith::testing::TestUser user("/nonexistent");
    const uid_t uid = user.uid();
    SupervisorFixture f;
    const auto& root = f.root().path();
    const auto secret = root / "secret";
    std::filesystem::create_directories(secret);
    std::filesystem::permissions(secret, std::filesystem::perms(0700));
    const auto target = secret / "shadow";
    writeFile(target, "root:only\n", std::filesystem::perms(0600));
    const auto before = snapshotOf(target);

    const std::string plist = "/Library/Application Support/Raced/com.quenlith.raced.plist";
    writeFile(f.root().layout().resolve(plist),
              plistText("com.quenlith.raced", {"/Library/PrivilegedHelperTools/com.quenlith.testd", "10000"},
                        {"com.quenlith.raced"}));
    ASSERT_TRUE(f.start()) << f.log();
    std::filesystem::create_directories(root / "run/user" / std::to_string(uid)); // a login session
    const std::string domain = "gui/" + std::to_string(uid);
    // The first load makes the user's folder.
    ASSERT_EQ(f.launchctl({"bootstrap", domain, plist}).terminationStatus(), 0) << f.log();
    ASSERT_EQ(f.launchctl({"bootout", domain + "/com.quenlith.raced"}).terminationStatus(), 0) << f.log();
    const auto folder = f.root().layout().userServiceFolder(uid);
    const auto socket = f.root().layout().userServiceSocket(uid, "com.quenlith.raced");

    quenlith::testing::FolderAttacker attacker(
        quenlith::testing::FolderRace{folder, ".socket-", target, {uid, user.gid()}});
    int loaded = 0;
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    // Past the time, the race goes on until the user has played. Each load starts the job, and the
    // user must be on a processor in the few microseconds between root's bind and rename: on two cores
    // shared with a busy suite a load takes most of a second and the user wins few of them, so the race
    // may go on for minutes (at most four in all).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while ((std::chrono::steady_clock::now() < deadline || attacker.placed() == 0) &&
           std::chrono::steady_clock::now() < limit) {
        if (f.launchctl({"bootstrap", domain, plist}).terminationStatus() != 0) {
            ++refused;
            // What the user left at the name refuses every later load, as it should; the test takes it
            // away to go on racing.
            std::filesystem::remove(socket);
            continue;
        }
        ++loaded;
        struct stat st {};
        ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        ASSERT_EQ(snapshotOf(target), before) << "after " << loaded + refused << " loads";
        ASSERT_EQ(f.launchctl({"bootout", domain + "/com.quenlith.raced"}).terminationStatus(), 0) << f.log();
    }
    const long tricks = attacker.stop();
    EXPECT_GT(tricks, 0) << "the user never got to play";
    EXPECT_GT(loaded, 0);
    EXPECT_EQ(snapshotOf(target), before);
    std::printf("loaded %d, refused %d, tricks %ld\n", loaded, refused, tricks);
}
