/*
 * Runs PolicyStore against real folders on disk and checks which commits it accepts, what the
 * slots Policy.json and Policy.mirror.json then hold, and when it refuses to work. Tests set up a
 * StoreFolder, act through store instances on it, and compare results with records and bytes built
 * for a chosen generation. Damage is made by writing slots, temporaries or folder modes directly,
 * past the store. Taking a second instance on the same folder plays the part of another process,
 * and the two lock tests go further, with a competing flock, threads and a forked child. The step
 * callback given to a store lets those tests watch or pause a commit from inside.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "fixtures.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "store_fixture.hpp"
#include "support/eventually.hpp"
#include "support/lock_waiters.hpp"
#include "support/temp_root.hpp"

using namespace quenlith;
using namespace quenlith::policyd;
using namespace quenlith::policyd::testing;

namespace {

// std::get throws when the error holds the other alternative, so a validation error where a store
// error was expected fails the test instead of being compared.
PolicyStoreError storeError(const PolicyPersistenceError& error) {
    return std::get<PolicyStoreError>(error);
}

// The inode number tells a slot that was replaced by a new file from one rewritten in place, which
// keeps its inode. lstat looks at the name itself, so a symbolic link would answer with its own
// inode.
ino_t inodeOf(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
}

} // namespace

TEST(PolicyStore, EmptyFolderFirstCommitAndReload) {
    StoreFolder folder;
    auto store = folder.store();
    // An empty folder is a success that holds no record, not an error, and neither kind of load
    // creates a file in it.
    EXPECT_EQ(store->loadReadOnly().value(), std::nullopt);
    EXPECT_EQ(store->load().value(), std::nullopt);
    EXPECT_TRUE(folder.names().empty());

    // Only generation 1 starts an empty folder.
    EXPECT_EQ(storeError(store->commit(recordAt(2)).error()), PolicyStoreError::staleGeneration());
    EXPECT_TRUE(folder.names().empty());

    const auto initial = policy::PolicyRecord::initial(kController);
    ASSERT_TRUE(store->commit(initial).has_value());
    // The exact list also proves that the commit left no temporary behind.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"Policy.json", "Policy.mirror.json"}));
    for (const auto* name : {"Policy.json", "Policy.mirror.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((folder.path() / name).c_str(), &st), 0);
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be
        // exactly 0600 with none of them set.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(folder.read(name), bytesOf(initial));
    }
    // A fresh instance has nothing remembered from the commit, so this answer has to come from
    // disk.
    EXPECT_EQ(folder.store()->load().value(), initial);
}

TEST(PolicyStore, ProductionFolderComesFromTheLayout) {
    quenlith::testing::TempRoot root;
    const PolicyStore store(root.layout());
    EXPECT_EQ(store.directory(), root.path() / "var/lib/Quenlith");
    // Built from a layout, the store expects root as owner and group. The test only reads these
    // settings and touches no files, so it needs no root rights.
    EXPECT_EQ(store.expectedOwnerUID(), 0u);
    EXPECT_EQ(store.expectedGroupGID(), 0u);
    // Stored in standardized form.
    EXPECT_EQ(PolicyStore(root.path() / "a/./b/../Quenlith").directory(), root.path() / "a/Quenlith");
}

TEST(PolicyStore, UnsafeFolderRefusesEveryOperation) {
    // Each row spoils a folder that has just taken a good commit. Mode 2700 differs from 0700 only
    // in the setgid bit, which shows that the special bits count as well as the permissions.
    const struct {
        const char* name;
        void (*prepare)(const std::filesystem::path& folder);
    } rows[] = {
        {"missing", [](const std::filesystem::path& f) { std::filesystem::remove_all(f); }},
        {"mode 0755", [](const std::filesystem::path& f) { ::chmod(f.c_str(), 0755); }},
        {"mode 2700", [](const std::filesystem::path& f) { ::chmod(f.c_str(), 02700); }},
        {"a file", [](const std::filesystem::path& f) {
             std::filesystem::remove_all(f);
             std::ofstream(f) << "x";
         }},
        {"a symbolic link to a good folder", [](const std::filesystem::path& f) {
             // The real folder keeps its mode and contents under its new name, so the link in the
             // path is the only thing left to refuse.
             const auto real = f.parent_path() / "real";
             std::filesystem::rename(f, real);
             std::filesystem::create_symlink(real, f);
         }},
        {"another owner", [](const std::filesystem::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Giving a folder to another user needs root, so this row is skipped for ordinary users.
        if (std::string(row.name) == "another owner" && ::geteuid() != 0) {
            continue;
        }
        StoreFolder folder;
        // Generation 1 is in place first, so the later commit of generation 2 would be the right
        // next one and only the folder can be the reason for its refusal.
        ASSERT_TRUE(folder.store()->commit(recordAt(1)).has_value());
        row.prepare(folder.path());
        auto store = folder.store();
        EXPECT_EQ(storeError(store->load().error()), PolicyStoreError::unsafeDirectory());
        EXPECT_EQ(storeError(store->loadReadOnly().error()), PolicyStoreError::unsafeDirectory());
        EXPECT_EQ(storeError(store->commit(recordAt(2)).error()), PolicyStoreError::unsafeDirectory());
    }
    // Another group alone is enough.
    StoreFolder folder;
    PolicyStore otherGroup(folder.path(), ::geteuid(), ::getegid() + 1);
    EXPECT_EQ(storeError(otherGroup.load().error()), PolicyStoreError::unsafeDirectory());
}

TEST(PolicyStore, GenerationRule) {
    StoreFolder folder;
    auto store = folder.store();
    // Starting from an empty folder, each commit goes exactly one generation past the last, which
    // leaves 5 on disk for the refusals below.
    for (std::int64_t g = 1; g <= 5; ++g) {
        ASSERT_TRUE(store->commit(recordAt(g)).has_value()) << g;
    }
    // With 5 on disk there are three ways to be refused: the same number with different bytes, 4
    // which lies behind, and 7 which skips 6.
    auto changed = recordAt(5);
    changed.active->goal = "other bytes, same generation";
    EXPECT_EQ(storeError(store->commit(changed).error()), PolicyStoreError::staleGeneration());
    EXPECT_EQ(storeError(store->commit(recordAt(4)).error()), PolicyStoreError::staleGeneration());
    EXPECT_EQ(storeError(store->commit(recordAt(7)).error()), PolicyStoreError::staleGeneration());
    // The refused commits must leave the primary slot byte for byte as it was.
    EXPECT_EQ(folder.read("Policy.json"), bytesOf(recordAt(5)));

    // The same record again is accepted and rewrites both slots.
    const auto primaryInode = inodeOf(folder.path() / "Policy.json");
    const auto mirrorInode = inodeOf(folder.path() / "Policy.mirror.json");
    ASSERT_TRUE(store->commit(recordAt(5)).has_value());
    EXPECT_NE(inodeOf(folder.path() / "Policy.json"), primaryInode);
    EXPECT_NE(inodeOf(folder.path() / "Policy.mirror.json"), mirrorInode);
    // Committing 5 twice did not use up a number, so 6 is still the next generation.
    ASSERT_TRUE(store->commit(recordAt(6)).has_value());

    // An encoding error comes before anything else and touches nothing.
    auto invalid = recordAt(7);
    // Generation 7 would be the correct successor of 6, so the changed controller UID is the only
    // thing wrong with this record. The error is then the validation alternative, which names the
    // field.
    invalid.controllerUID = 1;
    const auto error = store->commit(invalid).error();
    EXPECT_EQ(std::get<policy::PolicyValidationError>(error).path, "controller_uid");
    EXPECT_EQ(folder.read("Policy.json"), bytesOf(recordAt(6)));
}

TEST(PolicyStore, GenerationAtItsLargestValueIsNeverCommittedAgain) {
    StoreFolder folder;
    const auto last = recordAt(std::numeric_limits<std::int64_t>::max());
    // The slots are written directly because counting up to the largest 64-bit value through
    // commits is not practical.
    folder.write("Policy.json", bytesOf(last));
    folder.write("Policy.mirror.json", bytesOf(last));
    auto store = folder.store();
    EXPECT_EQ(store->load().value(), last);
    // Elsewhere the identical record may be committed again, but at the largest value even that is
    // refused, though the record still loads.
    EXPECT_EQ(storeError(store->commit(last).error()), PolicyStoreError::staleGeneration());
    auto lower = recordAt(1);
    EXPECT_EQ(storeError(store->commit(lower).error()), PolicyStoreError::staleGeneration());
}

TEST(PolicyStore, SweepRemovesOnlyRecognizedTemporaries) {
    StoreFolder folder;
    const std::string recognized = ".policy-0f2d8c4e-6a1b-4c3d-9e8f-7a6b5c4d3e2f.tmp";
    // Each name departs from the recognized form in one respect: letter case, length, a missing
    // identifier, a missing leading dot, an extra suffix or another prefix.
    const std::vector<std::string> kept = {
        ".policy-0F2D8C4E-6A1B-4C3D-9E8F-7A6B5C4D3E2F.tmp", // upper case
        ".policy-0f2d8c4e-6a1b-4c3d-9e8f-7a6b5c4d3e2.tmp",  // one digit short
        ".policy-.tmp",
        "policy-0f2d8c4e-6a1b-4c3d-9e8f-7a6b5c4d3e2f.tmp",
        ".policy-0f2d8c4e-6a1b-4c3d-9e8f-7a6b5c4d3e2f.tmp.old",
        ".quenlith-safe-0f2d8c4e-6a1b-4c3d-9e8f-7a6b5c4d3e2f",
    };
    folder.write(recognized, "leftover");
    for (const auto& name : kept) {
        folder.write(name, "keep");
    }
    // This has_value belongs to the expected, so it is true although the folder has no record to
    // return.
    ASSERT_TRUE(folder.store()->load().has_value()); // an empty folder sweeps too
    EXPECT_FALSE(folder.exists(recognized));
    for (const auto& name : kept) {
        EXPECT_TRUE(folder.exists(name)) << name;
    }

    // A commit sweeps; a read-only load never does.
    folder.write(recognized, "leftover");
    ASSERT_TRUE(folder.store()->loadReadOnly().has_value());
    EXPECT_TRUE(folder.exists(recognized));
    ASSERT_TRUE(folder.store()->commit(recordAt(1)).has_value());
    EXPECT_FALSE(folder.exists(recognized));
}

TEST(PolicyStore, UnsafeTemporaryStopsTheSweep) {
    const std::string name = ".policy-5b7e1d2c-9f3a-4e6b-8c1d-2e3f4a5b6c7d.tmp";
    {
        StoreFolder folder;
        // The target lies outside the store's folder, so finding it intact at the end shows that
        // the sweep did not reach through the link.
        const auto target = folder.path().parent_path() / "target";
        std::ofstream(target) << "x";
        std::filesystem::create_symlink(target, folder.path() / name);
        EXPECT_EQ(storeError(folder.store()->load().error()), PolicyStoreError::unsafeFile(name));
        EXPECT_EQ(storeError(folder.store()->commit(recordAt(1)).error()), PolicyStoreError::unsafeFile(name));
        EXPECT_TRUE(folder.exists(name)); // the link stays
        EXPECT_TRUE(std::filesystem::exists(target));
    }
    {
        StoreFolder folder;
        // Here the name is recognized and the file is a regular one, but mode 0644 is enough to
        // stop the load, and the file stays where it is.
        folder.write(name, "x", 0644);
        EXPECT_EQ(storeError(folder.store()->load().error()), PolicyStoreError::unsafeFile(name));
        EXPECT_TRUE(folder.exists(name));
    }
}

TEST(PolicyStore, WritersHoldTheFolderLockReadersDoNot) {
    StoreFolder folder;
    // Another open of the folder is another open file description: its flock conflicts with the
    // store's own, in this process as in any other.
    const int probe = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // Tries the lock without waiting. Success means nobody held it, and the lock is given back at
    // once so that the probe does not block the store. Only EWOULDBLOCK counts as held, so another
    // flock error cannot pass for a lock.
    auto lockedNow = [&] {
        if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
            ::flock(probe, LOCK_UN);
            return false;
        }
        return errno == EWOULDBLOCK;
    };
    int checks = 0;
    int heldAtEveryStep = 0;
    // The store calls this at its steps, so the two counters come out equal only if the lock was
    // held at each of them.
    auto store = folder.store([&](PolicyStoreStep, std::string_view) {
        ++checks;
        heldAtEveryStep += lockedNow() ? 1 : 0;
        return 0;
    });
    ASSERT_TRUE(store->commit(recordAt(1)).has_value());
    folder.write("Policy.json", bytesOf(recordAt(1)) + " "); // damaged: load repairs it
    folder.write(".policy-5b7e1d2c-9f3a-4e6b-8c1d-2e3f4a5b6c7d.tmp", "leftover");
    ASSERT_TRUE(store->load().has_value());
    // Without a lower bound the next comparison would also hold at zero checks, when the callback
    // never ran.
    EXPECT_GT(checks, 12);
    EXPECT_EQ(heldAtEveryStep, checks);
    EXPECT_FALSE(lockedNow()); // released afterwards

    // A reader proceeds while another process holds the lock; a writer waits for it.
    ASSERT_EQ(::flock(probe, LOCK_EX), 0);
    // This thread holds the lock through the probe, so a read-only load that wanted the lock would
    // hang here.
    EXPECT_EQ(store->loadReadOnly().value(), recordAt(1));
    std::atomic<bool> committed{false};
    std::thread writer([&] {
        ASSERT_TRUE(folder.store()->commit(recordAt(2)).has_value());
        committed = true;
    });
    // Waiting until one waiter is visible gives the check below its meaning: the writer has
    // reached the lock, and is not merely slow to start.
    ASSERT_TRUE(quenlith::testing::eventually([&] { return quenlith::testing::lockWaiters(folder.path()).size() == 1; }))
        << "the writer never waited for the lock";
    EXPECT_FALSE(committed.load());
    ::flock(probe, LOCK_UN);
    writer.join();
    EXPECT_TRUE(committed.load());
    ::close(probe);
}

TEST(PolicyStore, AnotherProcessesSweepNeverTakesATemporaryMidCommit) {
    // A child stops in the middle of its commit (its mirror temporary written and synced, not yet
    // renamed); meanwhile this process loads, which sweeps. The sweep must wait for the child's
    // commit, or the child's rename would find its temporary gone.
    StoreFolder folder;
    ASSERT_TRUE(folder.store()->commit(recordAt(1)).has_value());
    // The child writes to the first pipe once it is paused, and the parent writes to the second to
    // let it go on. Both must exist before the fork so that the two processes share them.
    int paused[2];
    int resume[2];
    ASSERT_EQ(::pipe(paused), 0);
    ASSERT_EQ(::pipe(resume), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither the destructor of its copy of the folder
    // nor the remaining tests. Its exit status carries the outcome of the commit.
    if (child == 0) {
        bool once = false;
        auto store = folder.store([&](PolicyStoreStep step, std::string_view name) {
            // Pauses just before the mirror's rename. The flag limits the pause to one, since a
            // second read would wait for a byte that nobody sends.
            if (step == PolicyStoreStep::rename && name == "Policy.mirror.json" && !once) {
                once = true;
                char c = 1;
                [[maybe_unused]] auto w = ::write(paused[1], &c, 1);
                [[maybe_unused]] auto r = ::read(resume[0], &c, 1);
            }
            return 0;
        });
        ::_exit(store->commit(recordAt(2)).has_value() ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(paused[0], &c, 1), 1);
    // The blocking read above returned, so the child is paused and its mirror temporary must be
    // the one on disk.
    ASSERT_EQ(folder.temporaries().size(), 1u);
    std::thread loader([&] {
        const auto loaded = folder.store()->load();
        ASSERT_TRUE(loaded.has_value()) << describe(loaded.error());
        EXPECT_EQ(loaded->value().storeGeneration, 2); // it waited for the child's whole commit
    });
    // The child goes on only once the loader waits for the lock the child holds.
    const bool loaderWaits =
        quenlith::testing::eventually([&] { return quenlith::testing::lockWaiters(folder.path()).size() == 1; });
    // The child is resumed before the wait is judged. Checking first with a fatal assertion would
    // leave the child blocked in its read.
    ASSERT_EQ(::write(resume[1], &c, 1), 1);
    EXPECT_TRUE(loaderWaits) << "the loader never waited for the child's lock";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    loader.join();
    // The exit status means something only for a child that exited normally, so this has to come
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's commit lost its temporary";
    EXPECT_EQ(folder.store()->load().value(), recordAt(2));
    for (int fd : {paused[0], paused[1], resume[0], resume[1]}) {
        ::close(fd);
    }
}

// The texts are compared exactly. The file and I/O errors add their detail after a colon, while
// the other store errors are fixed sentences.
TEST(PolicyStore, ErrorDescriptions) {
    EXPECT_EQ(PolicyStoreError::unsafeFile("Policy.json").description(), "unsafe policy state file: Policy.json");
    EXPECT_EQ(PolicyStoreError::io("rename").description(), "policy store I/O failed: rename");
    EXPECT_EQ(PolicyStoreError::unsafeDirectory().description(), "unsafe policy state directory");
    EXPECT_EQ(PolicyStoreError::noValidMirror().description(), "both policy mirrors are invalid");
    EXPECT_EQ(PolicyStoreError::divergentGeneration().description(), "equal policy generations have different bytes");
    EXPECT_EQ(PolicyStoreError::staleGeneration().description(), "policy generation is not the next generation");
    EXPECT_EQ(describe(PolicyPersistenceError(policy::PolicyValidationError{"record_size"})),
              "invalid policy field: record_size");
}

TEST(PolicyStore, OneInstanceStillReadsWhatOthersWrote) {
    // An instance remembers slot content it verified; content changed behind its back is read anew.
    StoreFolder folder;
    auto store = folder.store();
    ASSERT_TRUE(store->commit(recordAt(1)).has_value());
    ASSERT_TRUE(folder.store()->commit(recordAt(2)).has_value()); // another instance (another process)
    // This instance last committed generation 1, so answering 2 proves that it looked at the slots
    // again.
    EXPECT_EQ(store->load().value(), recordAt(2));
    EXPECT_TRUE(store->commit(recordAt(2)).has_value()); // the same record again
    // A single trailing newline is enough to make a slot invalid, even around an otherwise correct
    // record.
    folder.write("Policy.json", bytesOf(recordAt(2)) + "\n"); // damaged behind its back
    folder.write("Policy.mirror.json", "{}");
    // Generation 3 would follow 2, but with both slots damaged there is no valid record to follow,
    // and the instance must not fall back on what it remembers.
    EXPECT_EQ(storeError(store->commit(recordAt(3)).error()), PolicyStoreError::noValidMirror());
    EXPECT_EQ(storeError(store->loadReadOnly().error()), PolicyStoreError::noValidMirror());
}

TEST(PolicyStore, TheSameInstanceLoadsWhatItCommitted) {
    // A commit remembers its bytes and generation but keeps no copy of its record: the instance's
    // own loads still answer that record, and its next commit still follows it.
    StoreFolder folder;
    auto store = folder.store();
    ASSERT_TRUE(store->commit(recordAt(1)).has_value());
    EXPECT_EQ(store->loadReadOnly().value(), recordAt(1));
    ASSERT_TRUE(store->commit(recordAt(2)).has_value());
    EXPECT_EQ(store->load().value(), recordAt(2));
    EXPECT_EQ(store->loadReadOnly().value(), recordAt(2));
    // With 2 committed, 4 skips a generation. The refusal must not disturb what the instance
    // remembers, which the accepted commit of 3 then shows.
    EXPECT_EQ(storeError(store->commit(recordAt(4)).error()), PolicyStoreError::staleGeneration());
    ASSERT_TRUE(store->commit(recordAt(3)).has_value());
    EXPECT_EQ(store->load().value(), recordAt(3));
}
