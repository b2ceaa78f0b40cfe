#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/at.hpp"
#include "policy_lifecycle/policy_administrators_group.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "support/user_mounts.hpp"
#include "transaction_fixture.hpp"

namespace quenlith::testing::lifecycle {
namespace {

using quenlith::lifecycle::PolicyDirectoryIdentity;
using quenlith::lifecycle::PolicyProductTree::digest;

std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void chown(const fs::path& path, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0); }

// The refusal names the folder, what was found there (its owner and mode, a link, nothing) and what
// mends it.
TEST(TransactionFiles, RootBoundaryNeedsAPrivateSupportDirectory) {
    const struct {
        const char* name;
        std::function<void(const TransactionFixture&)> spoil;
        std::string found; // what the refusal says was found, after the path
        std::string remedy;
    } cases[] = {
        {"mode 0750", [](const TransactionFixture& f) { ::chmod(f.paths.supportDirectory.c_str(), 0750); },
         "is owned by uid 0 and gid 0 with mode 0750", "Mend it with `chown 0:0 '{path}' && chmod 0700 '{path}'`"},
        {"group 20", [](const TransactionFixture& f) { chown(f.paths.supportDirectory, 0, 20); },
         "is owned by uid 0 and gid 20 with mode 0700", "Mend it with `chown 0:0 '{path}' && chmod 0700 '{path}'`"},
        {"a link to a directory",
         [](const TransactionFixture& f) {
             fs::rename(f.paths.supportDirectory, f.root.path() / "elsewhere");
             fs::create_directory_symlink(f.root.path() / "elsewhere", f.paths.supportDirectory);
         },
         "it is a symbolic link", "move it away, then run the installer again"},
        {"missing", [](const TransactionFixture& f) { fs::remove(f.paths.supportDirectory); },
         "it cannot be examined (No such file or directory)", "Run the installer again"},
    };
    {
        TransactionFixture f;
        EXPECT_EQ(codeOf(f.transaction()->files().requireRootBoundary()), "ok");
        auto other = f.configuration();
        other.expectedOwner = kNobody; // the process is not that owner
        EXPECT_EQ(codeOf(f.transaction(other)->files().requireRootBoundary()), "unsafeState");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransactionFixture f;
        c.spoil(f);
        const auto refused = f.transaction()->files().requireRootBoundary();
        ASSERT_EQ(codeOf(refused), "unsafeState");
        const auto path = f.paths.supportDirectory.string();
        auto remedy = c.remedy;
        for (std::size_t at; (at = remedy.find("{path}")) != std::string::npos;) {
            remedy.replace(at, 6, path);
        }
        const auto& said = refused.error().message;
        EXPECT_TRUE(said.starts_with("the support directory " + path + " is not a private directory: ")) << said;
        EXPECT_NE(said.find(c.found), std::string::npos) << said;
        EXPECT_NE(said.find("must be a folder of uid 0 and gid 0, mode 0700"), std::string::npos) << said;
        EXPECT_NE(said.find(remedy), std::string::npos) << said;
    }
}

TEST(TransactionFiles, HashIfSafeTakesOnlyFixedFilesOfTheirMode) {
    TransactionFixture f;
    const auto t = f.transaction();
    const auto file = f.paths.supportDirectory / "Policy.json";
    EXPECT_EQ(*t->files().hashIfSafe(file, 0600), std::optional<std::string>()); // missing: absent

    const std::vector<std::pair<const char*, std::function<void()>>> unsafe = {
        {"empty", [&] { writeFile(file, "", 0600); }},
        {"0644 checked as 0600", [&] { writeFile(file, "{}", 0644); }},
        {"another owner", [&] { writeFile(file, "{}", 0600), chown(file, kNobody, 0); }},
        {"another group", [&] { writeFile(file, "{}", 0600), chown(file, 0, kNogroup); }},
        {"two links", [&] { writeFile(file, "{}", 0600), fs::create_hard_link(file, f.root.path() / "second"); }},
        {"a link", [&] { writeFile(f.root.path() / "target", "{}", 0600), fs::create_symlink(f.root.path() / "target", file); }},
        {"a directory", [&] { makeDirectory(file, 0600); }},
    };
    for (const auto& [name, make] : unsafe) {
        SCOPED_TRACE(name);
        fs::remove_all(file);
        fs::remove_all(f.root.path() / "second");
        make();
        EXPECT_EQ(codeOf(t->files().hashIfSafe(file, 0600)), "unsafeState");
    }
    fs::remove_all(file);
    writeFile(file, "{}", 0600);
    EXPECT_EQ(*t->files().hashIfSafe(file, 0600), std::optional<std::string>(digest("{}")));
}

TEST(TransactionFiles, DigestRefusesAFileThatGrewOrChangedSinceItWasOpened) {
    TempRoot root;
    const auto file = root.path() / "daemon";
    writeFile(file, std::string(200000, 'x'));
    auto fd = platform::fs::openAt(AT_FDCWD, file.string(), O_RDONLY);
    ASSERT_TRUE(fd);
    struct stat opened {};
    ASSERT_EQ(::fstat(fd->get(), &opened), 0);
    appendTo(file, "y");
    EXPECT_EQ(codeOf(PolicyTransactionFiles::sha256(fd->get(), opened, PolicyTransactionFiles::maximumFileBytes)),
              "unsafeState");
    EXPECT_EQ(codeOf(PolicyTransactionFiles::sha256(root.path() / "missing")), "unsafeState");
    writeFile(root.path() / "empty", "");
    EXPECT_EQ(codeOf(PolicyTransactionFiles::sha256(root.path() / "empty")), "unsafeState");
}

TEST(TransactionFiles, RemoveKnownFileRemovesOnlyTheFileItExpects) {
    TransactionFixture f;
    const auto t = f.transaction();
    const auto file = f.paths.supportDirectory / "Policy.json";
    EXPECT_EQ(codeOf(t->files().removeKnownFile(file, 0600)), "ok"); // nothing there

    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"a link", [&] { fs::create_symlink("elsewhere", file); }},
        {"two links", [&] { writeFile(file, "{}", 0600), fs::create_hard_link(file, f.root.path() / "second"); }},
        {"0644 where 0600 is expected", [&] { writeFile(file, "{}", 0644); }},
        {"another owner", [&] { writeFile(file, "{}", 0600), chown(file, kNobody, 0); }},
    };
    for (const auto& [name, make] : refused) {
        SCOPED_TRACE(name);
        fs::remove_all(f.root.path() / "second");
        make();
        EXPECT_EQ(codeOf(t->files().removeKnownFile(file, 0600)), "unsafeState");
        EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
        fs::remove(file);
    }
    writeFile(file, "{}", 0600);
    EXPECT_EQ(codeOf(t->files().removeKnownFile(file, 0600)), "ok");
    EXPECT_FALSE(fs::exists(file));
}

