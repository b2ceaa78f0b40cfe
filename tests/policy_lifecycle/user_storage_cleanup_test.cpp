// The per-user storage cleanup, run in a forked child that has become an unprivileged user, on a home
// folder under a temporary root.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/acl.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/lock.hpp"
#include "policy_lifecycle/quenlith_user_storage_cleanup.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

namespace {

namespace fs = std::filesystem;
namespace cleanup = quenlith::lifecycle::QuenlithUserStorageCleanup;
using Scope = cleanup::Scope;
using quenlith::testing::TestUser;

// The user whose home is cleaned: an account of this test process's own, never one of the machine's.
uid_t testUID() { return quenlith::testing::processTestUser().uid(); }
gid_t testGID() { return quenlith::testing::processTestUser().gid(); }
// Its home folder as the password database names it, relative to a root.
std::string testHome() { return quenlith::testing::processTestUser().home().relative_path().string(); }
constexpr const char* kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// These paths are relative to the home and have no leading slash: at() joins them with the path
// operator, which drops the left side when the right one is absolute, and the files would then
// land outside the temporary root.
const std::string kSupport = ".local/share/Quenlith";
const std::string kGroupContainer = ".local/share/group.com.quenlith.app";
const std::string kChromeManifest = ".config/google-chrome/NativeMessagingHosts/com.quenlith.browser.json";
const std::string kFirefoxManifest = ".mozilla/native-messaging-hosts/com.quenlith.browser.json";

// Runs `body` in a child that dropped to the user; its answer, or "child ..." when it crashed.
std::string asUser(const std::function<std::string()>& body, uid_t uid = testUID(), gid_t gid = testGID()) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return "child pipe";
    }
    // Giving up root through setuid cannot be undone within a process, so the change of user is
    // made in a child. The parent stays root and can go on to build homes, change owners and run
    // the next case.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string answer = "child could not drop privileges";
        // The order matters: setgroups and setgid need root's privileges, which setuid gives away
        // for good. With setuid first, the child would keep root's groups and could pass
        // permission checks that the real user fails. If one of the three calls fails, the body is
        // not run at all.
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
            answer = body();
        }
        // The child leaves through _exit, because a return or a plain exit would run the test
        // framework's remaining work and flush inherited output buffers a second time. A short or
        // failed write gives exit status 1, which the parent turns into "child crashed".
        const auto written = ::write(pipeFds[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[256];
    ssize_t n = 0;
    // Reading ends at 0, which comes when the last write end is closed; the parent had to close
    // its own first or it would wait here for ever. Draining the pipe before waitpid also keeps a
    // child with a long answer from blocking on a full pipe. An answer of 600 bytes takes at least
    // three rounds of up to 256.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "child crashed";
}

std::string outcome(const std::expected<void, cleanup::Failure>& result) {
    return result ? "ok" : cleanup::describe(result.error());
}

// The check and the cleanup as one line each: the failure's kind and its words for the person.
std::string explained(const std::expected<void, cleanup::Failure>& result) {
    return result ? "ok" : cleanup::describe(result.error()) + ": " + result.error().explanation;
}

// A user's home under a temporary root: by default the test user's, where the password database puts it.
class CleanupHome {
public:
    // The home is given relative to the root, as in "home/private"; an absolute path would replace
    // the root in the join. The uid and gid are kept for handOver() and the run methods, and they
    // must be those of the account that the password database ties to this home.
    explicit CleanupHome(const std::string& home = testHome(), uid_t uid = testUID(), gid_t gid = testGID())
        : home_(root_.path() / home), uid_(uid), gid_(gid) {
        fs::permissions(root_.path(), fs::perms(0755));
        fs::create_directories(home_);
        // Climbs from the home's parent to just below the root, setting each mode explicitly so
        // that the umask of the test run has no say. For "home/passed/through" it sets home/passed
        // and then home; for a home directly under the root it does nothing. These folders keep
        // their owner, since handOver() starts at the home itself.
        for (auto folder = home_.parent_path(); folder != root_.path(); folder = folder.parent_path()) {
            fs::permissions(folder, fs::perms(0755));
        }
        fs::permissions(home_, fs::perms(0700));
    }

    const fs::path& home() const { return home_; }
    const quenlith::testing::TempRoot& root() const { return root_; }
    fs::path at(const std::string& relative) const { return home_ / relative; }

    // Only the last folder gets the mode; parents made on the way take the default under the
    // umask, so a parent whose mode matters needs a call of its own. On a folder that already
    // exists this just changes the mode.
    void directory(const std::string& relative, mode_t mode = 0700) const {
        fs::create_directories(at(relative));
        ::chmod(at(relative).c_str(), mode);
    }
    // Works for new and existing files alike: O_TRUNC replaces earlier content, and fchmod sets
    // the mode that open ignores for a file already there and would filter through the umask for a
    // new one. The cases rely on this, for example to put one byte into the empty lock file that
    // populate() made.
    void file(const std::string& relative, mode_t mode = 0600, const std::string& bytes = "") const {
        fs::create_directories(at(relative).parent_path());
        const int fd = ::open(at(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::fchmod(fd, mode);
        ::close(fd);
    }
    // Bound through the folder's descriptor, so that the address stays short however deep the temporary
    // folder (TMPDIR) lies: a socket's address holds at most 107 bytes.
    void socket(const std::string& relative) const {
        const auto path = at(relative);
        fs::create_directories(path.parent_path());
        const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The kernel resolves this through the open folder. With descriptor 5 and browser-v1.sock
        // the address is /proc/self/fd/5/browser-v1.sock, 31 characters, however long the folder's
        // real path is.
        const auto through = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
        ASSERT_LT(through.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
        // Binding creates the socket's entry in the folder, and closing the descriptor does not
        // remove it. What is left is a socket file with nobody listening, which the cleanup has to
        // find and delete.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);
        ::close(folder);
        ::chmod(path.c_str(), 0600);
    }

    // Everything the product leaves in a home: the support tree, two manifests, the group container.
    void populate() const {
        directory(".local/share", 0755);
        directory(kSupport);
        directory(kSupport + "/data");
        file(kSupport + "/data/state.json", 0600, "{}");
        directory(kSupport + "/data/models");
        file(kSupport + "/data/models/Qwen3VL-4B-Instruct-Q4_K_M.gguf", 0644, "model");
        file(kSupport + "/data/models/mmproj-Qwen3VL-4B-Instruct-F16.gguf", 0644, "projector");
        directory(kSupport + "/data/model-download");
        file(kSupport + "/data/model-download/QuenlithModel-1.0.0.aar.partial", 0644, "part");
        // This staging folder and the temporary file below lie in data but are not kept as the
        // user's: a run of Scope::installation removes them and keeps the models, the state file
        // and the partial download beside them.
        directory(kSupport + "/data/.model-install-" + kUUID);
        file(kSupport + "/data/.model-install-" + kUUID + "/Manifest.json", 0644, "{}");
        directory(kSupport + "/data/.model-install-" + kUUID + "/Contents", 0755);
        file(kSupport + "/data/.quenlith-safe-" + kUUID + ".tmp", 0600);
        directory(kSupport + "/cache");
        directory(kSupport + "/cache/updates");
        file(kSupport + "/cache/updates/freshness-stable.json", 0600, "{}");
        directory(kSupport + "/cache/updates/7");
        file(kSupport + "/cache/updates/7/Quenlith.pkg", 0600, "pkg");
        file(kSupport + "/cache/updates/7/manifest.json", 0600, "{}");
        directory(kSupport + "/cache/downloads");
        file(kSupport + "/cache/downloads/" + std::string(kUUID) + ".download", 0600, "x");
        directory(kSupport + "/coordination");
        file(kSupport + "/coordination/gui-writer.lock", 0600);
        directory(".config", 0755);
        directory(".config/google-chrome/NativeMessagingHosts", 0755);
        file(kChromeManifest, 0644, "{}");
        directory(".mozilla/native-messaging-hosts", 0755);
        file(kFirefoxManifest, 0644, "{}");
        directory(kGroupContainer);
        socket(kGroupContainer + "/browser-v1.sock");
        socket(kGroupContainer + "/runtime-v1.sock");
        file(kGroupContainer + "/browser-v1.available", 0644);
    }

    // Hands the whole home to its user (links themselves, never their targets).
    void handOver() const {
        ::lchown(home_.c_str(), uid_, gid_);
        // The iterator does not descend into linked folders by default. Since run() calls this
        // method each time, an owner that a test gave to an entry inside the home is reset before
        // the cleanup starts.
        for (auto it = fs::recursive_directory_iterator(home_); it != fs::recursive_directory_iterator(); ++it) {
            ::lchown(it->path().c_str(), uid_, gid_);
        }
    }

    // Collects names relative to the home, in a set so that two snapshots compare equal whatever
    // order the folders are read in. Contents, modes and owners are not part of it. The parent
    // takes it as root and so can read folders of mode 0700.
    std::set<std::string> snapshot() const {
        std::set<std::string> entries;
        for (auto it = fs::recursive_directory_iterator(home_); it != fs::recursive_directory_iterator(); ++it) {
            entries.insert(fs::relative(it->path(), home_).string());
        }
        return entries;
    }

    // The optional home changes only the path handed to the cleanup; the files, their owner and
    // the child's identity stay those of this object. The lambda may capture by reference because
    // the forked child has a copy of the parent's memory.
    std::string run(Scope scope, const std::optional<std::string>& home = std::nullopt) const {
        handOver();
        const auto layout = root_.layout();
        const std::string path = home.value_or(home_.string());
        return asUser([&] { return outcome(cleanup::run(scope, path, layout)); }, uid_, gid_);
    }
    // The same with the failure's words.
    std::string runExplained(Scope scope) const {
        handOver();
        const auto layout = root_.layout();
        return asUser([&] { return explained(cleanup::run(scope, home_.string(), layout)); }, uid_, gid_);
    }

    bool exists(const std::string& relative) const {
        // The status is taken without following links, so a link counts as present even when its
        // target is gone. With the error code given, an entry that cannot be examined counts as
        // absent instead of throwing.
        std::error_code ignored;
        return fs::exists(fs::symlink_status(at(relative), ignored));
    }

private:
    // Must be declared before home_: members are initialised in the order of their declaration,
    // and home_ is built from root_'s path.
    quenlith::testing::TempRoot root_;
    fs::path home_;
    uid_t uid_;
    gid_t gid_;
};

class UserStorageCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the cleanup runs as another user: the test needs root to become it";
        }
    }
};

TEST_F(UserStorageCleanup, AHomeWithoutTheProductSucceedsAndRemovesNothing) {
    for (const Scope scope : {Scope::installation, Scope::all}) {
        CleanupHome home;
        home.directory(".local/share", 0755);
        home.directory(".config/google-chrome/NativeMessagingHosts", 0755);
        home.file(".local/share/other-program.txt", 0644);
        const auto before = home.snapshot();
        EXPECT_EQ(home.run(scope), "ok");
        EXPECT_EQ(home.snapshot(), before);
    }
}

TEST_F(UserStorageCleanup, InstallationKeepsTheUsersDataAndAllRemovesTheSupportFolder) {
    const std::set<std::string> outside{".local", ".local/share", ".config", ".config/google-chrome",
                                        ".config/google-chrome/NativeMessagingHosts", ".mozilla",
                                        ".mozilla/native-messaging-hosts"};
    std::set<std::string> kept = outside;
    // The empty string adds the support folder itself. What populate() made and neither this list
    // nor the shared folders include, such as the cache, the coordination folder and the staging
    // folder, has to be gone after Scope::installation.
    for (const auto* entry : {"", "/data", "/data/state.json", "/data/models",
                              "/data/models/Qwen3VL-4B-Instruct-Q4_K_M.gguf",
                              "/data/models/mmproj-Qwen3VL-4B-Instruct-F16.gguf", "/data/model-download",
                              "/data/model-download/QuenlithModel-1.0.0.aar.partial"}) {
        kept.insert(kSupport + entry);
    }
    const struct {
        Scope scope;
        std::set<std::string> after;
    } cases[] = {{Scope::installation, kept}, {Scope::all, outside}};
    for (const auto& c : cases) {
        CleanupHome home;
        home.populate();
        EXPECT_EQ(home.run(c.scope), "ok");
        EXPECT_EQ(home.snapshot(), c.after) << (c.scope == Scope::all ? "all" : "installation");
    }
}

TEST_F(UserStorageCleanup, AnythingNotUnderstoodEndsTheRunBeforeAnythingIsRemoved) {
    // Each case spoils one thing in a complete home. A name the cleanup does not know gives
    // "unknownArtifact"; a known name with the wrong mode, link count or content gives
    // "unsafeArtifact". Update folders 0 and 01 belong to the first kind, while the 7 that
    // populate() makes is accepted.
    const struct {
        const char* what;
        std::function<void(const CleanupHome&)> change;
        const char* expected;
    } cases[] = {
        {"a stray file in data", [](const CleanupHome& h) { h.file(kSupport + "/data/notes.txt"); }, "unknownArtifact"},
        {"a stray folder in the support folder", [](const CleanupHome& h) { h.directory(kSupport + "/logs"); },
         "unknownArtifact"},
        {"a stray file in an update build", [](const CleanupHome& h) { h.file(kSupport + "/cache/updates/7/extra"); },
         "unknownArtifact"},
        {"a stray file in the group container",
         [](const CleanupHome& h) { h.file(kGroupContainer + "/other.sock"); }, "unknownArtifact"},
        {"update folder 0", [](const CleanupHome& h) { h.directory(kSupport + "/cache/updates/0"); },
         "unknownArtifact"},
        {"update folder 01", [](const CleanupHome& h) { h.directory(kSupport + "/cache/updates/01"); },
         "unknownArtifact"},
        {"a state file readable by others",
         [](const CleanupHome& h) { ::chmod(h.at(kSupport + "/data/state.json").c_str(), 0644); }, "unsafeArtifact"},
        {"a manifest writable by its group",
         [](const CleanupHome& h) { ::chmod(h.at(kChromeManifest).c_str(), 0664); }, "unsafeArtifact"},
        {"a support folder of mode 0755", [](const CleanupHome& h) { ::chmod(h.at(kSupport).c_str(), 0755); },
         "unsafeArtifact"},
        {"a hard-linked model file",
         [](const CleanupHome& h) {
             // The second name raises the file's link count to 2. It lies outside the support
             // folder, so no unknown name is involved and the count alone is to blame.
             fs::create_hard_link(h.at(kSupport + "/data/models/Qwen3VL-4B-Instruct-Q4_K_M.gguf"),
                                  h.at(".local/share/model-copy"));
         },
         "unsafeArtifact"},
        {"a lock file with content",
         [](const CleanupHome& h) { h.file(kSupport + "/coordination/gui-writer.lock", 0600, "x"); },
         "unsafeArtifact"},
    };
    for (const auto& c : cases) {
        CleanupHome home;
        home.populate();
        c.change(home);
        // Taken after the change, so the spoiled entry is itself expected to survive. run() then
        // gives everything to the user, which rules out a wrong owner as the cause of the refusal.
        const auto before = home.snapshot();
        EXPECT_EQ(home.run(Scope::all), c.expected) << c.what;
        EXPECT_EQ(home.snapshot(), before) << c.what;
    }
}

TEST_F(UserStorageCleanup, AnUpdateBuildFolderWithAPlainNumberIsUnderstood) {
    CleanupHome home;
    home.populate();
    // The largest signed 32-bit number is still accepted as a build folder, and an empty one is
    // enough: no package or manifest has to be inside.
    home.directory(kSupport + "/cache/updates/2147483647");
    home.file(kGroupContainer + "/browser-v1.available", 0600);
    EXPECT_EQ(home.run(Scope::installation), "ok");
    EXPECT_FALSE(home.exists(kSupport + "/cache"));
    EXPECT_FALSE(home.exists(kGroupContainer));
}

// A link in place of the product's support folder or its data folder is refused, saying that it is a
// link (not the link's own mode, which means nothing), and its target is untouched.
TEST_F(UserStorageCleanup, ALinkInPlaceOfDataIsRefusedAndItsTargetIsUntouched) {
    for (const auto& replaced : {kSupport + "/data", kSupport}) {
        SCOPED_TRACE(replaced);
        CleanupHome home;
        home.populate();
        home.directory("elsewhere");
        home.file("elsewhere/state.json", 0600, "{}");
        fs::remove_all(home.at(replaced));
        fs::create_directory_symlink(home.at("elsewhere"), home.at(replaced));
        const auto before = home.snapshot();
        const auto refused = home.runExplained(Scope::all);
        EXPECT_TRUE(refused.starts_with("unsafeArtifact: ")) << refused;
        EXPECT_NE(refused.find(home.at(replaced).string() + " is a symbolic link"), std::string::npos) << refused;
        EXPECT_EQ(refused.find("mode 0777"), std::string::npos) << refused;
        EXPECT_EQ(home.snapshot(), before);
        EXPECT_TRUE(home.exists("elsewhere/state.json"));
    }
}

TEST_F(UserStorageCleanup, TheRunningApplicationsWriterLockStopsTheRun) {
    CleanupHome home;
    home.populate();
    home.handOver();
    const int lockFd = ::open(home.at(kSupport + "/coordination/gui-writer.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    ASSERT_TRUE(quenlith::platform::fs::lock(lockFd, quenlith::platform::fs::LockKind::exclusive,
                                             quenlith::platform::fs::LockWait::nonBlocking));
    const auto before = home.snapshot();
    EXPECT_EQ(home.run(Scope::all), "writerActive");
    EXPECT_EQ(home.snapshot(), before);
    ::close(lockFd);
    // The same home goes through once the close has released the lock, so the lock was the only
    // obstacle.
    EXPECT_EQ(home.run(Scope::all), "ok");
}

TEST_F(UserStorageCleanup, OnlyTheUsersOwnWellFormedHomeIsAccepted) {
    CleanupHome home;
    home.populate();
    const std::string path = home.home().string();
    const auto parent = home.home().parent_path().string();
    const auto before = home.snapshot();
    const auto name = home.home().filename().string();
    // The first three spellings lead to the same folder on disk and are still refused, so a path
    // that merely resolves to the right home is not enough. The other two are another name in the
    // same parent and a relative path.
    for (const auto& wrong : {path + "/", parent + "//" + name, parent + "/./" + name, parent + "/other",
                              "relative/" + name}) {
        EXPECT_EQ(home.run(Scope::all, wrong), "wrongUser") << wrong;
    }
    EXPECT_EQ(home.snapshot(), before);

    // As root the cleanup refuses before it looks at anything.
    EXPECT_EQ(outcome(cleanup::run(Scope::all, home.home(), quenlith::platform::layout::Layout(
                                                                home.home().parent_path()))),
              "wrongUser");
}

// The folders above the product's own are the user's when only the user's private group may write
// them besides the user: umask 002 leaves ~/.local and ~/.local/share at 0775. A group that lists
// another member could change them, and nothing is removed. Real users: the private group is read
// from the password and group databases.
TEST_F(UserStorageCleanup, GroupWritableFoldersAboveTheProductCountOnlyForTheUsersPrivateGroup) {
    struct Case {
        const char* name;
        const char* home;
        bool withMember; // another user is listed in the user's group
        const char* expected;
    };
    const Case cases[] = {
        {"0775 folders of the user's private group", "home/private", false, "ok"},
        {"0775 folders of a group that lists another member", "home/shared", true, "unsafeArtifact"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The account's home is absolute, as the password database holds it, while CleanupHome
        // takes the same path without the slash to place it under the temporary root.
        TestUser user("/" + std::string(c.home));
        std::unique_ptr<TestUser> member;
        if (c.withMember) {
            member = std::make_unique<TestUser>("/home/member", std::vector<std::string>{user.name()});
        }
        CleanupHome home(c.home, user.uid(), user.gid());
        home.populate();
        home.handOver();
        for (const char* folder : {"", ".local", ".local/share"}) {
            ASSERT_EQ(::chmod(home.at(folder).c_str(), 0775), 0);
        }
        const auto before = home.snapshot();
        EXPECT_EQ(home.run(Scope::all), c.expected);
        if (std::string_view(c.expected) == "ok") {
            EXPECT_FALSE(home.exists(kSupport));
            EXPECT_FALSE(home.exists(kChromeManifest));
        } else {
            EXPECT_EQ(home.snapshot(), before);
        }
    }
}

TEST_F(UserStorageCleanup, AnAccessListEntryForAnotherUserIsRefused) {
    CleanupHome home;
    home.populate();
    home.handOver();
    auto fd = quenlith::platform::fs::openDirectory(home.at(kSupport + "/data").string());
    ASSERT_TRUE(fd);
    // A named entry that grants nothing leaves the mode bits as they were: only the list itself is wrong.
    if (!quenlith::platform::fs::grantUserAccess(fd->get(), 1, 0)) {
        GTEST_SKIP() << "this file system keeps no access-control lists";
    }
    const auto before = home.snapshot();
    EXPECT_EQ(home.run(Scope::all), "unsafeArtifact");
    EXPECT_EQ(home.snapshot(), before);
}

TEST_F(UserStorageCleanup, TheContainersSystemScaffoldingStaysWithItsMetadata) {
    // All four combinations of two facts. With the metadata file present, the container and its
    // Library folders stay and the product's sockets and marker go; without it the empty folders
    // go too. A stray file in Caches stops the run in both cases, so the container stays there
    // because nothing was removed.
    const struct {
        bool metadata;
        bool strayInCaches;
        const char* expected;
        bool containerStays;
    } cases[] = {
        {true, false, "ok", true},
        {false, false, "ok", false},
        {true, true, "unknownArtifact", true},
        {false, true, "unknownArtifact", true},
    };
    for (const auto& c : cases) {
        CleanupHome home;
        home.populate();
        home.directory(kGroupContainer + "/Library");
        home.directory(kGroupContainer + "/Library/Caches");
        if (c.metadata) {
            home.file(kGroupContainer + "/.com.apple.containermanagerd.metadata.plist", 0644);
        }
        if (c.strayInCaches) {
            home.file(kGroupContainer + "/Library/Caches/cached");
        }
        EXPECT_EQ(home.run(Scope::installation), c.expected) << c.metadata << c.strayInCaches;
        EXPECT_EQ(home.exists(kGroupContainer + "/Library/Caches"), c.containerStays);
        if (std::string(c.expected) == "ok") {
            EXPECT_FALSE(home.exists(kGroupContainer + "/browser-v1.sock"));
            EXPECT_FALSE(home.exists(kGroupContainer + "/browser-v1.available"));
            EXPECT_EQ(home.exists(kGroupContainer), c.containerStays);
        } else {
            EXPECT_TRUE(home.exists(kGroupContainer + "/browser-v1.sock"));
        }
    }
}

} // namespace

namespace {

// A folder on the way to the product's files that another user could change stops the removal before
// anything goes, and says which folder, whose it is, why it is unsafe and the command that mends it.
// The check a removal makes first meets the same refusal as the cleanup itself, and once the folder is
// mended both go through.
TEST_F(UserStorageCleanup, AFolderAnotherUserCouldChangeIsNamedWithItsRemedyAndNothingGoes) {
    struct Case {
        const char* name;
        enum { worldWritable, listedMember, primaryMember, foreignOwner } kind;
        const char* why;
        const char* remedy; // the command, with the folder's path after it
    };
    const Case cases[] = {
        {"writable by every user", Case::worldWritable, "can be changed by every user", "chmod 0755 "},
        {"its group lists another member", Case::listedMember, "through its group", "chmod 0755 "},
        {"another user's primary group is its group", Case::primaryMember, "through its group", "chmod 0755 "},
        {"another user owns it", Case::foreignOwner, "belongs to", "chown "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestUser user("/home/cleaned");
        std::unique_ptr<TestUser> other;
        if (c.kind == Case::listedMember) {
            other = std::make_unique<TestUser>("/home/member", std::vector<std::string>{user.name()});
        } else if (c.kind == Case::primaryMember) {
            // The third argument makes the user's group the other account's primary group. Such a
            // membership stands in the password entry and not in the group's member list, so
            // reading that list alone would miss it.
            other = std::make_unique<TestUser>("/home/member", std::vector<std::string>{}, user.name());
        } else if (c.kind == Case::foreignOwner) {
            other = std::make_unique<TestUser>("/home/owner");
        }
        CleanupHome home("home/cleaned", user.uid(), user.gid());
        home.populate();
        // Has to come before the folder is spoiled: afterwards it would give .local back to the
        // user and undo the foreignOwner case.
        home.handOver();
        const auto folder = home.at(".local").string();
        switch (c.kind) {
        case Case::worldWritable:
            ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
            break;
        case Case::listedMember:
        case Case::primaryMember:
            ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
            break;
        case Case::foreignOwner:
            ASSERT_EQ(::chown(folder.c_str(), other->uid(), other->gid()), 0);
            break;
        }
        const auto layout = home.root().layout();
        const auto before = home.snapshot();
        for (const bool removing : {false, true}) {
            // Calls asUser() directly and not home.run(), whose handOver() would return the folder
            // to the user first. The check comes before the cleanup on the same home, which works
            // because both refuse and leave it unchanged.
            const auto answer = asUser(
                [&] {
                    return explained(removing ? cleanup::run(Scope::all, home.home(), layout)
                                              : cleanup::check(home.home(), layout));
                },
                user.uid(), user.gid());
            EXPECT_TRUE(answer.starts_with("unsafeArtifact: the folder " + folder + " (owner ")) << answer;
            EXPECT_NE(answer.find(c.why), std::string::npos) << answer;
            // Expects the whole command between backquotes: chmod 0755 and the folder, or chown,
            // the cleaned user's name and the folder. With the quotes in the search text, an extra
            // word inside the command would fail the test.
            EXPECT_NE(answer.find("`" + std::string(c.remedy) + (c.kind == Case::foreignOwner ? user.name() + " " : "") +
                                  folder + "`"),
                      std::string::npos)
                << answer;
            if (other && c.kind != Case::foreignOwner) {
                EXPECT_NE(answer.find(other->name()), std::string::npos) << answer;
            }
            EXPECT_EQ(home.snapshot(), before);
        }
        // Mended as the words say, the check and then the cleanup go through.
        if (c.kind == Case::foreignOwner) {
            ASSERT_EQ(::chown(folder.c_str(), user.uid(), user.gid()), 0);
        } else {
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        }
        EXPECT_EQ(asUser([&] { return explained(cleanup::check(home.home(), layout)); }, user.uid(), user.gid()), "ok");
        EXPECT_EQ(home.snapshot(), before);
        EXPECT_EQ(home.run(Scope::all), "ok");
        EXPECT_FALSE(home.exists(kSupport));
    }
}

// The check leaves everything in place, the application's lock too (the application is asked to quit
// only later): what the cleanup would remove is all still there.
TEST_F(UserStorageCleanup, TheCheckRemovesNothingAndDoesNotWaitForTheApplication) {
    CleanupHome home;
    home.populate();
    home.handOver();
    const int lockFd = ::open(home.at(kSupport + "/coordination/gui-writer.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    ASSERT_TRUE(quenlith::platform::fs::lock(lockFd, quenlith::platform::fs::LockKind::exclusive,
                                             quenlith::platform::fs::LockWait::nonBlocking));
    const auto before = home.snapshot();
    const auto layout = home.root().layout();
    // With the lock held, a cleanup would answer "writerActive"; the check answers "ok" because an
    // application still running is no obstacle at this stage.
    EXPECT_EQ(asUser([&] { return explained(cleanup::check(home.home(), layout)); }), "ok");
    EXPECT_EQ(home.snapshot(), before);
    ::close(lockFd);
}

// A home below a folder the user may pass through but not list (root's 0711 /home) is walked without
// reading that folder.
TEST_F(UserStorageCleanup, AFolderAboveTheHomeThatMayOnlyBePassedThroughIsNoObstacle) {
    TestUser user("/home/passed/through");
    CleanupHome home("home/passed/through", user.uid(), user.gid());
    home.populate();
    home.handOver();
    // handOver() leaves the folders above the home with root, so for the user the last digit
    // counts: 1 allows passing through and not listing. A walk that opened these folders for
    // reading would fail here.
    ASSERT_EQ(::chmod(home.home().parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(home.home().parent_path().parent_path().c_str(), 0711), 0);
    EXPECT_EQ(home.run(Scope::all), "ok");
    EXPECT_FALSE(home.exists(kSupport));
}

} // namespace
