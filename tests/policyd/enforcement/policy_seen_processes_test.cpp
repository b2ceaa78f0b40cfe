#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "policyd/enforcement/policy_seen_processes.hpp"

using namespace quenlith::policyd;
using quenlith::policy::PolicyProcessObservation;
using Key = PolicySeenProcesses::Key;
using Grouping = PolicySeenProcesses::Grouping;

namespace {

const Key kKey{1000, 4242, "/opt/tools/plain", 300, 1 << 20};
const Grouping kGrouping{"/opt/tools/plain", false, false};
const std::vector<PolicyProcessObservation> kObservations{
    PolicyProcessObservation{.uid = 1000, .pid = 77, .executablePath = "/opt/tools/plain"}};

} // namespace

// A process is the one seen before only while its user, its start and its program are the same and it
// has neither touched nor mapped anything new; one that differs in any is looked at afresh, and what
// was resolved of the old one is not handed out.
TEST(PolicySeenProcesses, AProcessIsKnownOnlyByItsWholeKey) {
    struct Case {
        const char* name;
        Key asked;
        std::string group;
        bool known;
    };
    const Case cases[] = {
        {"the same process", kKey, "/opt/tools/plain", true},
        {"another group", kKey, "/opt/Editor.app", false},
        {"another user (pid reused)", Key{1001, 4242, "/opt/tools/plain", 300, 1 << 20}, "/opt/tools/plain", false},
        {"another start (pid reused)", Key{1000, 4243, "/opt/tools/plain", 300, 1 << 20}, "/opt/tools/plain", false},
        {"another program (exec)", Key{1000, 4242, "/opt/tools/blocked", 300, 1 << 20}, "/opt/tools/plain", false},
        {"touched new pages since", Key{1000, 4242, "/opt/tools/plain", 301, 1 << 20}, "/opt/tools/plain", false},
        {"mapped more since", Key{1000, 4242, "/opt/tools/plain", 300, 2 << 20}, "/opt/tools/plain", false},
        {"its address space touched by another (a helper sharing it)",
         Key{1000, 4242, "/opt/tools/plain", 300, 1 << 20, 17}, "/opt/tools/plain", false},
        {"a program mapped over a region it reserved (by a helper sharing it)",
         Key{1000, 4242, "/opt/tools/plain", 300, 1 << 20, 0, 36}, "/opt/tools/plain", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicySeenProcesses seen;
        seen.beginScan("f");
        seen.rememberGrouping(77, kKey, kGrouping);
        seen.rememberObservations(77, kKey, "/opt/tools/plain", kObservations);
        seen.beginScan("f");
        const auto grouping = seen.grouping(77, c.asked);
        const auto observations = seen.observations(77, c.asked, c.group);
        EXPECT_EQ(observations.has_value(), c.known);
        if (c.asked == kKey) {
            EXPECT_EQ(grouping, kGrouping);
        } else {
            EXPECT_EQ(grouping, std::nullopt);
            EXPECT_EQ(seen.observations(77, kKey, "/opt/tools/plain"), std::nullopt) << "the old one is forgotten";
        }
    }
}

// A scan that asks something else (another session's requirements or digests) starts from nothing,
// the processes a scan of the whole table did not list are forgotten, and what is new is looked at
// first.
TEST(PolicySeenProcesses, AnotherQuestionOrAnEndedProcessForgetsWhatWasSeen) {
    PolicySeenProcesses seen;
    seen.beginScan("blocklist a");
    seen.rememberGrouping(77, kKey, kGrouping);
    seen.rememberGrouping(78, Key{1000, 5, "/usr/bin/sleep", 90, 4096}, kGrouping);
    seen.rememberObservations(77, kKey, "/opt/tools/plain", kObservations);
    seen.endScan(std::vector<pid_t>{77});
    EXPECT_EQ(seen.size(), 1u);

    seen.beginScan("blocklist a");
    EXPECT_EQ(seen.observations(77, kKey, "/opt/tools/plain"), kObservations);
    // What a scan has not seen comes first, each part in the order listed.
    EXPECT_EQ(seen.newFirst(std::vector<pid_t>{5, 77, 90, 6}), (std::vector<pid_t>{5, 90, 6, 77}));
    seen.beginScan("blocklist b");
    EXPECT_EQ(seen.grouping(77, kKey), std::nullopt);
    EXPECT_EQ(seen.observations(77, kKey, "/opt/tools/plain"), std::nullopt);
}

// What the key cannot tell (a program mapped beside the image since) is caught by a full look at every
// unchanged process within `reverifyAfterScans` scans, never more than `reverificationsPerScan` in one
// scan: with 300 processes seen at once, 256 are looked at again in one scan and the other 44 in the
// next, and each is then trusted for as long again.
TEST(PolicySeenProcesses, UnchangedProcessesAreLookedAtAgainBoundedPerScan) {
    constexpr int kProcesses = 300;
    PolicySeenProcesses seen;
    const auto keyOf = [](pid_t pid) { return Key{1000, static_cast<std::uint64_t>(pid), "/usr/bin/sleep", 90, 4096}; };
    // One scan as the inventory runs it: what is not known is looked at in full and remembered.
    const auto scan = [&] {
        seen.beginScan("f");
        std::size_t looked = 0;
        for (pid_t pid = 100; pid < 100 + kProcesses; ++pid) {
            if (!seen.grouping(pid, keyOf(pid))) {
                ++looked;
                seen.rememberGrouping(pid, keyOf(pid), kGrouping);
            }
        }
        return looked;
    };
    EXPECT_EQ(scan(), static_cast<std::size_t>(kProcesses));
    for (std::uint64_t n = 1; n < PolicySeenProcesses::reverifyAfterScans; ++n) {
        ASSERT_EQ(scan(), 0u) << "scan " << n;
    }
    EXPECT_EQ(scan(), PolicySeenProcesses::reverificationsPerScan);
    EXPECT_EQ(scan(), kProcesses - PolicySeenProcesses::reverificationsPerScan);
    EXPECT_EQ(scan(), 0u);
}

// However many processes stay unchanged, each gets its full look within the stated bound of its last
// one, and no scan looks at more than its budget: the looks go round them all, the oldest first, rather
// than to the first ones due each time (which left thousands never looked at again above 4,096). A
// process that changes meanwhile is looked at at once and takes its turn from there.
// The same with the budget of a scan the kernel's reports feed.
TEST(PolicySeenProcesses, EveryUnchangedProcessGetsItsFullLookWithinTheBound) {
    for (const std::size_t perScan :
         {PolicySeenProcesses::reverificationsPerScan, PolicySeenProcesses::reverificationsPerReportedScan})
    for (const std::size_t processes : {std::size_t{4096}, std::size_t{6000}, std::size_t{10000}}) {
        SCOPED_TRACE(::testing::Message() << processes << " processes, " << perScan << " looks a scan");
        const std::uint64_t bound = PolicySeenProcesses::fullLookBound(processes, perScan);
        PolicySeenProcesses seen;
        // Pids spread, not in the table's order.
        const auto pidOf = [](std::size_t i) { return static_cast<pid_t>(100 + (i * 7919) % 4'000'000); };
        const auto keyOf = [](pid_t pid, std::uint64_t faults) {
            return Key{1000, static_cast<std::uint64_t>(pid), "/usr/bin/sleep", faults, 4096, 12};
        };
        std::vector<std::uint64_t> faults(processes, 90);
        std::vector<std::uint64_t> lastLook(processes, 0);
        std::uint64_t worstGap = 0;
        std::size_t mostLooks = 0;
        const std::uint64_t scans = 4 * bound;
        for (std::uint64_t scan = 1; scan <= scans; ++scan) {
            seen.beginScan("f", perScan);
            // Every 10th scan one process touches a page: looked at at once, whatever its turn.
            const std::size_t touched = scan % 10 == 0 ? (scan * 31) % processes : processes;
            if (touched < processes) {
                ++faults[touched];
            }
            std::size_t looks = 0;
            for (std::size_t i = 0; i < processes; ++i) {
                const pid_t pid = pidOf(i);
                if (seen.grouping(pid, keyOf(pid, faults[i]))) {
                    continue;
                }
                if (scan > 1 && i != touched) {
                    ++looks;
                }
                if (lastLook[i] != 0) {
                    worstGap = std::max(worstGap, scan - lastLook[i]);
                }
                lastLook[i] = scan;
                seen.rememberGrouping(pid, keyOf(pid, faults[i]), kGrouping);
            }
            if (touched < processes) {
                ASSERT_EQ(lastLook[touched], scan) << "a process that changed is looked at at once";
            }
            if (scan > 1) {
                mostLooks = std::max(mostLooks, looks);
            }
        }
        EXPECT_LE(worstGap, bound);
        EXPECT_LE(mostLooks, perScan);
        for (std::size_t i = 0; i < processes; ++i) {
            ASSERT_GT(lastLook[i] + bound, scans) << "pid " << pidOf(i) << " last looked at in scan " << lastLook[i];
        }
    }
}

// What the last scan made of a quiet process is given again without a look only when that very scan
// settled it: not for a process never seen, one due for its full look, one settled by an older scan
// (the one between left it unresolved, or judged it as a display client), or one resolved but never
// settled; and what it gives is that scan's: its observations, or nothing for a process in no group.
TEST(PolicySeenProcesses, OnlyWhatTheLastScanSettledHoldsWithoutALook) {
    constexpr pid_t resolved = 77;
    constexpr pid_t outside = 78;
    constexpr pid_t unsettled = 79;
    constexpr pid_t stale = 80;
    constexpr pid_t unseen = 81;
    PolicySeenProcesses seen;
    seen.beginScan("f", 0);
    for (const pid_t pid : {resolved, outside, unsettled, stale}) {
        seen.rememberGrouping(pid, kKey, kGrouping);
    }
    seen.rememberObservations(resolved, kKey, "/opt/tools/plain", kObservations);
    seen.rememberOutside(outside, kKey);
    seen.rememberOutside(stale, kKey);
    seen.rememberOutside(outside, Key{1000, 4243, "/opt/tools/plain", 300, 1 << 20}); // another process: ignored

    seen.beginScan("f", 0);
    const std::vector<pid_t> asked{resolved, outside, unsettled, unseen};
    EXPECT_EQ(seen.settle(asked), (std::vector<bool>{true, true, false, false}));
    std::vector<PolicyProcessObservation> out;
    seen.settledObservations(asked, out);
    EXPECT_EQ(out, kObservations) << "the resolved process's observations, nothing for the one outside";

    seen.beginScan("f", 0);
    const std::vector<pid_t> again{resolved, stale};
    EXPECT_EQ(seen.settle(again), (std::vector<bool>{true, false}))
        << "kept by the scan before counts as settled; the stale one was not settled by it";
    out.clear();
    seen.settledObservations(again, out);
    EXPECT_EQ(out, kObservations);

    // Due for its full look: looked at, whatever was settled.
    PolicySeenProcesses due;
    due.beginScan("f", 0);
    due.rememberGrouping(resolved, kKey, kGrouping);
    due.rememberObservations(resolved, kKey, "/opt/tools/plain", kObservations);
    for (std::uint64_t scan = 0; scan < PolicySeenProcesses::reverifyAfterScans; ++scan) {
        due.beginScan("f", 1);
        const std::vector<pid_t> one{resolved};
        const bool settled = due.settle(one).front();
        EXPECT_EQ(settled, scan + 1 < PolicySeenProcesses::reverifyAfterScans) << "scan " << scan;
    }
}