TEST(TransactionFiles, ReplaceFixedInstallsAVerifiedCopyOrLeavesTheDestination) {
    TransactionFixture f;
    const auto t = f.transaction();
    const auto source = f.root.path() / "resources/com.quenlith.policyd";
    const auto destination = f.root.path() / "usr/libexec/com.quenlith.policyd";
    writeFile(source, "candidate daemon", 0644);
    writeFile(destination, "prior daemon", 0755);
    const std::string expected = digest("candidate daemon");

    const std::vector<std::pair<const char*, std::function<std::string()>>> refused = {
        {"another digest", [&] { return digest("something else"); }},
        {"source with two links", [&] { fs::create_hard_link(source, f.root.path() / "second"); return expected; }},
        {"source of another owner", [&] { chown(source, kNobody, 0); return expected; }},
        {"source missing", [&] { fs::rename(source, f.root.path() / "moved"); return expected; }},
    };
    for (const auto& [name, spoil] : refused) {
        SCOPED_TRACE(name);
        const std::string sha = spoil();
        EXPECT_EQ(codeOf(t->files().replaceFixed(source, destination, 0755, sha)), "unsafeState");
        EXPECT_EQ(readText(destination), "prior daemon");
        EXPECT_EQ(namesIn(destination.parent_path()), std::set<std::string>{"com.quenlith.policyd"});
        fs::remove(f.root.path() / "second");
        if (fs::exists(f.root.path() / "moved")) {
            fs::rename(f.root.path() / "moved", source);
        }
        chown(source, 0, 0);
    }

    ASSERT_EQ(codeOf(t->files().replaceFixed(source, destination, 0755, expected)), "ok");
    EXPECT_EQ(readText(destination), "candidate daemon");
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(namesIn(destination.parent_path()), std::set<std::string>{"com.quenlith.policyd"});
}

