/*
 * Exercises the guard that takes browser health reports from an engine connection and decides
 * which running browsers are to be closed, at once or after an allowance. Most tests start from a
 * guard already handed over, feed it reports, then evaluate it against a list of processes. Time
 * is passed in as plain numbers on two clocks: an uptime near 100 s for contacts, deadlines and
 * reservations, and a boot clock of one day for process starts. The helpers agree on session,
 * revision and catalogue, so a test changes just the detail it is about.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policyd/session_runtime/policy_browser_guard.hpp"

using namespace quenlith::policyd;
using quenlith::policy::PolicyActiveSession;
using quenlith::policy::PolicyBrowserHealthEntryV1;
using quenlith::policy::PolicyBrowserIdentity;
using quenlith::policy::PolicyProcessObservation;

namespace {

constexpr std::uint32_t kOwner = 501;
const std::string kSession = "2c5e8a1b-4d7f-4a2c-9b3e-6f1d8c7a5e40";
constexpr std::int64_t kRevision = 3;
// The same text stands in the session's required browsers and in the requirements a process
// satisfies; the two have to match for the process to count as a browser.
const std::string kChromeRequirement = "anchor apple generic and identifier \"com.google.Chrome\"";
const std::string kFirefoxRequirement = "anchor apple generic and identifier \"org.mozilla.firefox\"";
// The boot clock of the tests: start identities are microseconds on it.
constexpr double kBootClock = 86'400.0; // a day after boot
// For 60 s this gives (86'400 - 60) × 1'000'000 = 86'340'000'000. A negative argument gives a
// start in the future.
constexpr std::uint64_t startedSecondsAgo(double seconds) {
    return static_cast<std::uint64_t>((kBootClock - seconds) * 1'000'000.0);
}

// `usedMS` is the part of the unhealthy allowance already spent. Firefox is required too, yet a
// decision can be healthy without it running.
PolicyActiveSession session(std::uint64_t usedMS = 0) {
    PolicyActiveSession active;
    active.sessionID = kSession;
    active.ownerUID = kOwner;
    active.browserCatalogRevision = 7;
    active.requiredBrowsers = {PolicyBrowserIdentity{"chrome", "com.google.Chrome", kChromeRequirement},
                               PolicyBrowserIdentity{"firefox", "org.mozilla.firefox", kFirefoxRequirement}};
    active.browserUnhealthyUsedMS = usedMS;
    return active;
}

// A process that meets every condition for being the required Chrome; tests spoil one field at a
// time to see it treated differently.
PolicyProcessObservation chrome(std::int32_t pid, std::uint64_t start, std::uint32_t uid = kOwner) {
    PolicyProcessObservation o;
    o.uid = uid;
    o.pid = pid;
    o.startIdentity = start;
    o.executablePath = "/opt/google/chrome/chrome";
    o.bundleIdentifier = "com.google.Chrome";
    o.signingIdentifier = "com.google.Chrome";
    o.teamIdentifier = "EQHXZ8M8AV";
    o.satisfiedDesignatedRequirements = {kChromeRequirement};
    o.isApplicationRoot = true;
    return o;
}

// To cover a process, `pid` and `start` must be those given to `chrome`.
PolicyBrowserHealthEntryV1 entry(std::int32_t pid, std::uint64_t start, std::string profile = "Default",
                                 bool ready = true, std::string browser = "chrome") {
    return PolicyBrowserHealthEntryV1(std::move(browser), pid, start, std::move(profile), ready);
}

PolicyBrowserHealthReport report(std::vector<PolicyBrowserHealthEntryV1> entries, std::int64_t sequence = 1,
                                 double received = 100.0, std::string connection = "engine-1") {
    PolicyBrowserHealthReport r;
    r.receivedUptime = received;
    r.sessionID = kSession;
    r.sessionRevision = kRevision;
    r.catalogRevision = 7;
    // Read before the move on the next line, because a moved-from vector no longer tells whether
    // there were entries.
    r.noRunningBrowser = entries.empty();
    r.entries = std::move(entries);
    r.connectionID = std::move(connection);
    r.sequence = sequence;
    return r;
}

// A guard handed over to "engine-1" at uptime 100.
PolicyBrowserGuard handedOver(bool charged = false) {
    // With `charged` true the handover itself reserves one second, here until uptime 101.
    PolicyBrowserGuard guard;
    guard.beginHandover("engine-1", 100.0, charged);
    return guard;
}

// A minute old, well past the 10 s start-up grace, so an uncovered browser with this start gets no
// delay from its age.
const std::uint64_t kOldStart = startedSecondsAgo(60);

} // namespace

TEST(PolicyBrowserGuardAccept, RefusesReportsThatBreakARule) {
    struct Case {
        const char* name;
        PolicyBrowserHealthReport report;
        bool accepted;
    };
    // The entries share pid and start and differ in profile, which makes them distinct, so the
    // count alone decides the outcome.
    auto manyEntries = [](std::size_t count) {
        std::vector<PolicyBrowserHealthEntryV1> entries;
        for (std::size_t i = 0; i < count; ++i) {
            entries.push_back(entry(100, 5, "profile-" + std::to_string(i)));
        }
        return entries;
    };
    // Overrides the flag that `report` derived from the entries, so that the two contradict each
    // other.
    auto withFlag = [](PolicyBrowserHealthReport r, bool flag) {
        r.noRunningBrowser = flag;
        return r;
    };
    auto withSession = [](PolicyBrowserHealthReport r, std::string id, std::int64_t revision, std::int64_t catalog) {
        r.sessionID = std::move(id);
        r.sessionRevision = revision;
        r.catalogRevision = catalog;
        return r;
    };
    // The limits are tried on both sides: 1024 and 1025 entries, 128 and 129 bytes of profile,
    // sequences 0 and -1. Readiness is not part of what makes an entry distinct: the same profile
    // reported ready and not ready is refused as a duplicate, while profiles "p" and "q" of one
    // process pass.
    const std::vector<Case> cases = {
        {"1024 entries", report(manyEntries(1024)), true},
        {"1025 entries", report(manyEntries(1025)), false},
        {"no browser, no entries", report({}), true},
        {"no browser flag with one entry", withFlag(report({entry(100, 5)}), true), false},
        {"no entries without the flag", withFlag(report({}), false), false},
        {"first sequence 0", report({}, 0), true},
        {"first sequence -1", report({}, -1), false},
        {"other session", withSession(report({}), "3c5e8a1b-4d7f-4a2c-9b3e-6f1d8c7a5e40", kRevision, 7), false},
        {"other revision", withSession(report({}), kSession, kRevision + 1, 7), false},
        {"other catalogue", withSession(report({}), kSession, kRevision, 8), false},
        {"duplicate differing only in ready", report({entry(100, 5, "p", true), entry(100, 5, "p", false)}), false},
        {"differing only in profile", report({entry(100, 5, "p"), entry(100, 5, "q")}), true},
        {"browser not required", report({entry(100, 5, "p", true, "safari")}), false},
        {"pid 1", report({entry(1, 5)}), false},
        {"start identity 0", report({entry(100, 0)}), false},
        {"empty profile", report({entry(100, 5, "")}), false},
        {"128-byte profile", report({entry(100, 5, std::string(128, 'p'))}), true},
        {"129-byte profile", report({entry(100, 5, std::string(129, 'p'))}), false},
    };
    for (const auto& c : cases) {
        // A new guard for each case, or the sequence accepted in one case would make the next be
        // refused.
        auto guard = handedOver();
        EXPECT_EQ(guard.accept(c.report, session(), kRevision), c.accepted) << c.name;
        // A refused report must also leave nothing stored, not merely return false.
        EXPECT_EQ(guard.report().has_value(), c.accepted) << c.name;
    }
}

// After 4, both a repeat and a lower number are refused, and 5 passes. The count belongs to the
// connection: "engine-2" may begin at 0 while "engine-1" stands at 5, and the older count is kept.
TEST(PolicyBrowserGuardAccept, SequencesRisePerConnection) {
    auto guard = handedOver();
    EXPECT_TRUE(guard.accept(report({}, 4), session(), kRevision));
    EXPECT_FALSE(guard.accept(report({}, 4), session(), kRevision));
    EXPECT_FALSE(guard.accept(report({}, 3), session(), kRevision));
    EXPECT_TRUE(guard.accept(report({}, 5, 101.0), session(), kRevision));
    // Another connection starts its own sequence and becomes the authenticated one.
    EXPECT_TRUE(guard.accept(report({}, 0, 102.0, "engine-2"), session(), kRevision));
    EXPECT_EQ(guard.authenticatedConnectionID(), "engine-2");
    EXPECT_EQ(guard.lastContactUptime(), 102.0);
    EXPECT_EQ(guard.sequences().at("engine-1"), 5);
    EXPECT_EQ(guard.sequences().at("engine-2"), 0);
}

TEST(PolicyBrowserGuardDisconnect, RevokedConnectionIsRefusedAndBrowsersCloseAtOnce) {
    auto guard = handedOver();
    ASSERT_TRUE(guard.accept(report({entry(200, kOldStart)}), session(), kRevision));
    guard.disconnect("engine-1");
    EXPECT_FALSE(guard.report().has_value());
    EXPECT_FALSE(guard.authenticatedConnectionID().has_value());
    // Sequence 9 is above the last accepted 1, so the refusal comes from the revocation and not
    // from the order of reports.
    EXPECT_FALSE(guard.accept(report({entry(200, kOldStart)}, 9, 101.0), session(), kRevision));

    // Only 1 s has passed since the report, so it is the lost connection, not the age of the
    // contact, that closes the browser.
    const auto decision = guard.evaluate(session(), kRevision, {chrome(200, kOldStart)}, 101.0, kBootClock);
    EXPECT_EQ(decision.closeImmediately, (std::vector<PolicyBrowserTarget>{{200, kOldStart}}));
    EXPECT_FALSE(decision.healthy);

    // A new handover forgets earlier revocations, unless it comes from a revoked connection.
    guard.beginHandover("engine-2", 110.0, false);
    EXPECT_TRUE(guard.revokedConnections().empty());
    guard.disconnect("engine-2");
    guard.beginHandover("engine-2", 120.0, false);
    EXPECT_EQ(guard.revokedConnections(), (std::set<std::string>{"engine-2"}));
    EXPECT_FALSE(guard.authenticatedConnectionID().has_value());
}

// Exactly `revocationCapacity` revoked connections fit, and an unrelated one is still heard. One
// more sets the overflow flag, after which even "engine-1", which was never disconnected, is
// refused.
TEST(PolicyBrowserGuardDisconnect, RevocationOverflowRefusesEverythingUntilTheNextHandover) {
    auto guard = handedOver();
    for (std::size_t i = 0; i < PolicyBrowserGuard::revocationCapacity; ++i) {
        guard.disconnect("gone-" + std::to_string(i));
    }
    EXPECT_FALSE(guard.revocationCapacityExceeded());
    EXPECT_TRUE(guard.accept(report({}), session(), kRevision));
    guard.disconnect("one-too-many");
    EXPECT_TRUE(guard.revocationCapacityExceeded());
    EXPECT_FALSE(guard.accept(report({}, 2, 101.0), session(), kRevision));

    // The handover clears the flag but authenticates nobody: "engine-3" was never disconnected,
    // yet it ends up as the one revoked connection.
    guard.beginHandover("engine-3", 130.0, false);
    EXPECT_FALSE(guard.revocationCapacityExceeded());
    EXPECT_EQ(guard.revokedConnections(), (std::set<std::string>{"engine-3"}));
    EXPECT_FALSE(guard.authenticatedConnectionID().has_value());
}

// A process is covered only when every profile reported for it is ready; one profile that is not
// ready is enough to make it uncovered.
TEST(PolicyBrowserGuardEvaluate, CoveredBrowserIsHealthy) {
    auto guard = handedOver();
    ASSERT_TRUE(guard.accept(report({entry(200, kOldStart, "Default"), entry(200, kOldStart, "Work")}), session(),
                             kRevision));
    const auto decision = guard.evaluate(session(), kRevision, {chrome(200, kOldStart)}, 102.0, kBootClock);
    // Nothing to reserve, both close lists empty, healthy.
    EXPECT_EQ(decision, (PolicyBrowserGuardDecision{0, {}, {}, true}));

    // One profile not ready: not covered, and long past its start-up grace.
    auto other = handedOver();
    ASSERT_TRUE(other.accept(report({entry(200, kOldStart, "Default"), entry(200, kOldStart, "Work", false)}),
                             session(), kRevision));
    const auto uncovered = other.evaluate(session(), kRevision, {chrome(200, kOldStart)}, 102.0, kBootClock);
    EXPECT_EQ(uncovered.closeAfterAllowance, (std::vector<PolicyBrowserTarget>{{200, kOldStart}}));
    // No reservation exists yet, so one second is asked for. The browser is listed for closing in
    // the same decision; once the caller has committed the second, a new evaluation leaves it out.
    EXPECT_EQ(uncovered.reservationMS, 1000u);
    EXPECT_FALSE(uncovered.healthy);
}

TEST(PolicyBrowserGuardEvaluate, OnlyApplicationRootsMeetingTheRequirementAreBrowsers) {
    auto guard = handedOver();
    auto helper = chrome(201, kOldStart);
    helper.isApplicationRoot = false;
    auto impostor = chrome(202, kOldStart);
    // The bundle identifier and path still look like Chrome, but without the satisfied requirement
    // they do not count. Both processes are ignored, so the result is the same as with no browser
    // running, healthy without a report.
    impostor.satisfiedDesignatedRequirements.clear();
    const auto decision = guard.evaluate(session(), kRevision, {helper, impostor}, 101.0, kBootClock);
    EXPECT_EQ(decision, (PolicyBrowserGuardDecision{0, {}, {}, true}));
}

TEST(PolicyBrowserGuardEvaluate, ContactAndOwnership) {
    struct Case {
        const char* name;
        double uptime;
        std::uint32_t uid;
        bool closedAtOnce;
    };
    // The contact dates from the handover at 100.0. At 105.0 it is 5 s old and still counts, at
    // 105.5 it does not, and at 99.0 it would lie ahead of the present. In the last case the
    // contact is 1 s old, so the other uid alone is the reason.
    const std::vector<Case> cases = {
        {"fresh contact", 105.0, kOwner, false},
        {"contact 5.5 s old", 105.5, kOwner, true},
        {"contact in the future", 99.0, kOwner, true},
        {"another user's browser", 101.0, 502, true},
    };
    for (const auto& c : cases) {
        auto guard = handedOver();
        const auto decision = guard.evaluate(session(), kRevision, {chrome(200, kOldStart, c.uid)}, c.uptime, kBootClock);
        // Without a report the browser is uncovered even in the first case; the test asks only
        // whether it is closed at once.
        EXPECT_EQ(!decision.closeImmediately.empty(), c.closedAtOnce) << c.name;
    }
    // Before any handover nothing is authenticated.
    PolicyBrowserGuard fresh;
    EXPECT_EQ(fresh.evaluate(session(), kRevision, {chrome(200, kOldStart)}, 1.0, kBootClock).closeImmediately.size(), 1u);
}

// The report of 100.0 is the last contact as well, so at 105.5 both are too old and the browser is
// closed at once rather than after an allowance.
TEST(PolicyBrowserGuardEvaluate, StaleReportCoversNothing) {
    auto guard = handedOver();
    ASSERT_TRUE(guard.accept(report({entry(200, kOldStart)}, 1, 100.0), session(), kRevision));
    EXPECT_TRUE(guard.evaluate(session(), kRevision, {chrome(200, kOldStart)}, 105.0, kBootClock).healthy);
    const auto decision = guard.evaluate(session(), kRevision, {chrome(200, kOldStart)}, 105.5, kBootClock);
    EXPECT_EQ(decision.closeImmediately, (std::vector<PolicyBrowserTarget>{{200, kOldStart}}));
    // A report of another revision no longer counts.
    auto revised = handedOver();
    ASSERT_TRUE(revised.accept(report({entry(200, kOldStart)}), session(), kRevision));
    // At 101.0 the report is 1 s old, so the revision, 4 against 3, is what makes it stop
    // counting.
    EXPECT_FALSE(revised.evaluate(session(), kRevision + 1, {chrome(200, kOldStart)}, 101.0, kBootClock).healthy);
}

TEST(PolicyBrowserGuardEvaluate, StartupGraceFollowsTheBrowsersAge) {
    auto guard = handedOver();
    const auto young = startedSecondsAgo(3);
    const auto old = startedSecondsAgo(30);
    const auto decision = guard.evaluate(session(), kRevision, {chrome(200, young), chrome(300, old)}, 101.0, kBootClock);
    // The grace is 10 s from the start of the browser. Three of them are gone, so the deadline is
    // 101 + 7 = 108; after 30 s none is left and the deadline is the present, 101. The key joins
    // pid and start, so a reused pid gets a deadline of its own.
    EXPECT_DOUBLE_EQ(guard.startupDeadlines().at("200:" + std::to_string(young)), 108.0);
    EXPECT_DOUBLE_EQ(guard.startupDeadlines().at("300:" + std::to_string(old)), 101.0);
    EXPECT_EQ(decision.closeAfterAllowance, (std::vector<PolicyBrowserTarget>{{300, old}}));
    EXPECT_FALSE(decision.healthy);

    // Only the young one: still in its grace, nothing charged, not healthy; the deadline is kept.
    auto graceOnly = handedOver();
    const auto waiting = graceOnly.evaluate(session(), kRevision, {chrome(200, young)}, 101.0, kBootClock);
    EXPECT_EQ(waiting, (PolicyBrowserGuardDecision{0, {}, {}, false}));
    // Both clocks move on by 3 s, as they would in reality. Uptime 104 is still before 108, so
    // nothing is due.
    const auto later = graceOnly.evaluate(session(), kRevision, {chrome(200, young)}, 104.0, kBootClock + 3);
    EXPECT_DOUBLE_EQ(graceOnly.startupDeadlines().at("200:" + std::to_string(young)), 108.0);
    EXPECT_TRUE(later.closeAfterAllowance.empty());
    // A start in the future gets no grace; a browser gone drops its deadline.
    const auto future = startedSecondsAgo(-2);
    graceOnly.evaluate(session(), kRevision, {chrome(400, future)}, 105.0, kBootClock);
    EXPECT_EQ(graceOnly.startupDeadlines().size(), 1u);
    EXPECT_DOUBLE_EQ(graceOnly.startupDeadlines().at("400:" + std::to_string(future)), 105.0);
}

TEST(PolicyBrowserGuardEvaluate, AllowanceReservations) {
    struct Case {
        const char* name;
        std::uint64_t used;
        double reservedSecondsAgo; // < 0: no reservation
        std::uint64_t reservation;
        bool closed;
    };
    // The allowance is 90'000 ms. With 89'000 used the remaining 1000 can just be reserved; with
    // 89'001 only 999 are left, less than a second, and nothing is. A reservation that ended 2.4 s
    // ago asks for 3000 to cover the gap, cut to 2000 when 88'000 are used. One that ended just
    // now asks for 1000.
    const std::vector<Case> cases = {
        {"89 000 used, no reservation", 89'000, -1, 1000, true},
        {"89 001 used", 89'001, -1, 0, true},
        {"expired 2.4 s ago, plenty left", 10'000, 2.4, 3000, true},
        {"expired 2.4 s ago, 2 s left", 88'000, 2.4, 2000, true},
        {"expired just now", 10'000, 0.0, 1000, true},
        {"all used", 90'000, -1, 0, true},
    };
    for (const auto& c : cases) {
        auto guard = handedOver();
        // 3 s after the handover, so the contact is fresh and the browser is not closed at once
        // for lack of it.
        const double uptime = 103.0;
        if (c.reservedSecondsAgo >= 0) {
            // The committed second starts 1 s before the wanted end: for 2.4 s ago it runs from
            // 99.6 to 100.6, which is 103.0 - 2.4.
            guard.commitReservation(uptime - c.reservedSecondsAgo - 1.0, 1000);
            ASSERT_DOUBLE_EQ(guard.reservedUntil(), uptime - c.reservedSecondsAgo) << c.name;
        }
        const auto decision = guard.evaluate(session(c.used), kRevision, {chrome(200, kOldStart)}, uptime, kBootClock);
        EXPECT_EQ(decision.reservationMS, c.reservation) << c.name;
        EXPECT_EQ(decision.closeAfterAllowance.size(), c.closed ? 1u : 0u) << c.name;
    }
}

TEST(PolicyBrowserGuardEvaluate, ReservationHoldsTheBrowserUntilItRunsOut) {
    auto guard = handedOver(true);
    EXPECT_DOUBLE_EQ(guard.reservedUntil(), 101.0);
    // Within the reservation made at arming: not due, nothing closed.
    auto decision = guard.evaluate(session(1000), kRevision, {chrome(200, kOldStart)}, 100.5, kBootClock);
    EXPECT_EQ(decision.reservationMS, 0u);
    EXPECT_TRUE(decision.closeAfterAllowance.empty());
    EXPECT_FALSE(decision.healthy);
    // Expired: charge, commit, evaluate again as the runtime does.
    decision = guard.evaluate(session(1000), kRevision, {chrome(200, kOldStart)}, 101.2, kBootClock);
    EXPECT_EQ(decision.reservationMS, 1000u);
    // The new second continues from the old end, 101.0 + 1.0 = 102.0, and not from 101.2. The 0.2
    // s that have already passed are thus paid for out of it.
    guard.commitReservation(101.2, decision.reservationMS);
    EXPECT_DOUBLE_EQ(guard.reservedUntil(), 102.0);
    // The used amount is now 1000 + 1000. It reaches the guard through the session, so whoever
    // commits a reservation must also add it there.
    decision = guard.evaluate(session(2000), kRevision, {chrome(200, kOldStart)}, 101.2, kBootClock);
    EXPECT_EQ(decision.reservationMS, 0u);
    EXPECT_TRUE(decision.closeAfterAllowance.empty());
    // With no running browser the reservation is cleared and the decision healthy.
    decision = guard.evaluate(session(2000), kRevision, {}, 101.3, kBootClock);
    EXPECT_EQ(decision, (PolicyBrowserGuardDecision{0, {}, {}, true}));
    EXPECT_EQ(guard.reservedUntil(), 0.0);
}

TEST(PolicyBrowserGuardReset, KeepsRevocations) {
    auto guard = handedOver(true);
    ASSERT_TRUE(guard.accept(report({}), session(), kRevision));
    // "engine-0" is not the connection in charge; disconnecting it only puts an id among the
    // revoked ones before the reset.
    guard.disconnect("engine-0");
    // Run for its side effect: a browser 1 s old leaves a start-up deadline behind, so that the
    // empty map checked below proves the reset.
    guard.evaluate(session(), kRevision, {chrome(200, startedSecondsAgo(1))}, 101.0, kBootClock);
    guard.resetTransientState();
    EXPECT_FALSE(guard.report().has_value());
    EXPECT_FALSE(guard.lastContactUptime().has_value());
    EXPECT_FALSE(guard.authenticatedConnectionID().has_value());
    EXPECT_TRUE(guard.sequences().empty());
    EXPECT_TRUE(guard.startupDeadlines().empty());
    EXPECT_EQ(guard.reservedUntil(), 0.0);
    // Revocations outlive the reset, so a connection refused before it is not let in again by it.
    EXPECT_EQ(guard.revokedConnections(), (std::set<std::string>{"engine-0"}));
}
