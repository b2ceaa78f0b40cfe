#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "fixtures.hpp"
#include "store_fixture.hpp"

using namespace quenlith;
using namespace quenlith::policyd;
using namespace quenlith::policyd::testing;

namespace {

const std::string kLeftover = ".policy-5b7e1d2c-9f3a-4e6b-8c1d-2e3f4a5b6c7d.tmp";

// Fails the first matching step with EIO; an empty target matches any name.
PolicyStoreFailureInjector failAt(PolicyStoreStep step, std::string target) {
    return [step, target = std::move(target), fired = false](PolicyStoreStep s, std::string_view name) mutable {
        if (!fired && s == step && (target.empty() || name == target)) {
            fired = true;
            return EIO;
        }
        return 0;
    };
}

// Each slot holds exactly the old or the new record's bytes, never anything else.
void expectWholeSlots(const StoreFolder& folder, std::int64_t oldGeneration) {
    for (const auto* name : {"Policy.json", "Policy.mirror.json"}) {
        const auto bytes = folder.read(name);
        ASSERT_TRUE(bytes.has_value()) << name;
        EXPECT_TRUE(*bytes == bytesOf(recordAt(oldGeneration)) || *bytes == bytesOf(recordAt(oldGeneration + 1)))
            << name << " is torn";
    }
}

// After recovery both slots hold the record of `generation` and no temporary is left.
void expectRecovered(const StoreFolder& folder, std::int64_t generation) {
    EXPECT_EQ(folder.read("Policy.json"), bytesOf(recordAt(generation)));
    EXPECT_EQ(folder.read("Policy.mirror.json"), bytesOf(recordAt(generation)));
    EXPECT_TRUE(folder.temporaries().empty());
}

struct InjectedStep {
    PolicyStoreStep step;
    const char* target;
    const char* code;
    bool newRecordSurvives; // the mirror's rename happened before the failure
};

} // namespace

TEST(PolicyStoreCrash, InjectedFailureAtEveryStepOfACommit) {
    const InjectedStep steps[] = {
        {PolicyStoreStep::openTemporary, "Policy.mirror.json", "open_temp", false},
        {PolicyStoreStep::write, "Policy.mirror.json", "write", false},
        {PolicyStoreStep::metadata, "Policy.mirror.json", "metadata", false},
        {PolicyStoreStep::fileSync, "Policy.mirror.json", "file_fsync", false},
        {PolicyStoreStep::rename, "Policy.mirror.json", "rename", false},
        {PolicyStoreStep::directorySync, "Policy.mirror.json", "directory_fsync", true},
        {PolicyStoreStep::openTemporary, "Policy.json", "open_temp", true},
        {PolicyStoreStep::write, "Policy.json", "write", true},
        {PolicyStoreStep::metadata, "Policy.json", "metadata", true},
        {PolicyStoreStep::fileSync, "Policy.json", "file_fsync", true},
        {PolicyStoreStep::rename, "Policy.json", "rename", true},
        {PolicyStoreStep::directorySync, "Policy.json", "directory_fsync", true},
        {PolicyStoreStep::scanDirectory, "", "directory_scan", true},
        {PolicyStoreStep::removeTemporary, "", "remove_temp", true},
        {PolicyStoreStep::temporaryDirectorySync, "", "temp_directory_fsync", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.code) + " of " + (*s.target ? s.target : "the sweep"));
        StoreFolder folder;
        for (std::int64_t g = 1; g <= 3; ++g) {
            ASSERT_TRUE(folder.store()->commit(recordAt(g)).has_value());
        }
        folder.write(kLeftover, "left by an earlier crash");

        const auto failed = folder.store(failAt(s.step, s.target))->commit(recordAt(4));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(std::get<PolicyStoreError>(failed.error()), PolicyStoreError::io(s.code));
        expectWholeSlots(folder, 3);

        const std::int64_t survivor = s.newRecordSurvives ? 4 : 3;
        const bool slotsDiffer = folder.read("Policy.json") != folder.read("Policy.mirror.json");
        if (slotsDiffer) {
            // The repair can fail too; that leaves the slots as they were.
            const auto lagging = folder.read("Policy.json") == bytesOf(recordAt(survivor)) ? "Policy.mirror.json"
                                                                                          : "Policy.json";
            const auto repairFailed = folder.store(failAt(PolicyStoreStep::rename, lagging))->load();
            ASSERT_FALSE(repairFailed.has_value());
            EXPECT_EQ(std::get<PolicyStoreError>(repairFailed.error()), PolicyStoreError::io("rename"));
            expectWholeSlots(folder, 3);
        }

        // The next load returns the old or the new record as the step decides, and repairs.
        const auto loaded = folder.store()->load();
        ASSERT_TRUE(loaded.has_value()) << describe(loaded.error());
        EXPECT_EQ(loaded->value(), recordAt(survivor));
        expectRecovered(folder, survivor);

        // Committing the same record again is accepted either way, and the store moves on.
        ASSERT_TRUE(folder.store()->commit(recordAt(4)).has_value());
        ASSERT_TRUE(folder.store()->commit(recordAt(5)).has_value());
        EXPECT_EQ(folder.store()->load().value(), recordAt(5));
        expectRecovered(folder, 5);
    }
}