TEST(TransactionFiles, ReplaceFixedRefusesASourceThatGrowsWhileCopied) {
    TransactionFixture f;
    const auto t = f.transaction();
    const auto source = f.root.path() / "resources/big";
    const auto destination = f.root.path() / "usr/libexec/com.quenlith.policyd";
    writeFile(source, std::string(32u << 20, 'a'));
    writeFile(destination, "prior daemon", 0755);
    const std::string expected = digest(readText(source));

    // From the copy's first read on, the source keeps growing.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, source.c_str(), IN_ACCESS | IN_MODIFY), 0);
    std::atomic<bool> done = false;
    std::thread appender([&] {
        alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
        (void)!::read(watch, event, sizeof(event));
        const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
        while (!done) {
            (void)!::write(fd, "b", 1);
        }
        ::close(fd);
    });
    const auto result = t->files().replaceFixed(source, destination, 0755, expected);
    done = true;
    appendTo(source, "c"); // wakes the appender should the copy never have read
    appender.join();
    ::close(watch);
    EXPECT_EQ(codeOf(result), "unsafeState");
    EXPECT_EQ(readText(destination), "prior daemon");
    EXPECT_EQ(namesIn(destination.parent_path()), std::set<std::string>{"com.quenlith.policyd"});
}

// The transaction directory with every saved file, in its mode.
void fillTransactionDirectory(const TransactionFixture& f) {
    f.makeTransactionDirectory();
    writeFile(f.paths.priorDaemon, "daemon", 0700);
    writeFile(f.paths.priorPlist, "plist", 0600);
    writeFile(f.paths.priorPolicy, "policy", 0600);
    writeFile(f.paths.priorPolicyMirror, "mirror", 0600);
    writeFile(f.paths.journalURL, "journal", 0600);
}

TEST(TransactionFiles, RemoveTransactionDirectoryRemovesOnlyItsKnownFiles) {
    {
        TransactionFixture f;
        fillTransactionDirectory(f);
        EXPECT_EQ(codeOf(f.transaction()->files().removeTransactionDirectory()), "ok");
        EXPECT_FALSE(fs::exists(f.paths.transactionDirectory));
    }
    {
        SCOPED_TRACE("an extra file: nothing is removed");
        TransactionFixture f;
        fillTransactionDirectory(f);
        writeFile(f.paths.transactionDirectory / "lease.saved.json", "lease", 0600);
        EXPECT_EQ(codeOf(f.transaction()->files().removeTransactionDirectory()), "unsafeState");
        EXPECT_EQ(namesIn(f.paths.transactionDirectory).size(), 6u);
    }
    {
        SCOPED_TRACE("a saved file with two links stops the removal after the names before it");
        TransactionFixture f;
        fillTransactionDirectory(f);
        fs::create_hard_link(f.paths.priorDaemon, f.root.path() / "second");
        EXPECT_EQ(codeOf(f.transaction()->files().removeTransactionDirectory()), "unsafeState");
        // Byte order: "Policy.mirror.saved.json", "Policy.saved.json", "launchd.plist.previous" went first.
        EXPECT_EQ(namesIn(f.paths.transactionDirectory), (std::set<std::string>{"policyd.previous", "transaction.json"}));
    }
    {
        SCOPED_TRACE("a saved daemon in the mode of the others");
        TransactionFixture f;
        fillTransactionDirectory(f);
        ::chmod(f.paths.priorDaemon.c_str(), 0600);
        EXPECT_EQ(codeOf(f.transaction()->files().removeTransactionDirectory()), "unsafeState");
        EXPECT_TRUE(fs::exists(f.paths.priorDaemon));
    }
}

