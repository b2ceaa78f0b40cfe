// Guardian's copy of the installed update helper into a user's removal stage: only into the asker's
// own 0700 folder at a stage path, reached without a link or another mount, never over an entry, and
// only of the installed helper that is root's execute-only file and validates.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "identity_fixture.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"

namespace {

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

const std::string kHelperRelative = "opt/Quenlith.app/Contents/Library/LaunchServices/QuenlithUpdateHelper";
const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kStage = "/private/tmp/Quenlith-removal-" + kUUID;

// A root with the installed helper (signed by the product's team, root's and execute-only), root's
// tmp folder, and in it the stage: a folder of `ownUser()`'s, mode 0700.
struct StageRoot {
    SigningRoot root;

    StageRoot() {
        root.installProgram(kHelperRelative, IDENTITY_TEST_PROCESS, stdfs::perms(02711));
        root.sign(root.path(kHelperRelative), std::string(PolicyProductLocations::updateHelperIdentifier));
        stdfs::create_directory(root.path("tmp"));
        stdfs::permissions(root.path("tmp"), stdfs::perms(01777));
        makeStage(stage());
    }

    stdfs::path stage() const { return root.path("tmp/Quenlith-removal-" + kUUID); }
    stdfs::path staged() const { return stage() / "QuenlithUpdateHelper"; }

    static void makeStage(const stdfs::path& folder, uid_t owner = ownUser()) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    }

    std::string write(uid_t asker = ownUser(), const std::string& stage = kStage) const {
        const auto written = PolicyRemovalHelperStage::write(root.layout(), asker, stage);
        return written ? "ok" : written.error();
    }
};