TEST(PolicyStoreCrash, RepeatedCommitAfterAFailureNeedsNoLoad) {
    // The runtime retries a failed commit without loading in between.
    StoreFolder folder;
    ASSERT_TRUE(folder.store()->commit(recordAt(1)).has_value());
    ASSERT_FALSE(folder.store(failAt(PolicyStoreStep::rename, "Policy.json"))->commit(recordAt(2)).has_value());
    ASSERT_TRUE(folder.store()->commit(recordAt(2)).has_value());
    ASSERT_FALSE(folder.store(failAt(PolicyStoreStep::write, "Policy.mirror.json"))->commit(recordAt(3)).has_value());
    ASSERT_TRUE(folder.store()->commit(recordAt(3)).has_value());
    expectRecovered(folder, 3);
}

namespace {

enum class Writes { commits, leases };

// The lease of a data removal whose idle generation is `generation`, so that each write differs.
policy::PolicyMaintenanceLease leaseAt(std::int64_t generation) {
    policy::PolicyMaintenanceLease l;
    l.kind = policy::PolicyMaintenanceKind::dataRemove;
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
    l.idleStoreGeneration = generation;
    l.bootSessionID = kBootA;
    l.deadlineContinuousNS = 900'000'000'000;
    l.dataRemovalOwnerPID = 4242;
    l.dataRemovalOwnerStartIdentity = 1'700'000'000'123'456;
    return l;
}

bool writeOne(PolicyStore& store, Writes writes, std::int64_t generation) {
    return writes == Writes::commits ? store.commit(recordAt(generation)).has_value()
                                     : store.writeMaintenanceLease(leaseAt(generation)).has_value();
}

// The reports of the writer on its pipe, 8 bytes each: 0 when a write begins (its first temporary is
// about to be created), the generation when a write has completed.
constexpr std::int64_t kWriteBegins = 0;

// Writes generation after generation from `first` on, reporting each write's beginning and end.
[[noreturn]] void writeForever(const StoreFolder& folder, Writes writes, std::int64_t first, int report) {
    const std::string firstFile = writes == Writes::commits ? "Policy.mirror.json" : ".maintenance-lease.json";
    auto store = folder.store([&](PolicyStoreStep step, std::string_view name) {
        if (step == PolicyStoreStep::openTemporary && name == firstFile &&
            ::write(report, &kWriteBegins, sizeof kWriteBegins) != static_cast<ssize_t>(sizeof kWriteBegins)) {
            ::_exit(4);
        }
        return 0;
    });
    for (std::int64_t g = first;; ++g) {
        if (!writeOne(*store, writes, g)) {
            ::_exit(3);
        }
        if (::write(report, &g, sizeof g) != static_cast<ssize_t>(sizeof g)) {
            ::_exit(4);
        }
    }
}

// Kills a writer of commits or of leases at random points, round after round, and checks after each
// kill that the store holds the last completed generation or the one being written, whole, and that
// it recovers. Each kill is timed from the beginning of a write, a random part of one write's length
// later; a kill that left a temporary or two slots that differ landed inside a write (between its
// first temporary and its last rename). Rounds go on until enough kills landed there.
struct KillRounds {
    int rounds = 0;
    int insideAWrite = 0;
};

constexpr int kMinimumRounds = 40;
constexpr int kMaximumRounds = 160;
constexpr int kWantedInsideAWrite = 10;

void killAtRandomPoints(const StoreFolder& folder, Writes writes, std::int64_t& durable, KillRounds& result) {
    // Kill delays are drawn within the time one write takes on this disk.
    auto timing = folder.store();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(writeOne(*timing, writes, ++durable));
    }
    const auto writeMicros = std::max<long long>(
        20, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() / 5);

