#include <gtest/gtest.h>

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
