/*
 * Runs the maintenance lease operations of the policy store, and its lookup of the service
 * transaction folder, against real folders on disk. A test plants files in a StoreFolder, either
 * directly or through a store, then checks what a store returns, the error text and the names left
 * behind. Stores made anew from the same folder show that the answer comes from disk, not from the
 * object that wrote it. An injector callback, run by the store at its steps, makes a chosen step
 * fail or watches the folder lock. Together the tests pin which entries are refused, what a failed
 * write leaves, and that lease and record follow the same folder rules.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "fixtures.hpp"
#include "policy_shared/protocol/policy_maintenance_validation.hpp"
#include "store_fixture.hpp"

using namespace quenlith;
using namespace quenlith::policy;
using namespace quenlith::policyd;
using namespace quenlith::policyd::testing;

namespace {

// The same name is spelled out inside kUnsafeLease, so the two strings have to change together.
const std::string kLease = ".maintenance-lease.json";
const std::string kUnsafeLease = "unsafe policy state file: .maintenance-lease.json";

// Builds the same lease on each call, so a loaded lease can be compared with a fresh one. Only the
// idle generation varies, which lets a test tell an old lease (3) from its replacement (4) by
// value.
PolicyMaintenanceLease dataRemovalLease(std::int64_t idleGeneration = 3) {
    PolicyMaintenanceLease l;
    l.kind = PolicyMaintenanceKind::dataRemove;
    l.transactionID = uuid(500);
    l.creatorConnectionID = uuid(501);
    l.controllerUID = kController;
    l.controllerBuild = 31;
    l.controllerCDHash = sha('c');
    l.packageIdentifier = "com.quenlith.app.data";
    l.lifecycleDeclarationSHA256 = sha('d');
    l.lifecycleClientCDHash = sha('e');
    l.artifactProvenance = "settings_data_removal_v1";
    l.flatPackageSHA256 = sha('f');
    l.idleStoreGeneration = idleGeneration;
    l.bootSessionID = kBootA;
    l.deadlineContinuousNS = 900'000'000'000;
    l.dataRemovalOwnerPID = 4242;
    l.dataRemovalOwnerStartIdentity = 1'700'000'000'123'456;
    return l;
}

// Dereferences the result unchecked, so it may be called only with a lease that passes validation.
std::string leaseBytes(const PolicyMaintenanceLease& lease) {
    return *PolicyMaintenanceValidation::canonicalData(lease);
}

// Returns a copy, because callers pass the error of a temporary result that is gone at the end of
// the expression.
std::string messageOf(const PolicyMaintenancePersistenceError& error) {
    return error.message;
}

// A nonzero return is the errno the step fails with; zero lets it go on. The second argument is
// ignored, so the chosen step fails wherever it occurs.
PolicyStoreFailureInjector failAt(PolicyStoreStep step) {
    return [step](PolicyStoreStep s, std::string_view) { return s == step ? EIO : 0; };
}

} // namespace

TEST(PolicyStoreLease, WriteLoadRemove) {
    StoreFolder folder;
    auto store = folder.store();
    // Settles that the lease is valid before leaseBytes dereferences its canonical form below.
    ASSERT_TRUE(PolicyMaintenanceValidation::canonicalData(dataRemovalLease()).has_value());

    // An absent lease is a success that holds nothing, not an error.
    EXPECT_EQ(store->loadMaintenanceLease().value(), std::nullopt);
    EXPECT_TRUE(store->removeMaintenanceLease().has_value()); // nothing to remove
    EXPECT_TRUE(folder.names().empty());

    ASSERT_TRUE(store->writeMaintenanceLease(dataRemovalLease()).has_value());
    // Comparing the full list of names also shows that no temporary or lock file stays behind.
    EXPECT_EQ(folder.names(), std::vector<std::string>{kLease});
    EXPECT_EQ(folder.read(kLease), leaseBytes(dataRemovalLease()));
    struct stat st {};
    ASSERT_EQ(::stat((folder.path() / kLease).c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(store->loadMaintenanceLease().value(), dataRemovalLease());

    // Replaced as a whole.
    ASSERT_TRUE(store->writeMaintenanceLease(dataRemovalLease(4)).has_value());
    // Read through a new store, so generation 4 has to come from the file.
    EXPECT_EQ(folder.store()->loadMaintenanceLease().value(), dataRemovalLease(4));

    ASSERT_TRUE(store->removeMaintenanceLease().has_value());
    EXPECT_TRUE(folder.names().empty());
    EXPECT_EQ(store->loadMaintenanceLease().value(), std::nullopt);
}

TEST(PolicyStoreLease, UnsafeLeaseFilesAreNeitherReadNorRemoved) {
    const struct {
        const char* name;
        // A plain function pointer, so the row lambdas cannot capture; they get all they need from
        // the folder argument.
        void (*place)(const StoreFolder&);
    } rows[] = {
        {"symbolic link to a valid lease", [](const StoreFolder& f) {
             // The target sits beside the store folder, with valid bytes and mode 0600, so the
             // link itself is the sole reason for refusal.
             const auto target = f.path().parent_path() / "lease-target.json";
             // The unnamed stream closes at the end of this statement, so the bytes are on file
             // before the mode is set and the link is made.
             std::ofstream(target) << leaseBytes(dataRemovalLease());
             ::chmod(target.c_str(), 0600);
             std::filesystem::create_symlink(target, f.path() / kLease);
         }},
        {"mode 0644", [](const StoreFolder& f) { f.write(kLease, leaseBytes(dataRemovalLease()), 0644); }},
        {"two links", [](const StoreFolder& f) {
             // Content and mode are acceptable here; what makes the file unsafe is its link count
             // of 2.
             f.write(kLease, leaseBytes(dataRemovalLease()));
             std::filesystem::create_hard_link(f.path() / kLease, f.path().parent_path() / "second-link");
         }},
        {"empty", [](const StoreFolder& f) { f.write(kLease, ""); }},
        {"16 385 bytes", [](const StoreFolder& f) { f.write(kLease, std::string(16'385, ' ')); }},
        {"a folder", [](const StoreFolder& f) { std::filesystem::create_directory(f.path() / kLease); }},
        {"another owner", [](const StoreFolder& f) {
             f.write(kLease, leaseBytes(dataRemovalLease()));
             ASSERT_EQ(::chown((f.path() / kLease).c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Giving a file away needs root, so this row is passed over otherwise. The std::string
        // makes the comparison one of characters, not of pointers.
        if (std::string(row.name) == "another owner" && ::geteuid() != 0) {
            continue;
        }
        // A new folder per row, since the refused file stays in place and would spoil the next
        // one.
        StoreFolder folder;
        row.place(folder);
        auto store = folder.store();
        EXPECT_EQ(messageOf(store->loadMaintenanceLease().error()), kUnsafeLease);
        EXPECT_EQ(messageOf(store->removeMaintenanceLease().error()), kUnsafeLease);
        EXPECT_TRUE(folder.exists(kLease)); // left in place
    }
}

TEST(PolicyStoreLease, ASafeFileThatIsNotALeaseIsAnErrorButRemovable) {
    StoreFolder folder;
    // 16 384 bytes is within the limit: read, then refused by the lease rules, never "no lease".
    folder.write(kLease, std::string(16'384, ' '));
    auto store = folder.store();
    const auto loaded = store->loadMaintenanceLease();
    ASSERT_FALSE(loaded.has_value());
    // Pins only that the file passed the safety checks and failed later; the exact text of the
    // refusal is left open.
    EXPECT_NE(loaded.error().message, kUnsafeLease);
    // Valid JSON of a lease written another way is refused as non-canonical.
    folder.write(kLease, leaseBytes(dataRemovalLease()) + "\n");
    // One extra newline is enough: the lease would parse to the same values, yet its bytes differ
    // from the canonical form.
    EXPECT_EQ(messageOf(store->loadMaintenanceLease().error()), "invalid policy field: maintenance_lease_noncanonical");
    // Removal looks at the safety of the file, not at its content, so a lease that cannot be
    // loaded can still be cleared away.
    EXPECT_TRUE(store->removeMaintenanceLease().has_value());
    EXPECT_FALSE(folder.exists(kLease));
}

TEST(PolicyStoreLease, FailedWritesLeaveThePreviousLeaseAndNoTemporary) {
    const struct {
        PolicyStoreStep step;
        const char* message;
        // True only for directorySync: the rename has already happened by then, so the call
        // reports failure although the new lease is visible. Callers must not read an error as
        // proof that the old lease still stands.
        bool newLeaseInPlace;
    } rows[] = {
        {PolicyStoreStep::openTemporary, "policy store I/O failed: open_temp", false},
        {PolicyStoreStep::write, "policy store I/O failed: write", false},
        {PolicyStoreStep::metadata, "policy store I/O failed: write_secure_file", false},
        {PolicyStoreStep::fileSync, "policy store I/O failed: write_secure_file", false},
        {PolicyStoreStep::rename, "policy store I/O failed: write_secure_file", false},
        {PolicyStoreStep::directorySync, "policy store I/O failed: directory_fsync", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        StoreFolder folder;
        ASSERT_TRUE(folder.store()->writeMaintenanceLease(dataRemovalLease(3)).has_value());
        // Generation 3 is on disk and 4 is being written, so the generation found afterwards tells
        // which file survived.
        const auto failed = folder.store(failAt(row.step))->writeMaintenanceLease(dataRemovalLease(4));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message, row.message);
        EXPECT_EQ(folder.names(), std::vector<std::string>{kLease}); // the writer removed its temporary
        // Loaded without an injector. A failure at rename leaves 3, one at directorySync leaves 4.
        EXPECT_EQ(folder.store()->loadMaintenanceLease().value(), dataRemovalLease(row.newLeaseInPlace ? 4 : 3));
    }

    // An invalid lease is refused before the folder is touched.
    StoreFolder folder;
    auto invalid = dataRemovalLease();
    invalid.transactionID = "not a uuid";
    const auto refused = folder.store()->writeMaintenanceLease(invalid);
    ASSERT_FALSE(refused.has_value());
    // Matches a prefix only, so the field named after it may change without breaking the test.
    EXPECT_TRUE(refused.error().message.starts_with("invalid policy field: maintenance"));
    EXPECT_TRUE(folder.names().empty());

    // A failed removal reports one code.
    ASSERT_TRUE(folder.store()->writeMaintenanceLease(dataRemovalLease()).has_value());
    // The lease has to exist first, since removing an absent one succeeds. Here the injected error
    // must leave the file where it was.
    EXPECT_EQ(messageOf(folder.store(failAt(PolicyStoreStep::removeLease))->removeMaintenanceLease().error()),
              "policy store I/O failed: remove_maintenance_lease");
    EXPECT_TRUE(folder.exists(kLease));
}

TEST(PolicyStoreLease, LeaseAndRecordShareTheFolderRules) {
    StoreFolder folder;
    // A lease temporary left by a crash is swept by the next record load.
    folder.write(".policy-0f2d8c4e-6a1b-4c3d-9e8f-7a6b5c4d3e2f.tmp", leaseBytes(dataRemovalLease()));
    ASSERT_TRUE(folder.store()->load().has_value());
    EXPECT_TRUE(folder.temporaries().empty());

    // The lease writer holds the folder lock at every step, as the record writer does.
    const int probe = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // flock belongs to the open file description, so this separate descriptor conflicts with the
    // store's lock even within one process.
    ASSERT_GE(probe, 0);
    int steps = 0;
    int locked = 0;
    auto store = folder.store([&](PolicyStoreStep, std::string_view) {
        ++steps;
        // LOCK_NB is essential: the store is waiting for this callback to return, so a blocking
        // request would hang. If the lock is obtained, the step ran unlocked; it is released at
        // once and not counted.
        if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
            ::flock(probe, LOCK_UN);
        } else if (errno == EWOULDBLOCK) {
            ++locked;
        }
        return 0;
    });
    ASSERT_TRUE(store->writeMaintenanceLease(dataRemovalLease()).has_value());
    ASSERT_TRUE(store->removeMaintenanceLease().has_value());
    // Keeps the equality below from passing on zero steps. The write goes through the six steps of
    // the failure table and the removal adds removeLease, which makes seven; further steps are
    // allowed.
    EXPECT_GE(steps, 7);
    EXPECT_EQ(locked, steps);
    ::close(probe);

    // An unsafe folder refuses the lease operations too.
    ::chmod(folder.path().c_str(), 0755);
    // The error names the directory, not a file: the folder's mode is refused whatever it
    // contains.
    EXPECT_EQ(messageOf(folder.store()->loadMaintenanceLease().error()), "unsafe policy state directory");
    EXPECT_EQ(messageOf(folder.store()->serviceTransactionDirectoryIdentity().error()),
              "unsafe policy state directory");
}

TEST(PolicyStoreLease, ServiceTransactionDirectoryIdentity) {
    const std::string unsafe = "unsafe policy state file: .service-transaction";
    StoreFolder folder;
    auto store = folder.store();
    const auto path = folder.path() / ".service-transaction";
    // As with the lease, a missing folder is an empty success.
    EXPECT_EQ(store->serviceTransactionDirectoryIdentity().value(), std::nullopt);

    // The cases below reuse one path and one store, so each entry is removed before the next is
    // planted, and the store has to look again on each call.
    folder.write(".service-transaction", "a plain file");
    EXPECT_EQ(messageOf(store->serviceTransactionDirectoryIdentity().error()), unsafe);
    std::filesystem::remove(path);

    const auto elsewhere = folder.path().parent_path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    // The target is a real folder with mode 0700, so only the link can be the cause. The remove
    // that follows deletes the link, not its target.
    std::filesystem::create_directory_symlink(elsewhere, path);
    EXPECT_EQ(messageOf(store->serviceTransactionDirectoryIdentity().error()), unsafe);
    std::filesystem::remove(path);

    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 0755);
    EXPECT_EQ(messageOf(store->serviceTransactionDirectoryIdentity().error()), unsafe);

    ::chmod(path.c_str(), 0700);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    const auto first = store->serviceTransactionDirectoryIdentity().value();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (PolicyTransactionDirectoryIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                          static_cast<std::uint64_t>(st.st_ino)}));

    // Another folder of that name is another transaction (the old one is kept aside, so its inode
    // cannot be handed out again).
    std::filesystem::rename(path, folder.path() / "old-transaction");
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 0700);
    const auto second = store->serviceTransactionDirectoryIdentity().value();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->inode, first->inode);
    // Both folders lie on one file system, so the inode alone tells them apart.
    EXPECT_EQ(second->device, first->device);
}