// A write killed before its rename leaves its temporary behind: the transaction directory's removal
// and the reconciliation of an unpublished preparation take such temporaries away, and nothing else.
TEST(TransactionFiles, TemporariesOfAKilledWriteGoWithTheTransactionDirectory) {
    const std::string journalTemporary = ".transaction-0b7c8f9e-3d1a-4c2b-9e8f-1a2b3c4d5e6f.tmp";
    const std::string copyTemporary = ".quenlith-1b7c8f9e-3d1a-4c2b-9e8f-1a2b3c4d5e6f.tmp";
    {
        TransactionFixture f;
        fillTransactionDirectory(f);
        writeFile(f.paths.transactionDirectory / journalTemporary, "{\"half", 0600);
        writeFile(f.paths.transactionDirectory / copyTemporary, "daem", 0700);
        // Beside the files a transaction replaces, and in the support directory (a restored slot).
        writeFile(f.paths.installedDaemon.parent_path() / copyTemporary, "daem", 0755);
        writeFile(f.paths.installedPlist.parent_path() / copyTemporary, "pli", 0644);
        writeFile(f.paths.supportDirectory / copyTemporary, "{\"rec", 0600);
        EXPECT_EQ(codeOf(f.transaction()->files().removeTransactionDirectory()), "ok");
        EXPECT_FALSE(fs::exists(f.paths.transactionDirectory));
        EXPECT_TRUE(namesIn(f.paths.installedDaemon.parent_path()).empty());
        EXPECT_TRUE(namesIn(f.paths.installedPlist.parent_path()).empty());
        EXPECT_TRUE(namesIn(f.paths.supportDirectory).empty());
    }
    {
        SCOPED_TRACE("the first journal write was killed: the preparation was never published");
        TransactionFixture f;
        f.makeTransactionDirectory();
        writeFile(f.paths.transactionDirectory / journalTemporary, "{\"half", 0600);
        // Its product staging directory was made before the journal named it; another holds something.
        const auto parent = f.paths.installedApplication.parent_path();
        makeDirectory(parent, 0755);
        makeDirectory(parent / ".Quenlith-install-0b7c8f9e-3d1a-4c2b-9e8f-1a2b3c4d5e6f", 0700);
        writeFile(parent / ".Quenlith-install-1b7c8f9e-3d1a-4c2b-9e8f-1a2b3c4d5e6f/bridge.json", "{}", 0600);
        auto t = f.transaction();
        const auto pending =
            t->reconciliation().reconcileExisting(quenlith::lifecycle::PolicyLifecycleOperation::update, {});
        ASSERT_EQ(codeOf(pending), "ok");
        EXPECT_FALSE(*pending);
        EXPECT_TRUE(t->reconciliation().outcome.recoveredUnpublishedPreparation);
        EXPECT_FALSE(fs::exists(f.paths.transactionDirectory));
        EXPECT_EQ(namesIn(parent), (std::set<std::string>{".Quenlith-install-1b7c8f9e-3d1a-4c2b-9e8f-1a2b3c4d5e6f"}));
    }
    {
        SCOPED_TRACE("a copy killed before its rename: the next copy into that folder removes its temporary");
        TransactionFixture f;
        const auto source = f.root.path() / "resources/com.quenlith.policyd";
        const auto folder = f.root.path() / "usr/libexec";
        writeFile(source, "candidate daemon", 0644);
        writeFile(folder / copyTemporary, "candidate da", 0755);
        EXPECT_EQ(codeOf(f.transaction()->files().replaceFixed(source, folder / "com.quenlith.policyd", 0755,
                                                       digest("candidate daemon"))),
                  "ok");
        EXPECT_EQ(namesIn(folder), (std::set<std::string>{"com.quenlith.policyd"}));
    }
    struct Case {
        const char* name;
        std::function<void(const fs::path& directory)> make;
    };
    const std::vector<Case> refused = {
        {"no UUID in the name", [](const fs::path& d) { writeFile(d / ".transaction-half.tmp", "x", 0600); }},
        {"writable by others", [&](const fs::path& d) { writeFile(d / journalTemporary, "x", 0666); }},
        {"a directory", [&](const fs::path& d) { makeDirectory(d / copyTemporary, 0700); }},
        {"a second link", [&](const fs::path& d) {
             writeFile(d / copyTemporary, "x", 0600);
             fs::create_hard_link(d / copyTemporary, d.parent_path() / "second");
         }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        TransactionFixture f;
        fillTransactionDirectory(f);
        c.make(f.paths.transactionDirectory);
        EXPECT_EQ(codeOf(f.transaction()->files().removeTransactionDirectory()), "unsafeState");
        EXPECT_TRUE(fs::exists(f.paths.journalURL));
    }
}

TEST(TransactionFiles, MoveFixedMovesOnceAndAcceptsAMoveAnEarlierRunMade) {
    TransactionFixture f;
    f.makeTransactionDirectory();
    const auto t = f.transaction();
    const auto slot = f.paths.supportDirectory / "Policy.json";
    const std::string sha = digest("record");
    writeFile(slot, "record", 0600);

    EXPECT_EQ(codeOf(t->files().moveFixed(slot, f.paths.priorPolicy, 0600, digest("other"))), "unsafeState");
    ASSERT_EQ(codeOf(t->files().moveFixed(slot, f.paths.priorPolicy, 0600, sha)), "ok");
    EXPECT_FALSE(fs::exists(slot));
    EXPECT_EQ(readText(f.paths.priorPolicy), "record");

    // A crash between the rename and the second sync: the next run finds the move done.
    EXPECT_EQ(codeOf(t->files().moveFixed(slot, f.paths.priorPolicy, 0600, sha)), "ok");
    EXPECT_EQ(readText(f.paths.priorPolicy), "record");

    writeFile(slot, "record", 0600);
    EXPECT_EQ(codeOf(t->files().moveFixed(slot, f.paths.priorPolicy, 0600, sha)), "unsafeState"); // both present
    fs::remove(slot);
    fs::remove(f.paths.priorPolicy);
    EXPECT_EQ(codeOf(t->files().moveFixed(slot, f.paths.priorPolicy, 0600, sha)), "unsafeState"); // both absent
}

TEST(TransactionFiles, ApplicationParentMayBelongToTheAdministrators) {
    const auto administrators = quenlith::lifecycle::administratorsGroup();
    if (!administrators) {
        GTEST_SKIP() << "this system has no \"sudo\" group";
    }
    struct Case {
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 0755, "ok"},
        {0, 0, 0775, "unsafeState"},
        {0, *administrators, 0775, "ok"},
        {0, *administrators, 0755, "ok"},
        {0, *administrators, 0777, "unsafeState"},
        {0, *administrators, 01775, "unsafeState"},
        {0, kNogroup, 0755, "unsafeState"},
        {kNobody, 0, 0755, "unsafeState"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.owner << ":" << c.group << " " << std::oct << c.mode);
        TempRoot root;
        const auto opt = root.path() / "opt";
        makeDirectory(opt);
        chown(opt, c.owner, c.group);
        ::chmod(opt.c_str(), c.mode);
        EXPECT_EQ(codeOf(PolicyTransactionFiles::verifyApplicationParent(opt, 0, 0)), c.expected);
    }
}

