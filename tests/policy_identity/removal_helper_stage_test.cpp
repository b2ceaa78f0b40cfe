// Guardian's copy of the installed update helper for a user's removal stage: only for the asker's own
// 0700 folder at a stage path, reached without a link or another mount, and only of the installed
// helper that is root's execute-only file and validates; written into root's folder of the user, where
// the user can run it but not move, link, replace or keep it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "identity_fixture.hpp"
#include "platform/fs/at.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_identity/policy_program_proof.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"

namespace {

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

const std::string kHelperRelative = "opt/Quenlith.app/Contents/Library/LaunchServices/QuenlithUpdateHelper";
const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kStage = "/private/tmp/Quenlith-removal-" + kUUID;

// A root with the installed helper (signed by the product's team, root's and execute-only), root's
// tmp folder, and in it the stage: a folder of `ownUser()`'s, mode 0700; root's system folder where
// Guardian keeps its copies.
struct StageRoot {
    SigningRoot root;

    StageRoot() {
        root.installProgram(kHelperRelative, IDENTITY_TEST_PROCESS, stdfs::perms(02711));
        root.sign(root.path(kHelperRelative), std::string(PolicyProductLocations::updateHelperIdentifier));
        stdfs::create_directory(root.path("tmp"));
        stdfs::permissions(root.path("tmp"), stdfs::perms(01777));
        root.makeFolders(stages().parent_path());
        makeStage(stage());
    }

    stdfs::path stage() const { return root.path("tmp/Quenlith-removal-" + kUUID); }
    // Root's folder of every copy, and the copy of `user` in it.
    stdfs::path stages() const { return root.layout().resolve(PolicyProductLocations::removalHelperStages); }
    stdfs::path staged(uid_t user = ownUser()) const {
        return root.layout().resolve(PolicyProductLocations::stagedHelperPath(user));
    }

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
    // Both folders above it are root's, and no one else may change them.
    for (const auto& folder : {s.stages(), s.staged().parent_path()}) {
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0711u) << folder;
    }
    // The stage's own folder is the user's as it was, and empty.
    ASSERT_EQ(::lstat(s.stage().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ownUser());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(stdfs::is_empty(s.stage()));
    // Asked again, the copy is replaced: one file, a new one.
    struct stat first {};
    ASSERT_EQ(::lstat(s.staged().c_str(), &first), 0);
    const int held = ::open(s.staged().c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(s.write(), "ok");
    ASSERT_EQ(::lstat(s.staged().c_str(), &st), 0);
    EXPECT_NE(st.st_ino, first.st_ino);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(s.staged().parent_path()), stdfs::directory_iterator()), 1);
    // The one replaced can start nothing through a descriptor kept of it.
    struct stat replaced {};
    ASSERT_EQ(::fstat(held, &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 07777, 0u);
    EXPECT_EQ(replaced.st_gid, 0u);
    ::close(held);
}

// The user runs the copy from root's folder as a program of the product (the kernel gives it the
// group), but cannot rename, link, replace or remove it, nor its folder: each as the user fails.
TEST(RemovalHelperStage, TheUserRunsTheCopyButCannotMoveLinkOrReplaceIt) {
    StageRoot s;
    ASSERT_EQ(s.write(), "ok");
    const gid_t group = quenlith::testing::productGroup(s.root.layout());
    {
        auto running = startProcess(s.staged(), {"sleep"});
        const auto directory = quenlith::platform::fs::openDirectory("/proc/" + std::to_string(running.pid()));
        ASSERT_TRUE(directory.has_value());
        EXPECT_TRUE(PolicyProgramProof::isProven(directory->get(), running.pid(), group));
    }
    const auto kept = s.stage() / "kept";
    const auto staged = s.staged();
    const auto folder = staged.parent_path();
    const auto result = inChild([&]() -> std::string {
        if (::setgid(ownUser()) != 0 || ::setuid(ownUser()) != 0) {
            return "no user";
        }
        const auto outcome = [](int done) {
            return done == 0 ? std::string("done") : errno == EACCES || errno == EPERM ? std::string("refused")
                                                                                       : std::to_string(errno);
        };
        std::string out;
        out += "rename out: " + outcome(::rename(staged.c_str(), kept.c_str())) + "\n";
        out += "rename in place: " + outcome(::rename(staged.c_str(), (folder / "other").c_str())) + "\n";
        out += "link out: " + outcome(::link(staged.c_str(), kept.c_str())) + "\n";
        out += "unlink: " + outcome(::unlink(staged.c_str())) + "\n";
        out += "replace: " + outcome(::rename(s.root.path(kHelperRelative).c_str(), staged.c_str())) + "\n";
        out += "open to write: " + outcome(::open(staged.c_str(), O_WRONLY) >= 0 ? 0 : -1) + "\n";
        out += "rename the folder: " + outcome(::rename(folder.c_str(), (s.stage() / "folder").c_str())) + "\n";
        return out;
    });
    EXPECT_EQ(result, "rename out: refused\nrename in place: refused\nlink out: refused\nunlink: refused\n"
                      "replace: refused\nopen to write: refused\nrename the folder: refused\n");
    EXPECT_TRUE(stdfs::is_empty(s.stage()));
    struct stat st {};
    ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 02711u);
}

