#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "policyd/enforcement/policy_live_processes.hpp"

using namespace quenlith::policyd;
using namespace std::chrono_literals;
using Clock = PolicyLiveProcesses::Clock;

namespace {

const Clock::time_point kStart{};

std::set<pid_t> setOf(const std::vector<pid_t>& pids) { return {pids.begin(), pids.end()}; }

// A table whose first walk listed `listed` at kStart, and which took `took`.
void walkOnce(PolicyLiveProcesses& table, const std::vector<pid_t>& listed, Clock::duration took = 10ms) {
    const auto pass = table.beginPass(kStart);
    ASSERT_TRUE(pass.walk);
    table.walked(pass, listed, kStart + took);
}

} // namespace

// A scan walks /proc whenever the table cannot vouch for every process: before the reports flow, at
// the first scan after they start, after the kernel dropped some, after a walk that did not finish, and
// at its check; between, it takes the table's processes.
TEST(PolicyLiveProcesses, AScanWalksOnlyWhenTheTableCannotVouchForEveryProcess) {
    PolicyLiveProcesses table(10s);
    auto pass = table.beginPass(kStart);
    EXPECT_TRUE(pass.walk) << "no reports yet";
    table.walked(pass, std::vector<pid_t>{100, 101}, kStart);
    EXPECT_TRUE(table.beginPass(kStart).walk) << "still no reports: every scan walks";
    EXPECT_FALSE(table.complete());

    table.listening(true);
    walkOnce(table, {100, 101});
    EXPECT_TRUE(table.complete());
    pass = table.beginPass(kStart + 1s);
    EXPECT_FALSE(pass.walk);
    EXPECT_EQ(setOf(pass.pids), (std::set<pid_t>{100, 101}));

    table.lost();
    EXPECT_FALSE(table.complete());
    pass = table.beginPass(kStart + 2s);
    EXPECT_TRUE(pass.walk) << "reports were dropped";
    // That walk's list could not be read: it is made again.
    EXPECT_TRUE(table.beginPass(kStart + 3s).walk);
    table.walked(table.beginPass(kStart + 3s), std::vector<pid_t>{100, 101}, kStart + 3s);
    EXPECT_FALSE(table.beginPass(kStart + 12s).walk);
    EXPECT_TRUE(table.beginPass(kStart + 13s).walk) << "the check, 10 s after the last walk";

    table.listening(false);
    EXPECT_TRUE(table.beginPass(kStart + 14s).walk);
}

// The check waits at least `checkCostShare` times as long as the last walk took, so that the walks'
// share of the daemon's time stays small however many processes there are.
TEST(PolicyLiveProcesses, TheCheckWaitsLongerAfterALongerWalk) {
    PolicyLiveProcesses table(10s);
    table.listening(true);
    walkOnce(table, {100}, 1s);
    const auto ended = kStart + 1s;
    EXPECT_FALSE(table.beginPass(ended + 39s).walk);
    EXPECT_TRUE(table.beginPass(ended + 40s).walk);
}

// Forks add to the table and exits take away; what forked, ran a new program or changed its user is
// handed to the next scan once, with its user to be read again.
TEST(PolicyLiveProcesses, ReportsKeepTheTableAndMarkWhatChanged) {
    PolicyLiveProcesses table;
    table.listening(true);
    walkOnce(table, {100, 101, 102});
    table.rememberUser(100, 1000);
    table.rememberUser(101, 1001);
    table.forked(200, 100);
    table.changed(101);
    table.exited(102);
    EXPECT_EQ(table.userOf(100), 1000U);
    EXPECT_EQ(table.userOf(101), std::nullopt) << "an exec or a change of user may have changed it";

    auto pass = table.beginPass(kStart + 1s);
    ASSERT_FALSE(pass.walk);
    EXPECT_EQ(setOf(pass.pids), (std::set<pid_t>{100, 101, 200}));
    EXPECT_EQ(pass.changed, (std::unordered_set<pid_t>{200, 101}));
    table.rememberUser(101, 1002);
    EXPECT_EQ(table.userOf(101), 1002U);

    pass = table.beginPass(kStart + 2s);
    EXPECT_TRUE(pass.changed.empty()) << "handed over once";

    // A change reported after the scan read the user wins over what it read.
    table.changed(100);
    table.rememberUser(100, 1000);
    EXPECT_EQ(table.userOf(100), std::nullopt);
}