TEST(TransactionFiles, EnsureParentCreatesOrAcceptsOnlyAPlainDirectory) {
    TransactionFixture f;
    const auto t = f.transaction();
    const auto folder = f.root.path() / "usr/libexec";
    makeDirectory(folder.parent_path());
    const mode_t previous = ::umask(077);
    const auto created = t->files().ensureParent(folder, 0755);
    ::umask(previous);
    ASSERT_EQ(codeOf(created), "ok");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(codeOf(t->files().ensureParent(folder, 0755)), "ok");

    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(codeOf(t->files().ensureParent(folder, 0755)), "unsafeState");
    fs::remove(folder);
    fs::create_directory_symlink(f.root.path(), folder);
    EXPECT_EQ(codeOf(t->files().ensureParent(folder, 0755)), "unsafeState");
    EXPECT_EQ(codeOf(t->files().ensureParent(f.root.path() / "no/such/parent", 0755)), "unsafeState");
}

// The runtime's folder holds the runtime and, during a transaction, that transaction's own stage of it,
// a private folder; nothing else, and no other transaction's stage.
TEST(TransactionFiles, RuntimeParentHoldsNothingButTheRuntimeAndItsStage) {
    TransactionFixture f;
    const auto t = f.transaction();
    const auto parent = f.paths.installedRuntime.parent_path();
    const auto staging = parent / ".Quenlith-install-x";
    makeDirectory(parent);
    EXPECT_EQ(codeOf(t->files().verifyRuntimeParent(staging)), "ok"); // empty
    makeDirectory(f.paths.installedRuntime);
    EXPECT_EQ(codeOf(t->files().verifyRuntimeParent(staging)), "ok");
    makeDirectory(staging, 0700);
    EXPECT_EQ(codeOf(t->files().verifyRuntimeParent(staging)), "ok");
    EXPECT_EQ(codeOf(t->files().verifyRuntimeParent(parent / ".Quenlith-install-y")), "unsafeState");
    ::chmod(staging.c_str(), 0755);
    EXPECT_EQ(codeOf(t->files().verifyRuntimeParent(staging)), "unsafeState"); // not private
    fs::remove(staging);
    makeDirectory(parent / "Other.app");
    EXPECT_EQ(codeOf(t->files().verifyRuntimeParent(staging)), "unsafeState");
    fs::remove(parent / "Other.app");
    ::chmod(parent.c_str(), 02755);
    EXPECT_EQ(codeOf(t->files().verifyRuntimeParent(staging)), "unsafeState");
}