// Clearing takes every user's copy away but the one kept, then root's folder once nothing is kept. A
// descriptor the user took of a copy (O_PATH needs no permission) starts nothing afterwards.
TEST(RemovalHelperStage, ClearingTakesEveryCopyAwayAndWhatWasKeptOfItStartsNothing) {
    StageRoot s;
    const auto otherStage = "/private/tmp/Quenlith-removal-1f8fad5b-d9cb-469f-a165-70867728950e";
    StageRoot::makeStage(s.root.path("tmp/Quenlith-removal-1f8fad5b-d9cb-469f-a165-70867728950e"), otherUser());
    ASSERT_EQ(s.write(), "ok");
    ASSERT_EQ(s.write(otherUser(), otherStage), "ok");

    EXPECT_TRUE(PolicyRemovalHelperStage::clear(s.root.layout(), ownUser()));
    EXPECT_TRUE(stdfs::exists(s.staged()));
    EXPECT_FALSE(stdfs::exists(s.staged(otherUser()).parent_path()));

    // A descriptor taken of the copy before it goes (by root here: O_PATH asks for no permission, so
    // the user could take the same).
    const int held = ::open(s.staged().c_str(), O_PATH);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(PolicyRemovalHelperStage::clear(s.root.layout()));
    EXPECT_FALSE(stdfs::exists(s.stages()));
    EXPECT_TRUE(PolicyRemovalHelperStage::clear(s.root.layout())) << "nothing to take away is fine";
    struct stat st {};
    ASSERT_EQ(::fstat(held, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    const auto started = inChild([&]() -> std::string {
        if (::setgid(ownUser()) != 0 || ::setuid(ownUser()) != 0) {
            return "no user";
        }
        char name[] = "sleep";
        char* arguments[] = {name, nullptr};
        char* environment[] = {nullptr};
        ::syscall(SYS_execveat, held, "", arguments, environment, AT_EMPTY_PATH);
        return errno == EACCES ? "refused" : "errno " + std::to_string(errno);
    });
    ::close(held);
    EXPECT_EQ(started, "refused");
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
        {"a link at root's folder of the copies",
         [](const StageRoot& s) {
             stdfs::create_directory(s.root.path("elsewhere"));
             stdfs::create_directory_symlink(s.root.path("elsewhere"), s.stages());
         },
         ownUser(), valid, "write_failed"},
        {"a link at root's folder of the user",
         [](const StageRoot& s) {
             stdfs::create_directory(s.root.path("elsewhere"));
             s.root.makeFolders(s.stages());
             stdfs::permissions(s.stages(), stdfs::perms(0711));
             stdfs::create_directory_symlink(s.root.path("elsewhere"), s.staged().parent_path());
         },
         ownUser(), valid, "write_failed"},
        {"root's folder of the copies the user's",
         [](const StageRoot& s) {
             s.root.makeFolders(s.stages());
             stdfs::permissions(s.stages(), stdfs::perms(0711));
             ASSERT_EQ(::chown(s.stages().c_str(), ownUser(), ownUser()), 0);
         },
         ownUser(), valid, "write_failed"},
        {"root's folder of the copies open to its group",
         [](const StageRoot& s) {
             s.root.makeFolders(s.stages());
             stdfs::permissions(s.stages(), stdfs::perms(0771));
         },
         ownUser(), valid, "write_failed"},
        {"the system folder above open to everyone",
         [](const StageRoot& s) { stdfs::permissions(s.stages().parent_path(), stdfs::perms(0777)); }, ownUser(),
         valid, "write_failed"},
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
        EXPECT_EQ(stdfs::exists(s.staged()), written);
        EXPECT_TRUE(!stdfs::exists(s.root.path("elsewhere")) || stdfs::is_empty(s.root.path("elsewhere")))
            << "nothing is written through a link";
        EXPECT_TRUE(!stdfs::exists(s.stage()) || !stdfs::is_directory(s.stage()) || stdfs::is_empty(s.stage()))
            << "nothing is written into the stage";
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

// A kernel that lets a user link another's file (here told so by a file bound over the setting, in a
// mount namespace of a child's own) gets no copy: the user could link it out and keep it.
TEST(RemovalHelperStage, NoCopyWhereUsersMayLinkOtherUsersFiles) {
    StageRoot s;
    const auto setting = s.root.writeFile("setting", "0\n");
    const auto result = inChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(setting.c_str(), "/proc/sys/fs/protected_hardlinks", nullptr, MS_BIND, nullptr) != 0) {
            return "no mount";
        }
        return s.write();
    });
    if (result == "no mount") {
        GTEST_SKIP() << "this machine lets the test mount no file system";
    }
    EXPECT_EQ(result, "unprotected_links");
    EXPECT_FALSE(stdfs::exists(s.staged()));
    EXPECT_EQ(s.write(), "ok") << "with the protection on";
}

// A copy that fails once its entry is made is taken away (here the write runs into a file size limit).
TEST(RemovalHelperStage, AFailedCopyIsTakenAway) {
    StageRoot s;
    const auto result = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return s.write();
    });
    EXPECT_EQ(result, "write_failed");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(s.staged())));
    EXPECT_TRUE(stdfs::is_empty(s.stage()));
}

} // namespace