// A walk runs while processes fork and exit: what forked after it began stays though its list lacks
// it, what exited meanwhile does not come back from its list, and what its list lacks otherwise goes.
TEST(PolicyLiveProcesses, AWalkKeepsWhatChangedWhileItRan) {
    PolicyLiveProcesses table;
    table.listening(true);
    walkOnce(table, {100, 101, 102});
    table.lost();
    const auto pass = table.beginPass(kStart + 1s);
    ASSERT_TRUE(pass.walk);
    table.forked(300, 100); // after the list was read
    table.exited(101);      // after the list was read, which still names it
    table.walked(pass, std::vector<pid_t>{100, 101, 103}, kStart + 1s);
    const auto next = table.beginPass(kStart + 2s);
    ASSERT_FALSE(next.walk);
    EXPECT_EQ(setOf(next.pids), (std::set<pid_t>{100, 103, 300}))
        << "102 ended unreported, 103 started unreported, 101 ended during the walk";
}

// A family is known from its forks: a child that outlives its parent is still the parent's descendant,
// and so are its own children, however the pids are spread; the search stops at its limit.
TEST(PolicyLiveProcesses, AChildThatOutlivesItsParentStaysItsDescendant) {
    PolicyLiveProcesses table;
    table.listening(true);
    walkOnce(table, {1, 50, 100});
    table.forked(400, 100); // the program forks
    table.forked(401, 400); // the child forks in turn
    table.exited(400);      // and lets its parent exit
    table.forked(90, 401);  // a pid the machine gave back
    table.forked(402, 50);  // another process's child
    EXPECT_EQ(setOf(table.descendantsOf(100, 10)), (std::set<pid_t>{401, 90})) << "through the parent that ended";
    EXPECT_EQ(setOf(table.descendantsOf(400, 10)), (std::set<pid_t>{401, 90}));
    EXPECT_EQ(table.descendantsOf(100, 1).size(), 1U);
    EXPECT_TRUE(table.descendantsOf(402, 10).empty());

    // When the last of them exits, nothing of the family is kept.
    table.exited(401);
    table.exited(90);
    EXPECT_TRUE(table.descendantsOf(100, 10).empty());
    EXPECT_EQ(table.size(), 4U);
}

// A pid used again after an exit the kernel dropped: the new process is a child of its own parent
// only, and what the old one had forked is not handed out as the new one's.
TEST(PolicyLiveProcesses, APidUsedAgainIsANewProcess) {
    PolicyLiveProcesses table;
    table.listening(true);
    walkOnce(table, {100, 200});
    table.forked(300, 100);
    table.rememberUser(300, 1000);
    table.forked(300, 200); // 300's exit was never read
    EXPECT_TRUE(table.descendantsOf(100, 10).empty());
    EXPECT_EQ(setOf(table.descendantsOf(200, 10)), (std::set<pid_t>{300}));
    EXPECT_EQ(table.userOf(300), std::nullopt);
}

// The slow check walks to find what the table missed, and vouches for what it holds as a pass without
// a walk does, but for what was reported changed; a walk after dropped reports vouches for nothing.
TEST(PolicyLiveProcesses, OnlyTheSlowCheckVouchesForWhatTheTableHoldsWhileItWalks) {
    PolicyLiveProcesses table(10s);
    table.listening(true);
    table.mappingsReported(true);
    walkOnce(table, {100, 101});
    table.changed(101);
    auto pass = table.beginPass(kStart + 11s);
    ASSERT_TRUE(pass.walk);
    EXPECT_TRUE(pass.check);
    EXPECT_TRUE(pass.vouches(100));
    EXPECT_FALSE(pass.vouches(101)) << "reported changed";
    EXPECT_FALSE(pass.vouches(102)) << "one the table missed";
    table.walked(pass, std::vector<pid_t>{100, 101, 102}, kStart + 11s);

    table.lost();
    pass = table.beginPass(kStart + 12s);
    ASSERT_TRUE(pass.walk);
    EXPECT_FALSE(pass.check);
    EXPECT_FALSE(pass.vouches(100)) << "after a loss nothing the table holds is vouched for";
    EXPECT_FALSE(table.beginPass(kStart + 13s).check) << "nor at a walk made again";

    // Without the kernel's mapping reports no pass vouches for what a process did.
    table.walked(table.beginPass(kStart + 14s), std::vector<pid_t>{100, 101, 102}, kStart + 14s);
    table.mappingsReported(false);
    pass = table.beginPass(kStart + 15s);
    ASSERT_FALSE(pass.walk);
    EXPECT_FALSE(pass.vouches(100));
}
