#include <gtest/gtest.h>

#include <algorithm>

#include "session_fixtures.hpp"

// The kernel's reports of processes that map code as the runtime takes them: the early look a reported
// exec gets, ahead of the tick's scan. No wall time is looked at: the virtual dispatcher runs what is
// due, and a tick is 600 ms of its time.
namespace quenlith::policyd::testing {
namespace {
namespace mapping {

using namespace std::chrono_literals;
using Action = FakeEnforcementSink::Action;
using Calls = std::vector<std::pair<std::int32_t, std::uint64_t>>;

// A runtime holding the fixture's active session (a blocklist naming sha('c')) after its first scan,
// which found nothing.
PolicyRuntime& activeRuntime(RuntimeHarness& h) {
    h.seed(activeRecord());
    h.inventory->setCoverage(PolicyProcessCoverage{{}, true, false});
    PolicyRuntime& runtime = h.start();
    h.dispatcher->runUntilIdle();
    return runtime;
}

void reportMappings(PolicyRuntime& runtime, const std::vector<std::int32_t>& pids) {
    std::vector<PolicyExecReport> reports;
    for (const std::int32_t pid : pids) {
        reports.push_back({pid, 1000});
    }
    runtime.processesMappedCode(reports);
}

// A process that mapped a blocked program is ended by the early look, before any scan, and counted as
// a mapping (not as an exec); one reported by both ways waits for one look.
TEST(PolicyRuntimeMappingReports, AProcessThatMappedABlockedProgramIsEndedByTheEarlyLookBeforeAnyScan) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    const auto scans = h.inventory->calls().size();
    h.inventory->setCoverage(PolicyProcessCoverage{{harmlessApp(700), blockedApp(4242)}, true, false});
    reportMappings(runtime, {700, 4242});
    runtime.processesExecuted(std::vector<PolicyExecReport>{{4242, 1000}});
    h.dispatcher->runUntilIdle(); // no time passes: no tick, no scan

    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}}));
    EXPECT_EQ(h.inventory->calls().size(), scans) << "a scan ran";
    std::size_t looked = 0;
    for (const auto& look : h.inventory->earlyLooks()) {
        looked += static_cast<std::size_t>(std::count(look.begin(), look.end(), 4242));
    }
    EXPECT_EQ(looked, 1u) << "looked at once";
    const auto snapshot = runtime.snapshot();
    EXPECT_EQ(snapshot.mappingReports.reported, 2u);
    EXPECT_EQ(snapshot.execReports.reported, 1u);
    EXPECT_EQ(snapshot.execReports.ended, 1u);
}

TEST(PolicyRuntimeMappingReports, NothingIsLookedAtOutsideASession) {
    RuntimeHarness h;
    PolicyRuntime& runtime = h.start();
    h.inventory->setCoverage(PolicyProcessCoverage{{blockedApp(4242)}, true, false});
    reportMappings(runtime, {4242});
    h.dispatcher->runUntilIdle();
    EXPECT_TRUE(h.inventory->earlyLooks().empty());
    EXPECT_TRUE(h.sink->calls().empty());
}

// Without the kernel's reports the status says so while it lasts and the log once, apart from the exec
// reports' own state; the scans go on.
TEST(PolicyRuntimeMappingReports, WithoutReportsTheStatusAndTheLogSaySoOnce) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    const auto count = [&](const char* code) {
        const auto codes = runtime.snapshot().reasonCodes;
        return std::count(codes.begin(), codes.end(), code);
    };
    EXPECT_EQ(count("mapping_reports_unavailable"), 0);
    runtime.execReportsAvailable(true);
    runtime.mappingReportsAvailable(false, "Permission denied");
    runtime.mappingReportsAvailable(false, "Permission denied");
    EXPECT_EQ(count("mapping_reports_unavailable"), 1);
    EXPECT_EQ(count("exec_reports_unavailable"), 0);
    EXPECT_FALSE(runtime.snapshot().mappingReports.available);
    EXPECT_EQ(h.loggedLines("event=mapping_reports state=unavailable reason=\"Permission denied\""), 1u);

    runtime.mappingReportsAvailable(true);
    EXPECT_EQ(count("mapping_reports_unavailable"), 0);
    EXPECT_TRUE(runtime.snapshot().mappingReports.available);
    EXPECT_EQ(h.loggedLines("event=mapping_reports state=listening"), 1u);
}

// Dropped reports are counted and said at most every 30 s; they start no look of their own.
TEST(PolicyRuntimeMappingReports, LostReportsAreCountedAndSaidAtMostEveryThirtySeconds) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    runtime.mappingReportsLost();
    runtime.mappingReportsLost();
    h.dispatcher->runUntilIdle();
    EXPECT_TRUE(h.inventory->earlyLooks().empty());
    EXPECT_EQ(runtime.snapshot().mappingReports.lost, 2u);
    EXPECT_EQ(h.loggedLines("event=mapping_reports_lost"), 1u);
    h.advance(31s);
    runtime.mappingReportsLost();
    EXPECT_EQ(h.loggedLines("event=mapping_reports_lost"), 2u);
    EXPECT_EQ(runtime.snapshot().execReports.lost, 0u) << "the exec reports lost nothing";
}

} // namespace mapping
} // namespace
} // namespace quenlith::policyd::testing
