#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "session_fixtures.hpp"

// The kernel's exec reports as the runtime takes them: an early look at each reported process, ahead
// of the tick's scan, which stays the backstop. No wall time is looked at: the virtual dispatcher runs
// what is due, and a tick is 600 ms of its time.
namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using Action = FakeEnforcementSink::Action;
using Access = PolicyRuntimeTestAccess;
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

void processTableHolds(RuntimeHarness& h, std::vector<policy::PolicyProcessObservation> processes) {
    h.inventory->setCoverage(PolicyProcessCoverage{std::move(processes), true, false});
}

// Reported as processes of `uid`.
void reportExecs(PolicyRuntime& runtime, const std::vector<std::int32_t>& pids, std::uint32_t uid = 1000) {
    std::vector<PolicyExecReport> reports;
    for (const std::int32_t pid : pids) {
        reports.push_back({pid, uid});
    }
    runtime.processesExecuted(reports);
}

TEST(PolicyRuntimeExecReports, AReportedExecOfABlockedProgramIsEndedByTheEarlyLookBeforeAnyScan) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    const auto scans = h.inventory->calls().size();
    processTableHolds(h, {harmlessApp(700), blockedApp(4242)});
    reportExecs(runtime, {700, 4242});
    h.dispatcher->runUntilIdle(); // no time passes: no tick, no scan

    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}}));
    EXPECT_EQ(h.inventory->calls().size(), scans) << "a scan ran";
    const auto counts = runtime.snapshot().execReports;
    EXPECT_EQ(counts.reported, 2u);
    EXPECT_EQ(counts.judged, 2u);
    EXPECT_EQ(counts.ended, 1u) << "the early look ended it";
    EXPECT_EQ(h.loggedLines("event=exec_blocked pid=4242"), 1u);

    // The scans that follow see it and keep its termination: SIGKILL 1.5 s after SIGTERM.
    h.advance(1'500ms);
    EXPECT_EQ(callsOf(*h.sink, Action::signalKill), (Calls{{4242, kOldStart}}));
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm).size(), 1u);
}

// A program its started image alone shows blocked is ended by that first verdict: its whole look (what
// it maps), which may wait for a program still loading its libraries, is neither waited for nor run.
// The others are looked at whole, and what their whole look finds is judged as ever.
TEST(PolicyRuntimeExecReports, AProgramBlockedByItsStartedImageIsEndedWithoutItsWholeLook) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    h.inventory->setStartedImages({harmlessApp(700), blockedApp(4242)});
    // What 701 maps makes it blocked: only its whole look tells.
    processTableHolds(h, {harmlessApp(700), blockedApp(701), blockedApp(4242)});
    reportExecs(runtime, {700, 701, 4242});
    h.dispatcher->runUntilIdle();

    EXPECT_EQ(h.inventory->earlyLooks(), (std::vector<std::vector<std::int32_t>>{{700, 701}}));
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}, {701, kOldStart}}));
    const auto counts = runtime.snapshot().execReports;
    EXPECT_EQ(counts.judged, 3u) << "each once";
    EXPECT_EQ(counts.ended, 2u);
    EXPECT_EQ(h.loggedLines("event=exec_blocked pid=4242"), 1u);

    // A whole look that cannot judge leaves the first verdict standing.
    RuntimeHarness failing;
    PolicyRuntime& second = activeRuntime(failing);
    failing.inventory->setStartedImages({blockedApp(4242)});
    failing.inventory->setFailure("the whole look failed");
    reportExecs(second, {4242, 700});
    failing.dispatcher->runUntilIdle();
    EXPECT_EQ(callsOf(*failing.sink, Action::signalTerm), (Calls{{4242, kOldStart}}));
    EXPECT_EQ(second.snapshot().execReports.ended, 1u);
}