    std::mt19937 random(writes == Writes::commits ? 20240611 : 20240612);
    while (result.rounds < kMaximumRounds &&
           (result.rounds < kMinimumRounds || result.insideAWrite < kWantedInsideAWrite)) {
        SCOPED_TRACE("round " + std::to_string(result.rounds));
        ++result.rounds;
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            writeForever(folder, writes, durable + 1, report[1]);
        }
        ::close(report[1]);
        // Let it complete a few writes (0 to 2), then kill it somewhere in the next one.
        const int completions = std::uniform_int_distribution<int>(0, 2)(random);
        int completed = 0;
        std::int64_t event = 0;
        for (;;) {
            ASSERT_EQ(::read(report[0], &event, sizeof event), static_cast<ssize_t>(sizeof event));
            if (event != kWriteBegins) {
                durable = event;
                ++completed;
            } else if (completed >= completions) {
                break;
            }
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<long long>(0, writeMicros)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
        while (::read(report[0], &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
            if (event != kWriteBegins) {
                durable = event;
            }
        }
        ::close(report[0]);

        if (!folder.temporaries().empty() || folder.read("Policy.json") != folder.read("Policy.mirror.json")) {
            ++result.insideAWrite;
        }
        // Zero lost: at least the last reported generation; zero corrupt: exactly one of the two
        // values the interrupted write could leave.
        std::int64_t got = 0;
        if (writes == Writes::commits) {
            const auto loaded = folder.store()->load();
            ASSERT_TRUE(loaded.has_value()) << describe(loaded.error());
            ASSERT_TRUE(loaded->has_value());
            got = (*loaded)->storeGeneration;
            ASSERT_TRUE(got == durable || got == durable + 1) << "loaded " << got << " after " << durable;
            EXPECT_EQ(**loaded, recordAt(got));
            expectRecovered(folder, got);
            ASSERT_TRUE(folder.store()->commit(recordAt(got)).has_value()); // the repeated commit
        } else {
            const auto lease = folder.store()->loadMaintenanceLease();
            ASSERT_TRUE(lease.has_value()) << lease.error().message;
            ASSERT_TRUE(lease->has_value());
            got = (*lease)->idleStoreGeneration;
            ASSERT_TRUE(got == durable || got == durable + 1) << "lease " << got << " after " << durable;
            EXPECT_EQ(**lease, leaseAt(got));
            // The next load sweeps the temporary a killed write left.
            ASSERT_TRUE(folder.store()->load().has_value());
            EXPECT_TRUE(folder.temporaries().empty());
        }
        durable = got;
    }
    std::cout << "[          ] " << result.insideAWrite << " of " << result.rounds << " kills landed inside a "
              << (writes == Writes::commits ? "commit" : "lease write") << " (" << writeMicros << " us per write)\n";
}

} // namespace

TEST(PolicyStoreCrash, SigkillAtRandomPointsOfCommitsLosesNothing) {
    StoreFolder folder;
    ASSERT_TRUE(folder.store()->commit(recordAt(1)).has_value());
    std::int64_t durable = 1; // the newest generation known to be committed
    KillRounds rounds;
    killAtRandomPoints(folder, Writes::commits, durable, rounds);
    if (HasFatalFailure()) {
        return;
    }
    // The loop proves something only if kills did land inside commits.
    EXPECT_GE(rounds.insideAWrite, kWantedInsideAWrite) << "in " << rounds.rounds << " rounds";
}

TEST(PolicyStoreCrash, SigkillAtRandomPointsOfLeaseWritesLosesNothing) {
    StoreFolder folder;
    ASSERT_TRUE(folder.store()->commit(recordAt(1)).has_value());
    ASSERT_TRUE(folder.store()->writeMaintenanceLease(leaseAt(1)).has_value());
    std::int64_t durable = 1; // the newest lease generation known to be written
    KillRounds rounds;
    killAtRandomPoints(folder, Writes::leases, durable, rounds);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_GE(rounds.insideAWrite, kWantedInsideAWrite) << "in " << rounds.rounds << " rounds";
    // The record was never touched by the lease writes.
    EXPECT_EQ(folder.store()->load().value(), recordAt(1));
}
