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

// Commits generation after generation, writing each committed generation to `report` as 8 bytes.
[[noreturn]] void commitForever(const StoreFolder& folder, int report) {
    auto store = folder.store();
    const auto current = store->load();
    if (!current || !current->has_value()) {
        ::_exit(2);
    }
    for (std::int64_t g = (*current)->storeGeneration + 1;; ++g) {
        if (!store->commit(recordAt(g))) {
            ::_exit(3);
        }
        if (::write(report, &g, sizeof g) != static_cast<ssize_t>(sizeof g)) {
            ::_exit(4);
        }
    }
}

} // namespace

TEST(PolicyStoreCrash, SigkillAtRandomPointsLosesNothing) {
    StoreFolder folder;
    ASSERT_TRUE(folder.store()->commit(recordAt(1)).has_value());

    // Kill delays are drawn around the time one commit takes on this disk.
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t g = 2; g <= 6; ++g) {
        ASSERT_TRUE(folder.store()->commit(recordAt(g)).has_value());
    }
    const auto commitMicros = std::max<long long>(
        50, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() / 5);

    std::mt19937 random(20240611);
    std::int64_t durable = 6; // the newest generation known to be committed
    int midCommit = 0;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            commitForever(folder, report[1]);
        }
        ::close(report[1]);
        // Let it commit a few times (0 to 2), then kill it somewhere inside the following ones.
        const int before = std::uniform_int_distribution<int>(0, 2)(random);
        std::int64_t g = 0;
        for (int i = 0; i < before; ++i) {
            ASSERT_EQ(::read(report[0], &g, sizeof g), static_cast<ssize_t>(sizeof g));
            durable = g;
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<long long>(0, 2 * commitMicros)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
        while (::read(report[0], &g, sizeof g) == static_cast<ssize_t>(sizeof g)) {
            durable = g;
        }
        ::close(report[0]);

        if (folder.read("Policy.json") != folder.read("Policy.mirror.json") || !folder.temporaries().empty()) {
            ++midCommit;
        }
        // Zero lost: at least the last reported generation; zero corrupt: exactly one of the two
        // records the interrupted commit could leave, both slots equal afterwards.
        const auto loaded = folder.store()->load();
        ASSERT_TRUE(loaded.has_value()) << describe(loaded.error());
        ASSERT_TRUE(loaded->has_value());
        const std::int64_t got = (*loaded)->storeGeneration;
        ASSERT_TRUE(got == durable || got == durable + 1) << "loaded " << got << " after " << durable;
        EXPECT_EQ(**loaded, recordAt(got));
        expectRecovered(folder, got);
        ASSERT_TRUE(folder.store()->commit(recordAt(got)).has_value()); // the repeated commit
        durable = got;
    }
    std::cout << "[          ] " << midCommit << " of " << kRounds << " kills landed inside a commit ("
              << commitMicros << " us per commit)\n";
}