// `body` in a child process: what it returned, or "child failed".
std::string inChild(const std::function<std::string()>& body) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        return "no pipe";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        const auto out = body();
        (void)!::write(pipefd[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

TEST(RemovalHelperStage, TheCopyIsRootsSetGroupIDExecuteOnlyHelperInTheProductsGroup) {
    StageRoot s;
    ASSERT_EQ(s.write(), "ok");
    struct stat st {};
    ASSERT_EQ(::lstat(s.staged().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, quenlith::testing::productGroup(s.root.layout()));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 02711u);
    EXPECT_EQ(readText(s.staged()), readText(s.root.path(kHelperRelative)));
    // The stage's own folder is the user's as it was.
    ASSERT_EQ(::lstat(s.stage().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ownUser());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A second copy never replaces the first.
    EXPECT_EQ(s.write(), "occupied_stage");
}

// Each case starts from a valid stage and installation; `change` spoils one thing.
TEST(RemovalHelperStage, EveryCheckRefusesOnItsOwn) {
    const std::string valid = kStage;
    struct Case {
        const char* name;
        std::function<void(const StageRoot&)> change;
        uid_t asker;
        std::string stage;
        std::string expected;
    };
    const auto none = [](const StageRoot&) {};
    const Case cases[] = {
        {"valid", none, ownUser(), valid, "ok"},
        {"root asks", none, 0, valid, "invalid_stage"},
        {"an uppercase UUID", none, ownUser(), "/private/tmp/Quenlith-removal-0F8FAD5B-D9CB-469F-A165-70867728950E",
         "invalid_stage"},
        {"another prefix", none, ownUser(), "/private/tmp/Other-removal-" + kUUID, "invalid_stage"},
        {"the mapped path", none, ownUser(), "/tmp/Quenlith-removal-" + kUUID, "invalid_stage"},
        {"a trailing slash", none, ownUser(), valid + "/", "invalid_stage"},
        {"a way out", none, ownUser(), valid + "/../../../etc", "invalid_stage"},
        {"another user's stage", none, otherUser(), valid, "unsafe_stage"},
        {"a stage of mode 0750",
         [](const StageRoot& s) { stdfs::permissions(s.stage(), stdfs::perms(0750)); }, ownUser(), valid,
         "unsafe_stage"},
        {"a link to the user's folder",
         [](const StageRoot& s) {
             const auto moved = s.root.path("tmp/moved");
             stdfs::rename(s.stage(), moved);
             stdfs::create_directory_symlink(moved, s.stage());
         },
         ownUser(), valid, "unsafe_stage"},
        {"a file of the user's at the stage",
         [](const StageRoot& s) {
             stdfs::remove(s.stage());
             std::ofstream(s.stage()) << "x";
             ASSERT_EQ(::chown(s.stage().c_str(), ownUser(), ownUser()), 0);
             stdfs::permissions(s.stage(), stdfs::perms(0700));
         },
         ownUser(), valid, "unsafe_stage"},
        {"no stage", [](const StageRoot& s) { stdfs::remove(s.stage()); }, ownUser(), valid, "unsafe_stage"},
        {"a tmp folder of the user's",
         [](const StageRoot& s) { ASSERT_EQ(::chown(s.root.path("tmp").c_str(), ownUser(), ownUser()), 0); },
         ownUser(), valid, "unsafe_stage"},
        {"a link where the helper goes",
         [](const StageRoot& s) { stdfs::create_symlink(s.root.path("elsewhere"), s.staged()); }, ownUser(), valid,
         "occupied_stage"},
        {"a readable installed helper",
         [](const StageRoot& s) {
             stdfs::permissions(s.root.path(kHelperRelative), stdfs::perms(0755));
             s.root.sign(s.root.path(kHelperRelative), std::string(PolicyProductLocations::updateHelperIdentifier));
         },
         ownUser(), valid, "unsafe_installation"},
        {"an installed helper that is not set-group-ID (0711)",
         [](const StageRoot& s) {
             stdfs::permissions(s.root.path(kHelperRelative), stdfs::perms(0711));
             s.root.sign(s.root.path(kHelperRelative), std::string(PolicyProductLocations::updateHelperIdentifier));
         },
         ownUser(), valid, "unsafe_installation"},
        {"an installed helper set-group-ID in root's group",
         [](const StageRoot& s) {
             ASSERT_EQ(::chown(s.root.path(kHelperRelative).c_str(), 0, 0), 0);
             stdfs::permissions(s.root.path(kHelperRelative), stdfs::perms(02711));
             s.root.sign(s.root.path(kHelperRelative), std::string(PolicyProductLocations::updateHelperIdentifier));
         },
         ownUser(), valid, "unsafe_installation"},
        {"no product group",
         [](const StageRoot& s) { quenlith::testing::removeProductGroup(s.root.layout()); }, ownUser(), valid,
         "unsafe_installation"},
        {"no installed helper", [](const StageRoot& s) { stdfs::remove(s.root.path(kHelperRelative)); }, ownUser(),
         valid, "unsafe_installation"},
        {"an installed helper of another team",
         [](const StageRoot& s) {
             s.root.sign(s.root.path(kHelperRelative), std::string(PolicyProductLocations::updateHelperIdentifier),
                         false);
         },
         ownUser(), valid, "code"},
        {"an installed helper signed as the application",
         [](const StageRoot& s) { s.root.sign(s.root.path(kHelperRelative), "com.quenlith.app"); }, ownUser(), valid,
         "code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageRoot s;
        c.change(s);
        EXPECT_EQ(s.write(c.asker, c.stage), c.expected);
        const bool written = c.expected == "ok";
        EXPECT_EQ(stdfs::exists(s.root.path("elsewhere")), false) << "nothing is written through a link";
        if (!written && c.expected != "occupied_stage") {
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(s.staged()))) << "nothing is left in the stage";
        }
    }
}

// A stage that is another mount (here a file system mounted on the user's folder, in a mount namespace
// of a child's own) is refused even though it is the user's 0700 folder.
TEST(RemovalHelperStage, AStageOnAnotherMountIsRefused) {
    StageRoot s;
    const auto result = inChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", s.stage().c_str(), "tmpfs", 0, "mode=0700") != 0 ||
            ::chown(s.stage().c_str(), ownUser(), ownUser()) != 0) {
            return "no mount";
        }
        return s.write();
    });
    if (result == "no mount") {
        GTEST_SKIP() << "this machine lets the test mount no file system";
    }
    EXPECT_EQ(result, "unsafe_stage");
    EXPECT_FALSE(stdfs::exists(s.staged()));
}

// A copy that fails once its entry is made is left empty, not unlinked by name in the user's folder
// (here the write runs into a file size limit).
TEST(RemovalHelperStage, AFailedCopyIsEmptiedInPlace) {
    StageRoot s;
    const auto result = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return s.write();
    });
    EXPECT_EQ(result, "write_failed");
    struct stat st {};
    ASSERT_EQ(::lstat(s.staged().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, 0u);
}

} // namespace