// A stage that is a file system of its own would turn the runtime's renames into failures half-way:
// refused, naming the stage.
TEST(TransactionFiles, RuntimeStageOnAnotherFileSystemIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    quenlith::testing::PrivateMounts mounts;
    if (mounts.unavailable()) {
        GTEST_SKIP() << "no mount namespace of the test's own: " << *mounts.unavailable();
    }
    TransactionFixture f;
    const auto t = f.transaction();
    const auto parent = f.paths.installedRuntime.parent_path();
    const auto staging = parent / ".Quenlith-install-x";
    makeDirectory(parent);
    makeDirectory(staging, 0700);
    EXPECT_EQ(codeOf(t->files().verifyRuntimeParent(staging)), "ok");
    ASSERT_EQ(mounts.mountTmpfs(staging, 0, "mode=0700"), std::nullopt);
    const auto refused = t->files().verifyRuntimeParent(staging);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(staging.string() + " lies on another file system"), std::string::npos)
        << refused.error().message;
    ::umount2(staging.c_str(), MNT_DETACH);
}

TEST(TransactionFiles, PrivateDirectoriesAreRemovedOnlyEmptyAndUnchanged) {
    TransactionFixture f;
    const auto t = f.transaction();
    const auto staging = f.root.path() / "opt/.Quenlith-install-x";
    makeDirectory(staging, 0700);
    const auto identity = t->files().privateDirectoryIdentity(staging);
    ASSERT_TRUE(identity);

    writeFile(staging / "bridge.json", "{}", 0600);
    EXPECT_EQ(codeOf(t->files().removeEmptyPrivateDirectory(staging, *identity)), "unsafeState");
    fs::remove(staging / "bridge.json");
    EXPECT_EQ(codeOf(t->files().removeEmptyPrivateDirectory(
                  staging, PolicyDirectoryIdentity{identity->device, identity->inode + 1})),
              "unsafeState");
    ::chmod(staging.c_str(), 02700);
    EXPECT_EQ(codeOf(t->files().privateDirectoryIdentity(staging)), "unsafeState");
    EXPECT_EQ(codeOf(t->files().removeEmptyPrivateDirectory(staging, *identity)), "unsafeState");
    ::chmod(staging.c_str(), 0700);
    EXPECT_EQ(codeOf(t->files().removeEmptyPrivateDirectory(staging, *identity)), "ok");
    EXPECT_FALSE(fs::exists(staging));

    // The transaction directory's identity ignores the set-id bits the private one compares.
    f.makeTransactionDirectory();
    ::chmod(f.paths.transactionDirectory.c_str(), 02700);
    EXPECT_EQ(codeOf(t->files().transactionDirectoryIdentity()), "ok");
    EXPECT_EQ(codeOf(t->files().privateDirectoryIdentity(f.paths.transactionDirectory)), "unsafeState");
}

