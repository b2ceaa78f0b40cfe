/*
 * Checks the log lines the policy runtime writes about itself: a start line, state lines and
 * failure lines. The tests set runtime state or report failures directly, or let a fake clock and
 * scan inventory bring them about, then compare the captured text. A state line depends on a
 * change from the last one, a failure line on a time window kept for each code. Changes made
 * inside the access class's locked section reach the log without a further runtime call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixtures.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using policy::PolicyServiceHealth;
using Access = PolicyRuntimeTestAccess;
using Lines = std::vector<std::string>;

std::size_t count(const Lines& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Keeps log order and drops start and state lines, so a test can compare failures without
// depending on how often the state changed.
Lines failureLines(const RuntimeHarness& h) {
    Lines out;
    for (const auto& line : h.lines()) {
        if (line.starts_with("event=failure")) {
            out.push_back(line);
        }
    }
    return out;
}

TEST(PolicyRuntimeDiagnostics, LinesGoToTheDaemonChannelAtTheirLevels) {
    RuntimeHarness h;
    PolicyRuntime& runtime = h.start();
    Access::recordDiagnosticFailure(runtime, PolicyDaemonDiagnosticFailure::coverage, 1);
    const auto records = h.log->records();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        EXPECT_EQ(record.subsystem, "com.quenlith.guardian");
        EXPECT_EQ(record.category, "daemon");
    }
    EXPECT_EQ(records[0].message, "event=start build=47");
    EXPECT_EQ(records[0].level, Level::info);
    EXPECT_EQ(records[1].level, Level::info);
    EXPECT_EQ(records[2].message, "event=failure code=scan_incomplete count=1");
    EXPECT_EQ(records[2].level, Level::error);
}

TEST(PolicyRuntimeDiagnostics, StateLineOncePerChange) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    (void)runtime.snapshot();
    (void)runtime.canExitWhenIdle();
    Access::setHealth(runtime, PolicyServiceHealth::persistenceDegraded);
    (void)runtime.snapshot();
    // Returning to ready is logged although the same text was written before: a state is compared
    // with the previous one, not with all those already logged.
    Access::setHealth(runtime, PolicyServiceHealth::ready);
    EXPECT_EQ(h.lines(), (Lines{"event=start build=47", "event=state health=ready phase=idle maintenance=none",
                                "event=state health=persistence_degraded phase=idle maintenance=none",
                                "event=state health=ready phase=idle maintenance=none"}));
}

TEST(PolicyRuntimeDiagnostics, MaintenanceText) {
    struct Case {
        PolicyServiceHealth health;
        std::optional<std::string> cached;
        const char* line;
    };
    // Under maintenance health a known cached phase is shown as it is, and an absent or unknown
    // one reads as recovering. In the last case the health is not maintenance, so the cached value
    // is ignored and the text is none.
    const Case cases[] = {
        {PolicyServiceHealth::maintenance, std::nullopt, "event=state health=maintenance phase=idle maintenance=recovering"},
        {PolicyServiceHealth::maintenance, "exchange", "event=state health=maintenance phase=idle maintenance=exchange"},
        {PolicyServiceHealth::maintenance, "no_such_phase",
         "event=state health=maintenance phase=idle maintenance=recovering"},
        {PolicyServiceHealth::recoveryRequired, "exchange", "event=state health=recovery_required phase=idle maintenance=none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RuntimeHarness h;
        h.seed(policy::PolicyRecord::initial(kController));
        PolicyRuntime& runtime = h.start();
        Access::locked(runtime, [&] {
            Access::session(runtime).health = c.health;
            Access::maintenance(runtime).cachedMaintenancePhase = c.cached;
        });
        EXPECT_EQ(h.lines().back(), c.line);
    }
}

TEST(PolicyRuntimeDiagnostics, FailuresAreRateLimitedPerCode) {
    RuntimeHarness h;
    PolicyRuntime& runtime = h.start();
    const auto record = [&](PolicyDaemonDiagnosticFailure failure, std::int64_t count) {
        Access::recordDiagnosticFailure(runtime, failure, count);
    };
    // The window's end is inclusive: reports at 0 s and 30 s are logged, the one at 29 s is not.
    // The dropped report neither restarts the window nor adds its count, since the later line says
    // 2 and not 3.
    record(PolicyDaemonDiagnosticFailure::staleCoverage, 1);
    h.clock->advance(29s);
    record(PolicyDaemonDiagnosticFailure::staleCoverage, 1); // within 30 s: dropped
    // A count above the signed 32-bit maximum is clamped, so 5,000,000,000 is written as
    // 2147483647.
    record(PolicyDaemonDiagnosticFailure::termination, 5'000'000'000); // another code is not limited
    h.clock->advance(1s);
    record(PolicyDaemonDiagnosticFailure::staleCoverage, 2); // 30 s after the first
    EXPECT_EQ(failureLines(h), (Lines{"event=failure code=scan_stale count=1",
                                      "event=failure code=termination_failed count=2147483647",
                                      "event=failure code=scan_stale count=2"}));
}

TEST(PolicyRuntimeDiagnostics, UnprotectedSessionIsReportedEveryThirtySecondsWhileItLasts) {
    RuntimeHarness h;
    h.seed(activeRecord());
    h.inventory->setCoverage(PolicyProcessCoverage{{}, false, false}); // every scan misses processes
    PolicyRuntime& runtime = h.start();
    h.advance(61s);
    const Lines lines = failureLines(h);
    // Lines at about 0, 30 and 60 s make three per code within 61 s; the total of six shows that
    // no other failure was logged.
    EXPECT_EQ(count(lines, "event=failure code=scan_incomplete count=1"), 3u);
    EXPECT_EQ(count(lines, "event=failure code=browser_unprotected count=1"), 3u);
    EXPECT_EQ(lines.size(), 6u);
    (void)runtime;
}

TEST(PolicyRuntimeDiagnostics, ScanAndBrowserLinesOnlyWhileASessionRunsWithTimeAndNoScan) {
    struct Case {
        const char* name;
        bool session;
        std::chrono::milliseconds elapsed;
        bool scanInFlight;
    };
    const Case cases[] = {
        {"no session", false, 0ms, false},
        {"no time left", true, std::chrono::milliseconds(activeSession().remainingMS), false},
        {"scan in flight", true, 0ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        // The session's full time passes before the runtime exists, so the record placed below has
        // already run out.
        h.clock->advance(c.elapsed);
        h.make();
        Access::locked(*h.runtime, [&] {
            Access::session(*h.runtime).record = c.session ? activeRecord() : policy::PolicyRecord::initial(kController);
            Access::enforcement(*h.runtime).scanInFlight = c.scanInFlight;
            // The failure count gives each case one line that must appear, which proves that
            // reporting ran and that the scan and browser lines were held back.
            Access::termination(*h.runtime).failedEnforcementCount = 3;
        });
        EXPECT_EQ(failureLines(h), (Lines{"event=failure code=termination_failed count=3"}));
    }
}

} // namespace
} // namespace quenlith::policyd::testing
