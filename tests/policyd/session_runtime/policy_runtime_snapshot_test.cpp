/*
 * Checks how PolicyRuntime::snapshot() turns the runtime's inner state into what status callers
 * see: the reason codes, the scan's age, the health and the enforcement flags. A test seeds a
 * stored record if it needs one, starts the runtime, writes the state it wants through Access
 * under the runtime's lock, and then compares a snapshot. Seeding has to come before the start,
 * which loads the record, and the arranged state after it. Scans are not run: their age is made by
 * setting the last scan's start back from the harness clock.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "policyd/session_runtime/policy_digests.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyPhase;
using policy::PolicyServiceHealth;
using Access = PolicyRuntimeTestAccess;
using Codes = std::vector<std::string>;

// Sets the state the enforcement pass would leave behind: a scan that started `ageSeconds` ago. The
// ages at the freshness boundary are binary fractions, so the subtraction is exact: 2.0009765625 s is
// 2000.98 ms (truncated to 2000, fresh) and 2.001953125 s is 2001.95 ms (2001, stale).
constexpr double kJustFresh = 2.0009765625;
// The limit itself is still fresh: 2000 whole milliseconds pass and 2001 do not. The two values
// are 2 + 1/1024 and 2 + 1/512 seconds, the nearest such fractions on either side of that step.
constexpr double kJustStale = 2.001953125;
// Two ticks (1,200 ms) and a little more (1,201 ms), exactly.
constexpr double kTwoTicks = 1.2001953125;
// A session's scan falls behind at 1201 whole milliseconds, while 1200 is still in time. This is 1
// + 103/512 s, or 1201.17 ms, which truncates to 1201.
constexpr double kPastTwoTicks = 1.201171875;

// Overwrites only the scan's start, its completeness and the missing-executable mark. Other scan
// state, such as the reasons for incompleteness or the stop at a bound, stays as it was, so a case
// that needs it sets it after this call.
void scanned(PolicyRuntime& runtime, RuntimeHarness& h, double ageSeconds, bool complete,
             bool missingExecutable = false) {
    Access::locked(runtime, [&] {
        auto& e = Access::enforcement(runtime);
        // The age is taken from the clock as it stands now. A test that moves the clock afterwards
        // has to call this again to get the age it names.
        e.lastScanUptime = h.clock->awakeUptimeSeconds() - ageSeconds;
        e.scanCoverageComplete = complete;
        e.scanMissingExecutable = missingExecutable;
    });
}

// A complete scan `ageSeconds` ago with browser protection intact.
void healthyAt(PolicyRuntime& runtime, RuntimeHarness& h, double ageSeconds) {
    scanned(runtime, h, ageSeconds, true);
    // During a session an unset browser flag adds browser_unprotected, so the cases about the
    // scan's age set it to keep their expected codes to the scan alone.
    Access::locked(runtime, [&] { Access::browser(runtime).browserEnforcementHealthy = true; });
}

// The whole list is compared, so a case fails on an extra code or a changed order as well as on a
// missing one.
TEST(PolicyRuntimeSnapshot, ReasonCodes) {
    struct Case {
        const char* name;
        bool session;
        std::function<void(PolicyRuntime&, RuntimeHarness&)> arrange;
        // The exact codes in the order the snapshot gives them; an empty list means that nothing
        // is wrong.
        Codes codes;
    };
    const auto healthy = [](PolicyRuntime& r, RuntimeHarness& h) {
        scanned(r, h, 0.1, true);
        Access::locked(r, [&] { Access::browser(r).browserEnforcementHealthy = true; });
    };
    // Before the first scan there is no start time to measure from, and that counts as stale, not
    // as fresh. The cases without a session leave the browser flag unset and still expect no
    // browser_unprotected, because that code belongs to a session.
    const Case cases[] = {
        {"fresh start, no scan yet", false, [](PolicyRuntime&, RuntimeHarness&) {}, {"scan_stale", "scan_incomplete"}},
        {"complete scan 2000 ms ago", false, [](PolicyRuntime& r, RuntimeHarness& h) { scanned(r, h, 2.0, true); }, {}},
        {"complete scan 2000.98 ms ago", false,
         [](PolicyRuntime& r, RuntimeHarness& h) { scanned(r, h, kJustFresh, true); }, {}},
        {"complete scan 2001.95 ms ago", false,
         [](PolicyRuntime& r, RuntimeHarness& h) { scanned(r, h, kJustStale, true); }, {"scan_stale"}},
        {"incomplete scan without an executable", false,
         [](PolicyRuntime& r, RuntimeHarness& h) { scanned(r, h, 0.1, false, true); },
         {"scan_incomplete", "scan_executable_missing"}},
        {"incomplete scan that names what it could not judge", false,
         [](PolicyRuntime& r, RuntimeHarness& h) {
             scanned(r, h, 0.1, false, true);
             Access::locked(r, [&] {
                 // The two named causes come on top of scan_incomplete and scan_executable_missing
                 // and follow them; they do not replace the general codes.
                 Access::enforcement(r).scanIncompleteReasons = {kScanProcessUnresolved, kScanDisplayConnectionUnheld};
             });
         },
         {"scan_incomplete", "scan_executable_missing", "scan_process_unresolved", "scan_display_connection_unheld"}},
        {"scan that stopped at a bound", false,
         [](PolicyRuntime& r, RuntimeHarness& h) {
             scanned(r, h, 0.1, true);
             // Stopping at a bound is reported apart from coverage: the scan is still marked
             // complete here, so scan_bounded stands alone without scan_incomplete.
             Access::locked(r, [&] { Access::enforcement(r).scanStoppedAtBound = true; });
         },
         {"scan_bounded"}},
        // A session's scans run every tick: one that began more than two ticks ago is behind, though
        // still fresh; outside a session no scan is due.
        {"session, scan 1200.2 ms ago", true, [](PolicyRuntime& r, RuntimeHarness& h) { healthyAt(r, h, kTwoTicks); },
         {}},
        {"session, scan 1201 ms ago", true, [](PolicyRuntime& r, RuntimeHarness& h) { healthyAt(r, h, kPastTwoTicks); },
         {"scan_behind"}},
        {"session, scan 2001 ms ago", true, [](PolicyRuntime& r, RuntimeHarness& h) { healthyAt(r, h, kJustStale); },
         {"scan_stale"}},
        {"two failed terminations, one pending", false,
         [](PolicyRuntime& r, RuntimeHarness& h) {
             scanned(r, h, 0.1, true);
             Access::locked(r, [&] {
                 // A count of two still gives a single termination_failed. The pending entry is
                 // default-built, so its mere presence in the map is what brings
                 // termination_pending.
                 Access::termination(r).failedEnforcementCount = 2;
                 Access::termination(r).pendingTargets[77] = PolicyRuntimePendingTarget{};
             });
         },
         {"termination_failed", "termination_pending"}},
        {"persistence degraded", false,
         [](PolicyRuntime& r, RuntimeHarness& h) {
             scanned(r, h, 0.1, true);
             // This health and recoveryRequired both end in the same code, storage_unhealthy; a
             // reader who must tell them apart has to look at the snapshot's health.
             Access::setHealth(r, PolicyServiceHealth::persistenceDegraded);
         },
         {"storage_unhealthy"}},
        {"recovery required", false,
         [](PolicyRuntime& r, RuntimeHarness& h) {
             scanned(r, h, 0.1, true);
             Access::setHealth(r, PolicyServiceHealth::recoveryRequired);
         },
         {"storage_unhealthy"}},
        {"maintenance is no storage fault", false,
         [](PolicyRuntime& r, RuntimeHarness& h) {
             scanned(r, h, 0.1, true);
             Access::setHealth(r, PolicyServiceHealth::maintenance);
         },
         {}},
        {"session with browser protection intact", true, healthy, {}},
        {"session without browser protection", true,
         [](PolicyRuntime& r, RuntimeHarness& h) { scanned(r, h, 0.1, true); }, {"browser_unprotected"}},
        {"storage in flight", false,
         [](PolicyRuntime& r, RuntimeHarness& h) {
             scanned(r, h, 0.1, true);
             Access::locked(r, [&] { Access::storage(r).storageInFlight = true; });
         },
         {"storage_pending"}},
        {"everything at once, in order", true,
         [](PolicyRuntime& r, RuntimeHarness& h) {
             // At 5 s the scan is past both limits, yet only scan_stale is expected: the stale
             // code takes the place of scan_behind, so the two do not appear together.
             scanned(r, h, 5.0, false, true);
             Access::locked(r, [&] {
                 Access::termination(r).failedEnforcementCount = 1;
                 Access::termination(r).pendingTargets[77] = PolicyRuntimePendingTarget{};
                 Access::session(r).health = PolicyServiceHealth::recoveryRequired;
                 Access::storage(r).storageInFlight = true;
             });
         },
         {"scan_stale", "scan_incomplete", "scan_executable_missing", "termination_failed", "termination_pending",
          "storage_unhealthy", "browser_unprotected", "storage_pending"}},
    };
    // A new harness for each case keeps flags, pending targets and health set by one case out of
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        h.seed(c.session ? activeRecord() : policy::PolicyRecord::initial(kController));
        PolicyRuntime& runtime = h.start();
        c.arrange(runtime, h);
        EXPECT_EQ(runtime.snapshot().reasonCodes, c.codes);
    }
}

// Nothing is seeded, so there is no record to show. The scan age must be absent and not zero,
// since zero would read as a scan that began just now.
TEST(PolicyRuntimeSnapshot, FreshlyStartedWithoutSession) {
    RuntimeHarness h;
    PolicyRuntime& runtime = h.start();
    const PolicyRuntimeSnapshot s = runtime.snapshot();
    EXPECT_FALSE(s.record);
    EXPECT_EQ(s.health, PolicyServiceHealth::setupRequired);
    EXPECT_EQ(s.remainingMS, 0u);
    EXPECT_FALSE(s.applicationEnforcementHealthy);
    EXPECT_FALSE(s.browserEnforcementHealthy);
    EXPECT_FALSE(s.scanAgeMS);
    EXPECT_FALSE(s.policyDigest);
    EXPECT_FALSE(s.maintenancePhase);
    EXPECT_FALSE(s.browserCoverageComplete);
    EXPECT_FALSE(s.browserLeaseHealthy);
}

// The stored health flags are set once and not touched again. What changes between the three
// snapshots is the scan's age and the time left, so the flags that turn false were turned by the
// snapshot.
TEST(PolicyRuntimeSnapshot, EnforcementFlagsNeedAFreshScanAndTimeLeft) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    Access::locked(runtime, [&] {
        Access::enforcement(runtime).applicationEnforcementHealthy = true;
        Access::browser(runtime).browserEnforcementHealthy = true;
    });

    scanned(runtime, h, kTwoTicks, true);
    PolicyRuntimeSnapshot s = runtime.snapshot();
    // The age is truncated to whole milliseconds: 1200.195 becomes 1200, which is still within two
    // ticks.
    EXPECT_EQ(s.scanAgeMS, std::optional<std::uint64_t>(1200));
    EXPECT_TRUE(s.applicationEnforcementHealthy);
    EXPECT_TRUE(s.browserEnforcementHealthy);
    EXPECT_TRUE(s.browserCoverageComplete);
    EXPECT_TRUE(s.browserLeaseHealthy);
    // The digest only when asked for: hello and status go without it.
    EXPECT_FALSE(s.policyDigest);
    EXPECT_EQ(runtime.snapshot(PolicyDigestInSnapshot::included).policyDigest,
              PolicyDigests::policyDigest(activeSession()));
    EXPECT_EQ(s.record, activeRecord());

    // The age becomes 2001 ms, one past the freshness limit. The scan is still marked complete,
    // but coverage and lease are withdrawn along with both enforcement flags.
    scanned(runtime, h, kJustStale, true);
    s = runtime.snapshot();
    EXPECT_EQ(s.scanAgeMS, std::optional<std::uint64_t>(2001));
    EXPECT_FALSE(s.applicationEnforcementHealthy);
    EXPECT_FALSE(s.browserEnforcementHealthy);
    EXPECT_FALSE(s.browserCoverageComplete);
    EXPECT_FALSE(s.browserLeaseHealthy);

    // The deadline passes before the tick has run: no time, shown expiring, nothing reported healthy.
    h.clock->advance(std::chrono::milliseconds(activeSession().remainingMS));
    // The scan is made fresh again after the clock moved, so that its age cannot be why the flags
    // are false; only the used-up time is left as the cause.
    scanned(runtime, h, 0.1, true);
    s = runtime.snapshot();
    EXPECT_EQ(s.remainingMS, 0u);
    ASSERT_TRUE(s.record);
    EXPECT_EQ(s.record->phase, PolicyPhase::expiring);
    EXPECT_FALSE(s.applicationEnforcementHealthy);
    EXPECT_FALSE(s.browserEnforcementHealthy);
    EXPECT_EQ(Access::record(runtime)->phase, PolicyPhase::active) << "only the copy shows it";
}

// What the status says of a complete scan as it ages. During a session the scans run every tick: one
// that began more than two ticks ago no longer vouches for what runs, so the scan is not shown complete
// nor the applications' enforcement healthy, and the reasons say whether it is behind or stale. Outside a
// session no scan is due, and a complete one stays complete however old.
TEST(PolicyRuntimeSnapshot, ScansOlderThanTwoTicksTurnASessionsStatus) {
    struct Case {
        const char* name;
        bool session;
        double age;
        bool complete;
        // Expected only during a session: the cases without one set the runtime's flag too and
        // still expect false.
        bool applicationsHealthy;
        Codes codes;
    };
    // The steps for a session are 1200 ms (complete, no code), 1201 ms (scan_behind) and 2001 ms
    // (scan_stale). Outside a session the age costs no completeness, but past 2000 ms it is still
    // named as scan_stale.
    const Case cases[] = {
        {"session, scan 100 ms ago", true, 0.1, true, true, {}},
        {"session, scan two ticks ago", true, kTwoTicks, true, true, {}},
        {"session, scan just over two ticks ago", true, kPastTwoTicks, false, false, {"scan_behind"}},
        {"session, scan 2000 ms ago", true, 2.0, false, false, {"scan_behind"}},
        {"session, scan stale", true, kJustStale, false, false, {"scan_stale"}},
        {"session, scan 6.6 s ago", true, 6.6, false, false, {"scan_stale"}},
        {"no session, scan just over two ticks ago", false, kPastTwoTicks, true, false, {}},
        {"no session, scan stale", false, kJustStale, true, false, {"scan_stale"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        h.seed(c.session ? activeRecord() : policy::PolicyRecord::initial(kController));
        PolicyRuntime& runtime = h.start();
        healthyAt(runtime, h, c.age);
        Access::locked(runtime, [&] { Access::enforcement(runtime).applicationEnforcementHealthy = true; });
        const PolicyRuntimeSnapshot s = runtime.snapshot();
        EXPECT_EQ(s.scanCoverageComplete, c.complete);
        EXPECT_EQ(s.applicationEnforcementHealthy, c.applicationsHealthy);
        EXPECT_EQ(s.reasonCodes, c.codes);
    }
}

// The health shown and the storage reason have different sources. A failed delivery lowers the
// health in the snapshot but leaves the runtime's own health alone, and only the latter decides on
// storage_unhealthy.
TEST(PolicyRuntimeSnapshot, AFailedDeliveryShowsDegradedHealthWithoutAStorageReason) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    scanned(runtime, h, 0.1, true);
    runtime.setProjectionHealthy(false);

    PolicyRuntimeSnapshot s = runtime.snapshot();
    EXPECT_EQ(s.health, PolicyServiceHealth::persistenceDegraded);
    EXPECT_EQ(s.reasonCodes, Codes{});

    // Even with recovery required underneath, the snapshot goes on showing persistenceDegraded
    // while the projection is unhealthy; the reason code is what reveals the change.
    Access::setHealth(runtime, PolicyServiceHealth::recoveryRequired);
    s = runtime.snapshot();
    EXPECT_EQ(s.health, PolicyServiceHealth::persistenceDegraded);
    EXPECT_EQ(s.reasonCodes, Codes{"storage_unhealthy"}) << "the runtime's own health decides the reason";
}

// Maintenance with no cached phase is shown as "recovering", and a cached name takes its place.
// The test leaves "exchange" cached when health returns to ready, so it is the health that hides
// the phase.
TEST(PolicyRuntimeSnapshot, MaintenancePhase) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();

    Access::setHealth(runtime, PolicyServiceHealth::maintenance);
    EXPECT_EQ(runtime.snapshot().maintenancePhase, std::optional<std::string>("recovering"));
    Access::locked(runtime, [&] { Access::maintenance(runtime).cachedMaintenancePhase = "exchange"; });
    EXPECT_EQ(runtime.snapshot().maintenancePhase, std::optional<std::string>("exchange"));
    Access::setHealth(runtime, PolicyServiceHealth::ready);
    EXPECT_FALSE(runtime.snapshot().maintenancePhase);
}

} // namespace
} // namespace quenlith::policyd::testing
