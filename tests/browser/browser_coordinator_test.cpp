/*
 * Drives BrowserCoordinator through the fixture and checks its replies, browser states, snapshots
 * and calls to its neighbours. A typical test starts the coordinator, adopts a policy, binds a
 * connection with hello and then sends page events. That order matters: unbound connections are
 * refused, and a page gets tab state during a session. An assessment id from a navigate reply is
 * what a later classify request must hand back. Time-dependent tests move the virtual clock to
 * just before and just after a limit. The final test uses no coordinator and checks the real
 * liveness function against the test process.
 */
#include <gtest/gtest.h>
#include <fstream>
#include "platform/proc/start_identity.hpp"

#include "browser_coordinator_fixture.hpp"

namespace quenlith::browser {
namespace {

using testing::classifyRequest;
using testing::helloRequest;
using testing::kDigest;
using testing::kSessionID;
using testing::navigateRequest;
using testing::plainRequest;
using B = BrowserIdentity;
using Op = BrowserOperation;

class Coordinator : public testing::CoordinatorTest {};

// Follows the browser states through the launch handshake, which ends when a process is 10 s old.
// Until then a missing, outdated or unready connection shows as "connecting"; afterwards the
// specific reason appears.
TEST_F(Coordinator, ReadinessDuringASession) {
    ASSERT_TRUE(coordinator->start());
    // At 20 s old Chrome is past the handshake, so "connecting" cannot hide the result.
    running({process(B::chrome, 100, 20)});
    send(B::chrome, helloRequest("profile-1", "control"), "control");
    EXPECT_EQ(state(B::chrome), "extension_required") << "a control connection alone is never ready";

    adopt();
    // Firefox is 3 s old, which leaves 7 s of its handshake.
    running({process(B::chrome, 100, 20), process(B::firefox, 200, 3)});
    EXPECT_EQ(state(B::firefox), "connecting") << "inside the handshake";
    send(B::firefox, helloRequest("profile-1", std::nullopt, 4, "1.0"), "ff");
    EXPECT_EQ(state(B::firefox), "connecting") << "an outdated extension waits out the handshake";
    // 3 s of age plus 7 s is exactly 10 s, and the handshake counts as over at that point.
    advance(7.0);
    EXPECT_EQ(state(B::firefox), "extension_outdated");

    running({process(B::chrome, 100, 20), process(B::firefox, 200, 10), process(B::brave, 300, 1)});
    send(B::brave, helloRequest("profile-1"), "brave");
    EXPECT_EQ(state(B::brave), "ready") << "a ready data connection wins inside the handshake";
    // A second profile, so the first connection is not evicted. Its denied permission holds the
    // whole browser back although profile-1 is ready.
    auto unready = helloRequest("profile-2", std::nullopt, 4, "1.40.0", {true, true, true, "granted", "denied"});
    send(B::brave, unready, "brave2");
    EXPECT_EQ(state(B::brave), "connecting") << "an unready data connection waits out the handshake";
    // Brave was 1 s old, so it is now 11 s old and the real reason shows.
    advance(10.0);
    EXPECT_EQ(state(B::brave), "permissions_required");

    // The control connection is still bound here; losing the data connection alone is enough for
    // "disconnected". The state does not fall back to "extension_required", because a data
    // connection has been seen.
    send(B::chrome, helloRequest("profile-1"), "chrome-data");
    coordinator->disconnected("chrome-data");
    EXPECT_EQ(state(B::chrome), "disconnected") << "once connected, a lost connection is a disconnection";
}

TEST_F(Coordinator, SafariReadiness) {
    ASSERT_TRUE(coordinator->start());
    // Safari is 30 s old, beyond the 10 s launch handshake, so the "connecting" seen later follows
    // from the refresh and its ping.
    running({process(B::safari, 100, 30)});
    safari->enabled = false;
    coordinator->refreshSafariState();
    send(B::safari, helloRequest("profile-1", "control"), "control");
    EXPECT_EQ(state(B::safari), "extension_required") << "a disabled extension before any connection";

    safari->enabled = true;
    coordinator->refreshSafariState();
    EXPECT_EQ(safari->messages, 1) << "Safari runs and the extension is enabled: pinged";
    EXPECT_EQ(state(B::safari), "connecting");
    // The wait after the ping is still running at 1.9 s and over at 1.9 + 0.2 = 2.1 s.
    advance(1.9);
    EXPECT_EQ(state(B::safari), "connecting");
    advance(0.2);
    EXPECT_EQ(state(B::safari), "disconnected");

    running({});
    coordinator->refreshSafariState();
    EXPECT_EQ(safari->messages, 1) << "no message while Safari is not running";
}

// Walks a preflight through no transport, unprotected browsers, approval, and the adoption that
// uses the approval up.
TEST_F(Coordinator, Preflight) {
    {
        // The coordinator from SetUp was never started, so the preflight reports the transport and
        // does not get as far as the browsers.
        const auto down = coordinator->beginSessionPreflight();
        EXPECT_EQ(down, (BrowserCoordinator::PreflightResult{false, true, "Quenlith browser transport is unavailable."}));
    }
    // A new coordinator, so nothing from the refused preflight carries over into the timing
    // checks.
    coordinator->stop();
    coordinator = BrowserCoordinator::create(dependencies());
    ASSERT_TRUE(coordinator->start());
    safari->enabled = false;
    // The preflight refreshes discovery, so the workspace must list these processes as well;
    // running alone would not do.
    installRunning({process(B::safari, 100, 30), process(B::firefox, 200, 30), process(B::chrome, 300, 30)});
    send(B::chrome, helloRequest("profile-1"), "chrome");
    const double before = clock->awakeUptimeSeconds();
    const auto result = coordinator->beginSessionPreflight();
    // The call returns to the test directly, yet 2 s pass on the virtual clock: the preflight
    // itself waits for browsers to connect.
    EXPECT_DOUBLE_EQ(clock->awakeUptimeSeconds() - before, 2.0) << "waits out the connection window";
    // Chrome has a ready data connection and is left out. The names come in a fixed order, not in
    // the order in which the processes were listed.
    EXPECT_EQ(result, (BrowserCoordinator::PreflightResult{false, false, "Fix browser protection for: Firefox, Safari."}));
    EXPECT_FALSE(coordinator->sessionPreflightApproved());
    // A failed preflight leaves the start pending, which is what lets the retry below skip the
    // wait.
    EXPECT_EQ(coordinator->readinessSnapshot().protection["starting"], true);

    // With the two unprotected browsers closed, the retry succeeds at the same instant.
    installRunning({process(B::chrome, 300, 30)});
    const double again = clock->awakeUptimeSeconds();
    EXPECT_EQ(coordinator->beginSessionPreflight(), (BrowserCoordinator::PreflightResult{true, false, "ready"}));
    EXPECT_DOUBLE_EQ(clock->awakeUptimeSeconds(), again) << "the window is not restarted";
    EXPECT_TRUE(coordinator->sessionPreflightApproved());
    // Asking again after approval repeats the answer and does not withdraw it.
    EXPECT_EQ(coordinator->beginSessionPreflight().message, "ready");
    // Adoption consumes the approval and ends the starting phase, so a later session needs its own
    // preflight.
    adopt();
    EXPECT_FALSE(coordinator->sessionPreflightApproved());
    EXPECT_EQ(coordinator->readinessSnapshot().protection["starting"], false);
}

TEST_F(Coordinator, AdoptionChecks) {
    // Each row spoils one argument of an otherwise valid adoption, so a refusal can be traced to
    // that argument. The digest must be 64 lower-case characters, the id a lower-case UUID and the
    // revision above 0.
    const std::vector<std::tuple<std::string, std::string, std::int64_t, std::string, std::string>> refused = {
        {"upper-case id", "4F9C1A52-7B3E-4D21-9A8E-2C5D6E7F8A9B", 1, kDigest, "blocklist"},
        {"no UUID", "session-1", 1, kDigest, "blocklist"},
        {"revision 0", kSessionID, 0, kDigest, "blocklist"},
        {"63 characters", kSessionID, 1, std::string(63, 'd'), "blocklist"},
        {"upper-case digest", kSessionID, 1, std::string(64, 'D'), "blocklist"},
        {"mode", kSessionID, 1, kDigest, "everything"},
    };
    for (const auto& [name, id, revision, digest, mode] : refused) {
        EXPECT_FALSE(coordinator->adoptGuardianPolicy(id, revision, digest, {}, mode, 0, true)) << name;
    }
    // A refused adoption leaves no trace: the phase has not moved.
    EXPECT_EQ(coordinator->phase(), BrowserCoordinator::SessionPhase::idle);

    // Starts at revision 2 so that there is an older revision to refuse. The coordinator is not
    // started here; adoption does not need the transport.
    adopt(kSessionID, 2);
    EXPECT_EQ(coordinator->currentPolicyDigest(kSessionID, 2), kDigest);
    // The lookup wants the exact revision; an older one gets nothing rather than the current
    // digest.
    EXPECT_EQ(coordinator->currentPolicyDigest(kSessionID, 1), std::nullopt);
    // Revisions may not go back, and a revision stands for one digest: 2 with other content is
    // refused, while a repeat of the same triple is accepted.
    EXPECT_FALSE(coordinator->adoptGuardianPolicy(kSessionID, 1, kDigest, {}, "blocklist", 0, true)) << "older revision";
    EXPECT_FALSE(coordinator->adoptGuardianPolicy(kSessionID, 2, std::string(64, 'e'), {}, "blocklist", 0, true))
        << "another digest at the same revision";
}

// Same triple: epoch, pages and work kept; new revision: a new epoch, assessments invalidated; another
// session: pages cleared.
TEST_F(Coordinator, AdoptionKeepsOrRenewsThePageState) {
    ASSERT_TRUE(coordinator->start());
    adopt();
    send(B::chrome, helloRequest("profile-1"));
    const auto first = send(B::chrome, navigateRequest("https://example.com/a"));
    ASSERT_TRUE(first.snapshot && first.snapshot->tab && first.snapshot->tab->assessmentID);
    const auto assessment = *first.snapshot->tab->assessmentID;
    // Both counters are compared with their values here, because the first adoption may already
    // have raised them.
    const int clears = engine->cacheClears;
    const int announced = announcements;

    adopt();
    // A snapshot read does not navigate, so the page keeps its assessment unless the adoption
    // itself dropped it.
    auto read = send(B::chrome, [] {
        auto r = plainRequest(Op::uiSnapshot);
        r.tabID = "tab-00001";
        return r;
    }());
    ASSERT_TRUE(read.snapshot->tab);
    EXPECT_EQ(read.snapshot->tab->assessmentID, assessment) << "same session, digest and revision";
    EXPECT_EQ(engine->cacheClears, clears);
    EXPECT_EQ(announcements, announced);

    // The digest is unchanged; the higher revision alone is enough to renew the epoch.
    adopt(kSessionID, 2);
    EXPECT_EQ(announcements, announced + 1) << "a changed policy announces availability";
    // URL, tab and fingerprint still match the page, so the refusal comes down to the assessment
    // id.
    const auto stale = send(B::chrome, classifyRequest("https://example.com/a", assessment));
    EXPECT_EQ(stale.error, "stale_assessment") << "a new revision invalidates the assessment";

    const std::string other = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
    // Registers a page under the current session first, so that its absence below can be put down
    // to the change of session.
    send(B::chrome, navigateRequest("https://example.com/b", "tab-00002"));
    adopt(other, 1);
    auto gone = plainRequest(Op::uiSnapshot);
    gone.tabID = "tab-00002";
    EXPECT_FALSE(send(B::chrome, gone).snapshot->tab) << "another session clears the pages";
}

TEST_F(Coordinator, SessionEnd) {
    ASSERT_TRUE(coordinator->start());
    adopt();
    send(B::chrome, helloRequest("profile-1"));
    EXPECT_EQ(send(B::chrome, plainRequest(Op::sessionStatus)).sessionID, kSessionID);
    const int announced = announcements;
    // Ending the session keeps the connection bound: the status request below is answered without
    // a new hello.
    coordinator->sessionDidEnd();
    const auto status = send(B::chrome, plainRequest(Op::sessionStatus));
    EXPECT_EQ(status.sessionActive, false);
    EXPECT_EQ(status.sessionID, std::nullopt);
    EXPECT_EQ(coordinator->currentPolicyDigest(kSessionID, 1), std::nullopt);
    EXPECT_EQ(announcements, announced + 1);
    const int clears = engine->cacheClears;
    // Repeating this triple during a session leaves the cache alone. After the end nothing is left
    // to match, so the same triple clears it once.
    adopt();
    EXPECT_EQ(engine->cacheClears, clears + 1) << "the same id after the end is a new session";
}

TEST_F(Coordinator, RequestChecks) {
    ASSERT_TRUE(coordinator->start());
    // Common checks.
    {
        // Built by hand, because send would fill in the matching family. The reply is read without
        // running the dispatcher, so this refusal must come from within handle.
        std::optional<BrowserResponse> reply;
        coordinator->handle(NativeHostRequest{BrowserFamily::firefox, B::chrome, helloRequest("profile-0")}, "c",
                            [&](BrowserResponse r) { reply = r; });
        EXPECT_EQ(reply->error, "invalid_request") << "family differs from the catalogue's";
    }
    auto old = plainRequest(Op::sessionStatus);
    old.v = 3;
    // Connection c1 has not said hello yet, but the error is not "hello_required": the version is
    // checked before the binding. The failure repeats the version that was sent, 3.
    EXPECT_EQ(send(B::chrome, old), BrowserResponse::failure(Op::sessionStatus, "extension_outdated", 3));

    // Hello with v 3 binds, then says it is outdated.
    EXPECT_EQ(send(B::chrome, helloRequest("profile-1", std::nullopt, 3)), BrowserResponse::failure(Op::hello, "extension_outdated", 3));
    EXPECT_TRUE(send(B::chrome, plainRequest(Op::sessionStatus)).ok) << "bound";
    // A binding belongs to one connection; the hello on c1 does nothing for another name.
    EXPECT_EQ(send(B::chrome, plainRequest(Op::sessionStatus), "unbound").error, "hello_required");

    const auto hello = send(B::chrome, helloRequest("profile-1"), "c1");
    EXPECT_TRUE(hello.ok);
    EXPECT_EQ(hello.sessionActive, false);
    EXPECT_FALSE(hello.sessionID);

    // Roles: status needs data, cancel needs control.
    auto status = plainRequest(Op::status);
    status.capabilities = testing::readyCapabilities();
    send(B::chrome, helloRequest("profile-1", "control"), "ctl");
    // A bound connection in the wrong role gets the same error as one that never said hello.
    EXPECT_EQ(send(B::chrome, status, "ctl").error, "hello_required");
    EXPECT_TRUE(send(B::chrome, status, "c1").ok);
    auto cancel = plainRequest(Op::cancel);
    cancel.connectionRole = "control";
    EXPECT_EQ(send(B::chrome, cancel, "c1").error, "hello_required");
    EXPECT_TRUE(send(B::chrome, cancel, "ctl").ok);

    auto theme = plainRequest(Op::setTheme);
    theme.theme = "dark";
    // The connection is bound and the request well formed, so this error concerns the operation
    // itself.
    EXPECT_EQ(send(B::chrome, theme).error, "engine_required") << "the application's build";

    // Eviction by a second hello of the same profile and role.
    adopt();
    // c2 takes over the profile's data role, and c1 loses its binding at once although it was
    // never closed.
    EXPECT_TRUE(send(B::chrome, helloRequest("profile-1"), "c2").ok);
    EXPECT_EQ(send(B::chrome, navigateRequest("https://example.com/"), "c1").error, "hello_required");
    EXPECT_TRUE(send(B::chrome, navigateRequest("https://example.com/"), "c2").ok);

    auto action = plainRequest(Op::actionResult);
    action.submissionID = "submission-1";
    action.accepted = true;
    // No submission was classified in this test: an action result needs a bound connection, not a
    // known submission id.
    EXPECT_TRUE(send(B::chrome, action, "c2").ok);
    EXPECT_EQ(send(B::chrome, action, "nobody").error, "hello_required");
}

// Without a session a page event still succeeds and returns a snapshot, but no page is tracked and
// hence no assessment issued.
TEST_F(Coordinator, PageEventsOutsideASessionCarryNoTab) {
    ASSERT_TRUE(coordinator->start());
    send(B::chrome, helloRequest("profile-1"));
    const auto reply = send(B::chrome, navigateRequest("https://example.com/"));
    ASSERT_TRUE(reply.ok && reply.snapshot);
    EXPECT_FALSE(reply.snapshot->sessionActive);
    EXPECT_FALSE(reply.snapshot->tab);
    // "light" is the theme returned by the fixture's preferences callback.
    EXPECT_EQ(reply.snapshot->theme, "light") << "session fields from the session manager";
    // The assessment id is invented, yet the error names the session: that check comes before the
    // one on the assessment.
    EXPECT_EQ(send(B::chrome, classifyRequest("https://example.com/", "assessment-1")).error, "session_inactive");
}

// Takes one page from navigation through refused and accepted classify requests to the decision,
// then shows a site rule deciding without the model.
TEST_F(Coordinator, Classification) {
    ASSERT_TRUE(coordinator->start());
    adopt(kSessionID, 1, kDigest,
          {neighbours::BrowserRule{"5d7e8f90-1a2b-4c3d-8e4f-5a6b7c8d9e0f", "blocked.example", true, "close"}});
    send(B::chrome, helloRequest("profile-1"));
    const auto page = send(B::chrome, navigateRequest("https://example.com/a"));
    const auto id = page.snapshot->tab->assessmentID.value();

    // Three requests, each wrong in one respect: URL, assessment id, tab. None uses up the
    // assessment, as the valid request below still succeeds with the same id.
    EXPECT_EQ(send(B::chrome, classifyRequest("https://example.com/other", id)).error, "stale_assessment") << "URL";
    EXPECT_EQ(send(B::chrome, classifyRequest("https://example.com/a", "not-this-one")).error, "stale_assessment");
    EXPECT_EQ(send(B::chrome, classifyRequest("https://example.com/a", id, "submission-s", "tab-00009")).error, "stale_assessment")
        << "another page";

    std::optional<BrowserResponse> reply;
    // Calls handle directly because the reply waits for the session; send would record a failure
    // at once.
    coordinator->handle(NativeHostRequest{BrowserFamily::chromium, B::chrome, classifyRequest("https://example.com/a", id)},
                        "c1", [&](BrowserResponse r) { reply = r; });
    ASSERT_EQ(session->pending(), 1u);
    const auto identity = session->front().encoderIdentity.value_or("");
    // The encoder identity ties image work to one page of one epoch. It starts with the epoch,
    // names family, browser, profile and tab as "chromium:chrome:profile-1:tab-00001", and ends
    // with the document fingerprint, so a change in one of these gives a different identity.
    EXPECT_NE(identity.find("|chromium:chrome:profile-1:tab-00001|"), std::string::npos) << identity;
    EXPECT_TRUE(identity.ends_with("|" + testing::kFingerprint)) << identity;
    // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens. Digits and
    // hyphens pass the test too, since it rules out just lower-case letters.
    EXPECT_TRUE(std::none_of(identity.begin(), identity.begin() + 36, [](char c) { return std::islower(c); }))
        << "upper-case epoch " << identity;
    EXPECT_FALSE(reply);
    // Releasing the decision delivers the reply before the call returns, so it can be checked
    // straight away.
    session->release(testing::pageDecision("FOCUSED"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->action, BrowserAction{"none"});
    ASSERT_TRUE(reply->classification);
    EXPECT_EQ(reply->classification->classification, "FOCUSED");
    EXPECT_EQ(reply->snapshot->tab->status, "focused");
    // The three refused requests left no decision behind.
    EXPECT_EQ(coordinator->decisions().size(), 1u);

    // A second page while the pipeline is full: no reservation, so it is asked again in a second.
    const auto blocked = send(B::chrome, navigateRequest("https://blocked.example/x", "tab-00002"));
    EXPECT_FALSE(blocked.snapshot->tab->assessmentID) << "a site rule decides without the model";
}

TEST_F(Coordinator, NoReservationAsksAgainLater) {
    ASSERT_TRUE(coordinator->start());
    adopt();
    send(B::chrome, helloRequest("profile-1"));
    // Two reservations fill the slots; the third page gets none.
    EXPECT_TRUE(send(B::chrome, navigateRequest("https://a.example/", "tab-00001")).snapshot->tab->assessmentID);
    EXPECT_TRUE(send(B::chrome, navigateRequest("https://b.example/", "tab-00002")).snapshot->tab->assessmentID);
    const auto third = send(B::chrome, navigateRequest("https://c.example/", "tab-00003"));
    EXPECT_FALSE(third.snapshot->tab->assessmentID);
    // Without a slot the page is told to ask again after 1000 ms instead of being refused.
    EXPECT_EQ(third.snapshot->tab->checkAfterMS, 1000.0);

    // Closing a page releases its capture and drops the cached image work.
    const int invalidations = engine->invalidationCount();
    auto closed = plainRequest(Op::pageEvent);
    closed.tabID = "tab-00001";
    closed.event = "closed";
    send(B::chrome, closed);
    EXPECT_EQ(engine->invalidationCount(), invalidations + 1);
    // Two slots were taken and the close freed one, so the third page now gets the assessment it
    // was denied before.
    EXPECT_TRUE(send(B::chrome, navigateRequest("https://c.example/", "tab-00003")).snapshot->tab->assessmentID);
}

TEST_F(Coordinator, OverloadedAndClosedConnections) {
    auto d = dependencies();
    // With room for nothing in the queue, a page is tracked and told when to ask again but gets no
    // assessment.
    d.maximumQueued = 0;
    coordinator->stop();
    coordinator = BrowserCoordinator::create(d);
    ASSERT_TRUE(coordinator->start());
    adopt();
    send(B::chrome, helloRequest("profile-1"));
    const auto page = send(B::chrome, navigateRequest("https://example.com/"));
    ASSERT_TRUE(page.snapshot->tab);
    EXPECT_FALSE(page.snapshot->tab->assessmentID) << "no reservation when nothing is admitted";
    EXPECT_EQ(page.snapshot->tab->checkAfterMS, 1000.0);

    // The old coordinator is stopped before its replacement starts, because both use the same
    // socket path.
    coordinator->stop();
    coordinator = BrowserCoordinator::create(dependencies());
    ASSERT_TRUE(coordinator->start());
    adopt();
    send(B::chrome, helloRequest("profile-1"));
    const auto id = send(B::chrome, navigateRequest("https://example.com/")).snapshot->tab->assessmentID.value();
    EXPECT_TRUE(coordinator->pipeline()->hasCaptureReservation(id));
    // Without this release the slots would stay taken by pages that can no longer send their
    // capture, since the browser's connection is gone.
    coordinator->disconnected("c1");
    EXPECT_FALSE(coordinator->pipeline()->hasCaptureReservation(id)) << "a closed connection releases its captures";
}

TEST_F(Coordinator, ProtectionAndHealth) {
    ASSERT_TRUE(coordinator->start());
    // The test's own pid names a process that surely exists. 4242 is invented and counts as live
    // through the fixture's liveness callback.
    running({process(B::chrome, ::getpid(), 30), process(B::firefox, 4242, 30)});
    EXPECT_TRUE(coordinator->readinessSnapshot().protection["incidents"].empty()) << "no session, no incidents";
    ASSERT_TRUE(coordinator->adoptGuardianPolicy(kSessionID, 1, kDigest, {}, "blocklist", 30000, false));
    auto protection = coordinator->readinessSnapshot().protection;
    ASSERT_EQ(protection["incidents"].size(), 2u);
    EXPECT_EQ(protection["incidents"][0]["used_seconds"], 60.0);
    EXPECT_EQ(protection["incidents"][0]["draining"], true);
    EXPECT_EQ(protection["authority"], "guardian");

    // No new process list is sent: liveness is asked again when the snapshot is read, so an exited
    // process vanishes from incidents and status at once.
    dead.insert(4242);
    EXPECT_EQ(coordinator->readinessSnapshot().protection["incidents"].size(), 1u) << "an exited process has no incident";
    EXPECT_EQ(state(B::firefox), "<no row>");
    // The new revision is needed for the changed values to be adopted; with them the incident is
    // back at 0 used seconds.
    ASSERT_TRUE(coordinator->adoptGuardianPolicy(kSessionID, 2, kDigest, {}, "blocklist", 120000, true));
    EXPECT_EQ(coordinator->readinessSnapshot().protection["incidents"][0]["used_seconds"], 0.0);

    // Health: one "missing" evidence without a data connection, one per data profile with.
    platform::workspace::RunningApplication app;
    app.pid = ::getpid();
    app.bundleIdentifier = BrowserCatalog::byIdentity().at(B::chrome).macBundleIdentifier;
    workspace->running = {app};
    auto health = coordinator->browserHealthSnapshot();
    // A running browser without a data connection is still listed, with the placeholder profile
    // "missing" and not ready, so its lack of protection is visible.
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].profileIdentifier, "missing");
    EXPECT_FALSE(health[0].ready);
    // Two profiles of one process give two entries that share the start identity and differ in the
    // profile identifier.
    send(B::chrome, helloRequest("profile-1"), "c1");
    send(B::chrome, helloRequest("profile-2"), "c2");
    health = coordinator->browserHealthSnapshot();
    ASSERT_EQ(health.size(), 2u);
    EXPECT_EQ(health[0].startIdentity, health[1].startIdentity);
    EXPECT_NE(health[0].profileIdentifier, health[1].profileIdentifier);
    EXPECT_TRUE(health[0].ready);
}

TEST_F(Coordinator, DebugView) {
    ASSERT_TRUE(coordinator->start());
    send(B::chrome, helloRequest("profile-solo", "control"), "a-control");
    send(B::chrome, helloRequest("profile-old", std::nullopt, 4, "1.0"), "b-old");
    // The rows come with profile-old first, although profile-solo connected first and under the
    // earlier connection name, "a-control". That fits an order by profile name.
    const auto debug = coordinator->debugSnapshot();
    EXPECT_EQ(debug["session_phase"], "idle");
    ASSERT_EQ(debug["profiles"].size(), 2u);
    const auto& old = debug["profiles"][0];
    EXPECT_EQ(old["profile"], "profile-old");
    EXPECT_EQ(old["state"], "extension_outdated");
    const auto& solo = debug["profiles"][1];
    // The profile as a whole follows its data lane: a ready control lane does not make it
    // connected.
    EXPECT_EQ(solo["state"], "disconnected");
    EXPECT_EQ(solo["lanes"]["control"]["state"], "ready");
    // Compares the whole object, so a disconnected lane must hold its state and no further field.
    // The extra brackets keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(solo["lanes"]["data"], (JSONValue{{"state", "disconnected"}}));
    EXPECT_TRUE(debug["classifier"].contains("recent"));
}

// Checks when the coordinator asks for attention by itself: once a browser's 10 s handshake has
// run out during a session.
TEST_F(Coordinator, DiscoveryWindows) {
    ASSERT_TRUE(coordinator->start());
    running({process(B::chrome, 100, 4)});
    advance(20);
    EXPECT_EQ(attention, 0) << "outside a session no window is armed";
    adopt();
    // Firefox is 4 s old, so 6 s remain: 4 + 5.9 = 9.9 s is still inside the handshake, and
    // another 0.2 s makes 10.1 s.
    running({process(B::firefox, 200, 4)});
    EXPECT_EQ(state(B::firefox), "connecting");
    advance(5.9);
    EXPECT_EQ(attention, 0);
    advance(0.2);
    EXPECT_EQ(attention, 1) << "re-evaluated when the handshake ends";
    // Firefox's window has already fired and does not fire again; the single extra call belongs to
    // Brave.
    running({process(B::firefox, 200, 4), process(B::brave, 300, -50)});
    EXPECT_EQ(attention, 2) << "a launch in the future counts as 10 s old: re-evaluated at once";
    EXPECT_EQ(state(B::brave), "extension_required");

    // A second process moves the first sighting to the earliest launch; one exiting changes nothing.
    running({process(B::firefox, 200, 30), process(B::firefox, 201, 2)});
    EXPECT_EQ(state(B::firefox), "extension_required") << "the earliest process is 30 s old";
    running({process(B::firefox, 200, 30)});
    EXPECT_EQ(state(B::firefox), "extension_required");
    running({});
    EXPECT_EQ(state(B::firefox), "<no row>");
}

TEST_F(Coordinator, Fixes) {
    // The Firefox case below opens this file, which has to exist on disk for the fix to succeed.
    std::ofstream(root.path() / "Quenlith-Firefox.xpi") << "xpi";
    // Opera is left out on purpose: it serves as the browser that is not installed.
    for (const auto b : {B::firefox, B::brave, B::chrome, B::edge}) {
        const auto& row = BrowserCatalog::byIdentity().at(b);
        workspace->installed[row.macBundleIdentifier] = "/opt/" + row.displayName;
    }
    // Browser, state word and the page expected to open. The word matters for Firefox and Brave,
    // where missing permissions lead to a settings page and no word leads to an installation
    // source; Chrome gets its extensions page in both cases.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"firefox", "permissions_required", "about:addons"},
        {"firefox", std::nullopt, (root.path() / "Quenlith-Firefox.xpi").string()},
        {"brave", std::nullopt, std::string(BrowserCatalog::chromiumStoreURL)},
        {"brave", "permissions_required", BrowserCoordinator::chromiumExtensionsPage},
        {"chrome", std::nullopt, BrowserCoordinator::chromiumExtensionsPage},
        {"chrome", "permissions_required", BrowserCoordinator::chromiumExtensionsPage},
        {"edge", "extension_outdated",
         BrowserCatalog::byIdentity().at(B::edge).setupURL.value_or(std::string(BrowserCatalog::chromiumStoreURL))},
    };
    for (const auto& [browser, word, page] : cases) {
        // Cleared for each case, so the size of 1 counts the page opened by this fix alone.
        workspace->opened.clear();
        EXPECT_TRUE(coordinator->fix(browser, word)) << browser;
        ASSERT_EQ(workspace->opened.size(), 1u) << browser;
        EXPECT_EQ(workspace->opened[0].first, page) << browser << " " << word.value_or("-");
        // The applications were registered as "/opt/" plus the display name, so the last path
        // component tells which browser was asked to open the page.
        EXPECT_EQ(workspace->opened[0].second.filename(), BrowserCatalog::byIdentity().at(*fromRawValue<B>(browser)).displayName);
    }
    workspace->opened.clear();
    EXPECT_FALSE(coordinator->fix("netscape", std::nullopt));
    EXPECT_FALSE(coordinator->fix("safari", std::nullopt)) << "Safari settings cannot open here";
    EXPECT_FALSE(coordinator->fix("opera", std::nullopt)) << "not installed";
    // The same call succeeded in the table above; the missing file is the one difference.
    std::filesystem::remove(root.path() / "Quenlith-Firefox.xpi");
    EXPECT_FALSE(coordinator->fix("firefox", std::nullopt)) << "no add-on file";
    // None of the refused fixes opened anything on the way to failing.
    EXPECT_TRUE(workspace->opened.empty());
}