policy::PolicyMaintenanceLease lease(policy::PolicyMaintenancePhase phase, bool bound) {
    policy::PolicyMaintenanceLease l;
    l.transactionID = "00000000-0000-4000-8000-000000000800";
    l.creatorConnectionID = "00000000-0000-4000-8000-000000000700";
    l.kind = policy::PolicyMaintenanceKind::serviceRemove;
    l.phase = phase;
    l.controllerUID = 501;
    l.controllerBuild = 240;
    l.controllerCDHash = std::string(64, 'c');
    l.packageIdentifier = "com.quenlith.pkg.policy-removal";
    l.lifecycleDeclarationSHA256 = std::string(64, 'd');
    l.lifecycleClientCDHash = std::string(64, 'e');
    l.artifactProvenance = "https://updates.example/service.pkg";
    l.flatPackageSHA256 = std::string(64, 'f');
    l.idleStoreGeneration = 3;
    l.bootSessionID = "00000000-0000-4000-8000-000000000001";
    l.deadlineContinuousNS = 1000000000;
    if (bound) {
        l.transactionDirectoryDevice = 1;
        l.transactionDirectoryInode = 2;
    }
    return l;
}

TEST(TransactionFiles, UnpublishedPreparationHasNoJournalAndNoBoundLease) {
    TransactionFixture f;
    const auto t = f.transaction();
    EXPECT_EQ(codeOf(t->files().requireUnpublishedPreparation()), "ok");

    policyd::PolicyStore store(f.paths.supportDirectory, 0, 0);
    ASSERT_TRUE(store.writeMaintenanceLease(lease(policy::PolicyMaintenancePhase::claimed, false)));
    EXPECT_EQ(codeOf(t->files().requireUnpublishedPreparation()), "ok");
    ASSERT_TRUE(store.writeMaintenanceLease(lease(policy::PolicyMaintenancePhase::packageOwned, true)));
    EXPECT_EQ(codeOf(t->files().requireUnpublishedPreparation()), "unsafeState");
    ASSERT_TRUE(store.removeMaintenanceLease());

    f.makeTransactionDirectory();
    writeFile(f.paths.journalURL, "{}", 0600);
    EXPECT_EQ(codeOf(t->files().requireUnpublishedPreparation()), "unsafeState");
}

} // namespace
} // namespace quenlith::testing::lifecycle
