// The crash proof of the lifecycle transactions: each operation runs in a process of its own against
// the real daemon under the supervisor and is killed with SIGKILL, at every journal write or at
// random moments; a fresh process then reconciles and, when told so, finishes forward (once per
// operation that recovery is killed too). Every end is exactly the prior or exactly the candidate
// state with nothing of the transaction left, and every ticket the daemon granted ends told.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sweep_trial.hpp"

namespace quenlith::testing::guardian::sweep {
namespace {

using namespace std::chrono_literals;

// Install and update with the product are killed after every journal write; the others about five
// times each at random moments of their run.
struct SweepCase {
    SweepOperation operation;
    bool everyWrite;
};

const SweepCase kCases[] = {
    {{"install_with_product", "install", true}, true},
    {{"update_with_product", "update", true}, true},
    {{"update", "update", false}, false},
    {{"corrupt_state_repair", "corrupt_state_repair", false}, false},
    {{"active_same_byte_repair", "active_same_byte_repair", false}, false},
    {{"remove_product_erase", "remove", false, "product_erase"}, false},
};
constexpr int kRandomKills = 5;

// A failure names its case ("update_with_product, killed at every journal write"), not the bytes of
// the struct.
void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << c.operation.name << (c.everyWrite ? ", killed at every journal write" : ", killed at random moments");
}

std::uint32_t sweepSeed() {
    if (const char* given = std::getenv("QUENLITH_SWEEP_SEED")) {
        return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    }
    return std::random_device{}();
}

// Whether the operation holds a maintenance ticket the daemon granted (an install and an active repair
// hold none).
bool granted(const SweepOperation& operation) {
    const std::string kind = operation.operation;
    return kind == "update" || kind == "corrupt_state_repair" || kind == "remove";
}

// Every granted transaction that was published ends told: cleanup_authorized, then rolled_back or
// committed (a completed removal's daemon is gone after its cleanup_authorized). A run killed after it
// removed its folder and before it told the end leaves the daemon's lease in cleanup_authorized; the
// running daemon retires such a lease itself once it finds the folder gone, and the recovery then has
// nothing left to tell. That end is the daemon's own, and it is judged by what the daemon's store holds:
// after a kill an untold end passes only with the lease gone from cleanup_authorized.
void expectToldEnd(const SweepOperation& operation, const SweepTrial& trial, bool candidate, bool killed) {
    std::vector<std::string> told;
    for (const auto& call : trial.authorityCalls()) {
        if (call == "advance" || call == "cleanup_authorized" || call == "rolled_back" || call == "committed") {
            told.push_back(call);
        }
    }
    if (!granted(operation)) {
        EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
        return;
    }
    if (trial.journalWrites().empty()) {
        EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
        return;
    }
    const bool removal = std::string(operation.operation) == "remove";
    const bool removed = removal && candidate;
    if (!removal) {
        // The ticket is over for the daemon too: no lease of it waits for an end.
        EXPECT_FALSE(trial.cleanupLeaseLeft()) << ::testing::PrintToString(told);
    }
    if (killed && !removal && !told.empty() && told.back() == "cleanup_authorized" && !trial.cleanupLeaseLeft()) {
        return; // ended by the daemon when it found the folder gone
    }
    std::vector<std::string> ending = removed ? std::vector<std::string>{"cleanup_authorized"}
                                              : std::vector<std::string>{"cleanup_authorized", candidate ? "committed" : "rolled_back"};
    ASSERT_GE(told.size(), ending.size()) << ::testing::PrintToString(told);
    EXPECT_TRUE(std::equal(ending.begin(), ending.end(), told.end() - static_cast<std::ptrdiff_t>(ending.size())))
        << ::testing::PrintToString(told);
}

// The driver's errors and what the supervisor and the daemon logged, without the supervisor's requests.
std::string logsOf(const SweepTrial& trial) {
    std::string out = trial.driverErrors() + "---- supervisor and daemon ----\n";
    std::istringstream log(trial.supervisorLog());
    for (std::string line; std::getline(log, line);) {
        if (line.find("event=request") == std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

class TransactionEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the daemon and the lifecycle transaction run as root; this sweep needs root";
        }
    }
};

class TransactionSweep : public TransactionEnd, public ::testing::WithParamInterface<SweepCase> {};

// The kill the sweep lands only by chance under load: a repair killed between removing its transaction
// folder and telling the end, recovered only after the running daemon retired the lease. The recovery
// finds nothing to tell; the ticket ended all the same.
TEST_F(TransactionEnd, ARunKilledBeforeTellingItsEndIsEndedByTheDaemon) {
    const SweepOperation operation{"corrupt_state_repair", "corrupt_state_repair", false};
    SweepTrial trial(operation);
    trial.killBeforeTelling("committed");
    ASSERT_TRUE(trial.drive("run").killed) << logsOf(trial);
    trial.killBeforeTelling("");
    ASSERT_FALSE(trial.leftovers());
    // The daemon settles its maintenance state when it starts and on every tick while in maintenance;
    // the bound only keeps a daemon that never does from hanging the suite.
    for (int i = 0; i < 1200 && trial.cleanupLeaseLeft(); ++i) {
        trial.kickDaemon();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(trial.cleanupLeaseLeft()) << logsOf(trial);
    ASSERT_EQ(trial.drive("recover").status, 0) << logsOf(trial);
    ASSERT_FALSE(trial.authorityCalls().empty());
    EXPECT_EQ(trial.authorityCalls().back(), "cleanup_authorized");
    expectToldEnd(operation, trial, true, true);
}

TEST_P(TransactionSweep, EveryKilledRunEndsInThePriorOrTheCandidateState) {
    const auto& [operation, everyWrite] = GetParam();
    const auto seed = sweepSeed();
    std::cout << "sweep seed " << seed << " (QUENLITH_SWEEP_SEED)" << std::endl;
    std::mt19937 random(seed);

    // The uninterrupted run: its end state, how many journal writes it makes and how long it takes.
    SweepState prior, candidate;
    std::size_t writes = 0;
    std::chrono::milliseconds took{0};
    {
        SweepTrial trial(operation);
        prior = trial.state();
        const auto end = trial.drive("run");
        ASSERT_EQ(end.status, 0) << logsOf(trial);
        candidate = trial.state();
        EXPECT_FALSE(trial.leftovers());
        writes = trial.journalWrites().size();
        took = end.took;
        ASSERT_GT(writes, 2u);
        if (std::string(operation.operation) != "active_same_byte_repair") {
            ASSERT_NE(prior, candidate) << describe(prior);
        }
        EXPECT_EQ(candidate.loaded, std::string(operation.operation) != "remove");
        expectToldEnd(operation, trial, true, false);
    }

    // The recovery after one seed-chosen kill is killed too, at its first journal write: after a kill
    // at any but the last journal write the recovery writes the journal. With random kills that trial
    // kills the run at a seed-chosen journal write instead of a moment.
    struct Kill {
        int atWrite = 0;
        std::optional<std::chrono::milliseconds> after;
        bool killRecovery = false;
    };
    const int lastWrite = static_cast<int>(writes);
    std::vector<Kill> kills;
    if (everyWrite) {
        for (int n = 1; n <= lastWrite; ++n) {
            kills.push_back({n, std::nullopt});
        }
        kills[std::uniform_int_distribution<int>(0, lastWrite - 2)(random)].killRecovery = true;
    } else {
        std::uniform_int_distribution<long> moment(0, took.count());
        for (int i = 0; i < kRandomKills; ++i) {
            kills.push_back({0, std::chrono::milliseconds(moment(random))});
        }
        kills[std::uniform_int_distribution<int>(0, kRandomKills - 1)(random)] =
            Kill{std::uniform_int_distribution<int>(1, lastWrite - 1)(random), std::nullopt, true};
    }

    for (std::size_t i = 0; i < kills.size(); ++i) {
        const auto& kill = kills[i];
        SCOPED_TRACE((kill.after ? "killed after " + std::to_string(kill.after->count()) + " ms"
                                 : "killed at journal write " + std::to_string(kill.atWrite)) +
                     (kill.killRecovery ? ", its recovery killed too" : ""));
        SweepTrial trial(operation);
        ASSERT_EQ(trial.state(), prior) << describe(trial.state());
        const auto end = trial.drive("run", kill.atWrite, kill.after);
        if (kill.atWrite > 0) {
            EXPECT_TRUE(end.killed) << logsOf(trial);
        } else {
            EXPECT_TRUE(end.killed || end.status == 0) << logsOf(trial);
        }
        if (kill.killRecovery) {
            EXPECT_TRUE(trial.drive("recover", 1).killed) << logsOf(trial);
        }
        const auto recovered = trial.drive("recover");
        ASSERT_EQ(recovered.status, 0) << logsOf(trial);
        const auto state = trial.state();
        EXPECT_TRUE(state == prior || state == candidate)
            << describe(state) << "\nprior     " << describe(prior) << "\ncandidate " << describe(candidate) << "\n"
            << ::testing::PrintToString(trial.journalWrites());
        EXPECT_FALSE(trial.leftovers());
        EXPECT_EQ(trial.strayTemporaries(), std::vector<std::string>{});
        expectToldEnd(operation, trial, state == candidate && !(state == prior), true);
        // A second recovery finds nothing to do.
        EXPECT_EQ(trial.drive("recover").status, 0) << logsOf(trial);
        EXPECT_EQ(trial.state(), state);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, TransactionSweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.operation.name); });

} // namespace
} // namespace quenlith::testing::guardian::sweep