TEST_F(Coordinator, StartWhileStartedReplacesTheServer) {
    ASSERT_TRUE(coordinator->start());
    send(B::chrome, helloRequest("profile-1"), "c1");
    // A second start without a stop must succeed, and taking down the first server must not remove
    // the socket file of the second, which the next check looks for.
    ASSERT_TRUE(coordinator->start());
    EXPECT_TRUE(std::filesystem::exists(root.path() / "group/browser-v1.sock"));
    EXPECT_EQ(coordinator->readinessSnapshot().protection["transport_healthy"], true);
    coordinator->stop();
    // The snapshot can still be read after stop and then reports the transport as down.
    EXPECT_EQ(coordinator->readinessSnapshot().protection["transport_healthy"], false);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "group/browser-v1.sock"));
    // After a stop the preflight gives the same answer as on a coordinator that never started.
    EXPECT_EQ(coordinator->beginSessionPreflight().message, "Quenlith browser transport is unavailable.");
}

TEST(BrowserProcessLiveness, RecordedLaunchTimeMustMatchExactly) {
    const auto start = platform::proc::startIdentity(::getpid());
    ASSERT_TRUE(start);
    // Start identities are divided by 1e6 to give the launch time in seconds, the same conversion
    // the liveness check has to agree with exactly.
    const double launch = static_cast<double>(*start) / 1e6;
    EXPECT_TRUE(browserProcessIsLive({B::chrome, ::getpid(), launch, "", ""}));
    // 1e-6 s is one unit of the start identity, so even the smallest step counts as another
    // process. This keeps a reused pid from passing for the recorded one.
    EXPECT_FALSE(browserProcessIsLive({B::chrome, ::getpid(), launch + 1e-6, "", ""}));
    EXPECT_FALSE(browserProcessIsLive({B::chrome, 1, launch, "", ""}));
}

} // namespace
} // namespace quenlith::browser