// Outside a session the reader is told, without the state lock, that reports are not wanted (so it
// looks at nothing, not even whose process each is); a report that comes all the same is dropped.
TEST(PolicyRuntimeExecReports, NothingIsLookedAtOutsideASession) {
    RuntimeHarness h;
    PolicyRuntime& runtime = h.start();
    EXPECT_FALSE(runtime.execReportsWanted());
    processTableHolds(h, {blockedApp(4242)});
    reportExecs(runtime, {4242});
    h.dispatcher->runUntilIdle();
    EXPECT_TRUE(h.inventory->earlyLooks().empty());
    EXPECT_TRUE(h.sink->calls().empty());
}

TEST(PolicyRuntimeExecReports, ReportsAreWantedWhileASessionIsInForceOnly) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    EXPECT_TRUE(runtime.execReportsWanted());
    ASSERT_EQ(runtime.stopNormal(mutationFor(activeRecord(), uuid(20))).result, policy::PolicyResultCode::ok);
    h.dispatcher->runUntilIdle();
    EXPECT_FALSE(runtime.execReportsWanted()) << "stopped";
}

// A scan that began before the early look could not see the program it found: applying it neither
// drops that target nor counts it as ended, and the forced signal still follows.
TEST(PolicyRuntimeExecReports, AScanThatBeganBeforeTheEarlyLookLeavesItsTargetAlone) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    h.advance(150ms); // after the last scan began (the first tick scans at 100 ms)
    processTableHolds(h, {blockedApp(4242)});
    reportExecs(runtime, {4242});
    h.dispatcher->runUntilIdle();
    ASSERT_EQ(callsOf(*h.sink, Action::signalTerm).size(), 1u);

    SessionAccess::applyObservations(runtime, {}); // the earlier scan's complete view, without it
    EXPECT_EQ(Access::locked(runtime, [&] { return Access::termination(runtime).pendingTargets.size(); }), 1u);
    EXPECT_EQ(Access::locked(runtime, [&] { return Access::enforcement(runtime).blockedApplicationCount; }), 0);
    h.advance(1'500ms);
    EXPECT_EQ(callsOf(*h.sink, Action::signalKill), (Calls{{4242, kOldStart}}));
}

// The early look judges outside the state lock. When the session changes meanwhile (its revision is
// raised, or another session takes its place), what the look found was judged against a policy no
// longer in force: it is dropped, and the next scan judges the process for the session in force.
TEST(PolicyRuntimeExecReports, AnEarlyLookWhoseSessionChangedMeanwhileIsDropped) {
    const std::vector<std::pair<std::string, std::function<void(policy::PolicyRecord&)>>> changes{
        {"revision raised", [](policy::PolicyRecord& record) { record.sessionRevision += 1; }},
        {"another session", [](policy::PolicyRecord& record) { record.active->sessionID = uuid(99); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        RuntimeHarness h;
        PolicyRuntime& runtime = activeRuntime(h);
        processTableHolds(h, {blockedApp(4242)});
        h.inventory->setEarlyLookHook([&, change = change] {
            Access::locked(runtime, [&] { change(*Access::session(runtime).record); });
        });
        reportExecs(runtime, {4242});
        h.dispatcher->runUntilIdle();

        ASSERT_EQ(h.inventory->earlyLooks().size(), 1u);
        EXPECT_TRUE(callsOf(*h.sink, Action::signalTerm).empty()) << "the stale finding was applied";
        EXPECT_EQ(runtime.snapshot().execReports.judged, 0u);
        EXPECT_EQ(runtime.snapshot().execReports.ended, 0u);
        EXPECT_EQ(h.loggedLines("event=exec_blocked"), 0u);

        h.inventory->setEarlyLookHook({});
        h.advance(600ms);
        EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}})) << "the scan ends it";
    }
}

// Holding a program's family still takes a while; a scan that meanwhile found the observed process
// gone settles it. What it left running (a member forked ahead of the signal) is still judged for the
// session in force and ended; once the session changed, it is not.
TEST(PolicyRuntimeExecReports, AFamilyIsEndedAlthoughItsObservedProcessWasSettledMeanwhile) {
    struct Case {
        const char* name;
        bool sessionChanges;
        bool memberEnded;
    };
    const Case cases[] = {
        {"the observed process settled", false, true},
        {"the session changed as well", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        PolicyRuntime& runtime = activeRuntime(h);
        processTableHolds(h, {blockedApp(4242)});
        h.sink->setFamily({blockedApp(4243, kOldStart + 30'000)}, [&, changes = c.sessionChanges] {
            Access::locked(runtime, [&] {
                Access::termination(runtime).pendingTargets.erase(4242);
                if (changes) {
                    Access::session(runtime).record->sessionRevision += 1;
                }
            });
        });
        reportExecs(runtime, {4242});
        h.dispatcher->runUntilIdle();
        const auto terms = callsOf(*h.sink, Action::signalTerm);
        EXPECT_EQ(std::count(terms.begin(), terms.end(), std::pair<std::int32_t, std::uint64_t>{4242, kOldStart}), 1);
        EXPECT_EQ(std::count(terms.begin(), terms.end(), std::pair<std::int32_t, std::uint64_t>{4243, kOldStart + 30'000}),
                  c.memberEnded ? 1 : 0);
    }
}

// Reports the kernel dropped are counted (and said once in the log); the next tick's scan, which sees
// every process, ends what they would have named.
TEST(PolicyRuntimeExecReports, LostReportsAreCountedAndTheNextScanEndsWhatTheyNamed) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    processTableHolds(h, {blockedApp(4242)});
    runtime.execReportsLost();
    runtime.execReportsLost();
    h.dispatcher->runUntilIdle();
    EXPECT_TRUE(h.sink->calls().empty());
    EXPECT_EQ(runtime.snapshot().execReports.lost, 2u);
    EXPECT_EQ(h.loggedLines("event=exec_reports_lost"), 1u);

    h.advance(600ms);
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}}));
    EXPECT_EQ(runtime.snapshot().execReports.ended, 0u) << "the scan ended it";
}

// A flood of execs (a fork bomb) costs a bounded amount of work: at most 1,024 wait, looked at 16 at a
// time on the early look's own queue; the rest are counted, said in the log, and left to the next scan,
// which runs at its tick as ever and ends the blocked ones the looks did not reach.
TEST(PolicyRuntimeExecReports, AFloodOfExecsIsBoundedAndTheTickStillScans) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    constexpr std::int32_t kFlood = 3'000;
    // Above the largest pid the kernel hands out (2^22), so that none of them is this test's own
    // process: the daemon never ends itself, and a flood that named it would leave one target standing
    // whenever the test ran with a pid in the range.
    constexpr std::int32_t kFirstPid = 5'000'000;
    std::vector<policy::PolicyProcessObservation> table;
    for (std::int32_t pid = kFirstPid; pid < kFirstPid + kFlood; ++pid) {
        table.push_back(blockedApp(pid));
    }
    processTableHolds(h, table);
    std::vector<std::int32_t> flood(kFlood);
    std::iota(flood.begin(), flood.end(), kFirstPid);
    reportExecs(runtime, flood);
    h.dispatcher->runUntilIdle();

    const auto looks = h.inventory->earlyLooks();
    std::size_t looked = 0;
    for (const auto& look : looks) {
        EXPECT_LE(look.size(), PolicyRuntime::execsPerLook);
        looked += look.size();
    }
    EXPECT_EQ(looked, PolicyRuntime::maximumPendingExecs);
    ASSERT_FALSE(looks.empty());
    EXPECT_EQ(looks.front().front(), kFirstPid) << "the oldest report first";
    const auto counts = runtime.snapshot().execReports;
    EXPECT_EQ(counts.deferred, kFlood - PolicyRuntime::maximumPendingExecs);
    EXPECT_EQ(counts.ended, PolicyRuntime::maximumPendingExecs);
    EXPECT_EQ(h.loggedLines("event=exec_reports_overflow"), 1u) << "said once, not for each report";

    const auto scans = h.inventory->calls().size();
    h.advance(600ms);
    EXPECT_GT(h.inventory->calls().size(), scans) << "the tick scanned";
    h.dispatcher->runUntilIdle();
    EXPECT_EQ(callsOf(*h.sink, Action::signalTerm).size(), static_cast<std::size_t>(kFlood));
}

TEST(PolicyRuntimeExecReports, WithoutReportsTheStatusAndTheLogSaySoOnce) {
    RuntimeHarness h;
    PolicyRuntime& runtime = activeRuntime(h);
    const auto codes = [&] { return runtime.snapshot().reasonCodes; };
    const auto before = codes();
    EXPECT_EQ(std::count(before.begin(), before.end(), "exec_reports_unavailable"), 0);
    runtime.execReportsAvailable(false, "Operation not permitted");
    runtime.execReportsAvailable(false, "Operation not permitted");
    const auto unavailable = codes();
    EXPECT_EQ(std::count(unavailable.begin(), unavailable.end(), "exec_reports_unavailable"), 1);
    EXPECT_FALSE(runtime.snapshot().execReports.available);
    EXPECT_EQ(h.loggedLines("event=exec_reports state=unavailable"), 1u);

    runtime.execReportsAvailable(true);
    const auto listening = codes();
    EXPECT_EQ(std::count(listening.begin(), listening.end(), "exec_reports_unavailable"), 0);
    EXPECT_TRUE(runtime.snapshot().execReports.available);
}

// One user's churn never makes another's start wait: the looks take the users in turn, each user's
// oldest report first, so a single blocked start reported after a burst of another user is in the
// first look; and once the queue is full, that start takes the place of the burst's newest report
// rather than being left to the scan.
TEST(PolicyRuntimeExecReports, ABurstOfOneUserNeverMakesAnothersStartWait) {
    struct Case {
        const char* name;
        std::int32_t burst;
    };
    const Case cases[] = {
        {"a burst the queue holds", 600},
        {"a burst beyond what the queue holds", 1'500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        PolicyRuntime& runtime = activeRuntime(h);
        std::vector<policy::PolicyProcessObservation> table;
        std::vector<std::int32_t> burst;
        for (std::int32_t pid = 20'000; pid < 20'000 + c.burst; ++pid) {
            table.push_back(harmlessApp(pid));
            burst.push_back(pid);
        }
        table.push_back(blockedApp(4242));
        processTableHolds(h, table);
        // The burst comes in several reads, as the reader takes at most 256 reports a wake.
        for (std::size_t from = 0; from < burst.size(); from += 256) {
            reportExecs(runtime, {burst.begin() + static_cast<std::ptrdiff_t>(from),
                                  burst.begin() + static_cast<std::ptrdiff_t>(std::min(burst.size(), from + 256))},
                        1001);
        }
        reportExecs(runtime, {4242}, 1002);
        h.dispatcher->runUntilIdle();

        const auto looks = h.inventory->earlyLooks();
        ASSERT_FALSE(looks.empty());
        EXPECT_NE(std::find(looks.front().begin(), looks.front().end(), 4242), looks.front().end())
            << "the single start waited behind the burst";
        EXPECT_EQ(looks.front().front(), 20'000) << "each user's oldest report first";
        EXPECT_EQ(callsOf(*h.sink, Action::signalTerm), (Calls{{4242, kOldStart}}));
        const auto counts = runtime.snapshot().execReports;
        const auto held = std::min<std::size_t>(static_cast<std::size_t>(c.burst) + 1, PolicyRuntime::maximumPendingExecs);
        EXPECT_EQ(counts.judged, held);
        EXPECT_EQ(counts.deferred, static_cast<std::size_t>(c.burst) + 1 - held);
    }
}

} // namespace
} // namespace quenlith::policyd::testing
