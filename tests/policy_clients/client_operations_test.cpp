/*
 * Runs a PolicyClient against a scripted daemon and checks both ends of each call: the value or
 * error the client gives back, and the messages, call counts and connections the daemon saw. A
 * test scripts the replies it needs, or leaves the daemon's own, then calls the client and decodes
 * the argument that arrived. Replies and capabilities must be set before the call that depends on
 * them, because the client learns the capabilities from the hello. Clients made by one fixture
 * share its transport and daemon, so the daemon's counts add up across them. The helpers at the
 * top build a healthy active state, from which tests depart one detail at a time.
 */
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "policy_browser_catalog/browser_enforcement_catalog.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "support/neighbour_fakes.hpp"

namespace quenlith::clients::test {
namespace {

using policy::PolicyResultCode;

const std::string kSession = "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b";
// The policy identifier alone. A browser rule's id is "site-" followed by it, and the begin
// request is expected to carry it without that prefix.
const std::string kRule = "8d0c3f4e-6a41-4b4f-9b7e-2d3c1f0a5e61";

// A 25-minute normal blocklist session of goal "Write" listing nothing, with its site rules.
PolicySessionStart writing(std::int64_t minutes = 25, std::vector<neighbours::BrowserRule> rules = {}) {
    // Fields not set here keep their defaults, and tests count on that: a start from this helper
    // is expected to go out with the timing mode "fixed_finish".
    PolicySessionStart start;
    start.goal = "Write";
    // The start is in minutes but the request is in milliseconds, so 25 here arrives at the daemon
    // as 25 * 60 * 1000 = 1500000.
    start.durationMinutes = minutes;
    start.siteRules = std::move(rules);
    return start;
}

// The browser protection of a test: evidence and an adopted digest as scripted.
struct FakeBrowsers final : quenlith::testing::FakeBrowserCoordinatorBase {
    // Empty means that no policy has been adopted yet; a heartbeat is then refused before anything
    // is sent.
    std::optional<std::string> digest;
    std::vector<neighbours::BrowserHealthEvidence> evidence;
    // Ignores its arguments, so the scripted digest answers for whichever session and revision the
    // client asks about.
    std::optional<std::string> currentPolicyDigest(const std::string&, std::int64_t) override { return digest; }
    std::vector<neighbours::BrowserHealthEvidence> browserHealthSnapshot() override { return evidence; }
};

struct FakeEngine final : quenlith::testing::FakeLlamaEngineBase {
    // Not ready until a test says so. The client combines this with each browser's own evidence,
    // so a ready browser is still reported as not ready while this is false.
    bool ready = false;
    neighbours::RuntimeHealth runtimeHealthSnapshot() override { return {ready, false}; }
};

// The base state of the status tests, with ten minutes left by default. Tests that need a
// malformed status change its archived form instead of building another one.
policy::PolicyStatusResponseV1 activeStatus(std::uint64_t remainingMS = 600000) {
    return policy::PolicyStatusResponseV1(PolicyResultCode::ok, policy::PolicyPhase::active, policy::PolicyMode::normal,
                                          kSession, 3, 7, 47, policy::PolicyServiceHealth::ready, remainingMS, 1500000,
                                          true, std::string("Write"), std::string("fixed_finish"), 1700000000000,
                                          std::string("local_clock_fallback"));
}

// The defaults describe a healthy scan: 100 ms old, complete and with no reasons against it. A
// test overrides one of them to see whether that alone makes enforcement unhealthy.
policy::PolicyHealthSnapshotV2 snapshot(policy::PolicyStatusResponseV1 status, std::optional<std::uint64_t> scanAgeMS = 100,
                                        bool scanComplete = true, std::vector<std::string> reasons = {}) {
    return policy::PolicyHealthSnapshotV2(std::move(status), std::string(64, 'a'), scanAgeMS, scanComplete, 0, true, true,
                                          0, std::nullopt, std::move(reasons), {}, std::nullopt);
}

TEST(CanonicalRequestDigestTest, FieldsJoinedWithNUL) {
    // Pins the digest of a known list of fields. Other tests work out the digest they expect with
    // this same function, so a change of separator, field order or hash would show up only here.
    EXPECT_EQ(canonicalRequestDigest({"00000000-0000-4000-8000-000000000000", "unstoppable", "25", "Write"}),
              "b7837312b662a8ac23fa66da518221b58f894c3430d058d78db0ee87ec35872e");
}

TEST(PolicyClientStatusTest, TheSnapshotWhenAnnouncedElseThePlainStatus) {
    ClientFixture fixture;
    // Set before the status is read, because the client stamps the status with the awake uptime of
    // that moment; later estimates of the remaining time count from that stamp.
    fixture.clock->setAwakeUptimeSeconds(100);
    fixture.daemon.on(S::healthSnapshot, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(snapshot(activeStatus())); });
    auto client = fixture.client();
    const auto status = client->status();
    ASSERT_TRUE(status.has_value()) << status.error().description();
    EXPECT_EQ(status->phase, policy::PolicyPhase::active);
    EXPECT_EQ(status->mode, policy::PolicyMode::normal);
    EXPECT_EQ(status->sessionID, kSession);
    EXPECT_EQ(status->goal, "Write");
    EXPECT_EQ(status->observedUptime, 100);
    EXPECT_TRUE(status->snapshot.has_value());
    EXPECT_TRUE(status->enforcementHealthy());
    // A successful read also fills the cache, with a value equal to the one returned.
    EXPECT_EQ(client->cachedStatus(), status);
    // The snapshot carries the status within it, so the plain status is not asked for as well.
    EXPECT_EQ(fixture.daemon.calls(S::status), 0);

    ClientFixture plain;
    // Leaves out "health_snapshot_v2", which sends the client to the plain status selector.
    plain.daemon.setCapabilities({"begin_v2"});
    plain.daemon.on(S::status, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(activeStatus()); });
    const auto unhealthy = plain.client()->status();
    ASSERT_TRUE(unhealthy.has_value());
    EXPECT_FALSE(unhealthy->snapshot.has_value());
    // The phase is active and the service reports itself ready, yet without a snapshot there is no
    // evidence of a scan, so enforcement does not count as healthy.
    EXPECT_FALSE(unhealthy->enforcementHealthy());
    EXPECT_EQ(plain.daemon.calls(S::healthSnapshot), 0);
}

TEST(PolicyClientStatusTest, AStatusThatDoesNotHoldTogetherIsUnavailableAndLeavesTheCache) {
    // Edits the keys of an archived, valid status. This puts values on the wire that the typed
    // enumerations have no name for, such as the phase "paused".
    const auto archived = [](const std::function<void(xpc::ArchiveValue&)>& change) {
        auto value = xpc::archive(activeStatus());
        change(value["keys"]);
        return value;
    };
    // Each row spoils a single key, so a failure points at the check for that key.
    const std::pair<const char*, xpc::ArchiveValue> broken[] = {
        {"result not ok", archived([](xpc::ArchiveValue& k) { k["result"] = "busy"; })},
        {"unknown phase", archived([](xpc::ArchiveValue& k) { k["phase"] = "paused"; })},
        {"unknown health", archived([](xpc::ArchiveValue& k) { k["health"] = "fine"; })},
        {"negative store generation", archived([](xpc::ArchiveValue& k) { k["store_generation"] = -1; })},
        {"no service build", archived([](xpc::ArchiveValue& k) { k["service_build"] = 0; })},
    };
    // Declared after the helper and the table above, so it is destroyed before them and handlers
    // that hold references to them never outlive what they refer to.
    ClientFixture fixture;
    // With no capabilities announced the client reads the plain status, which is the reply the
    // rows replace.
    fixture.daemon.setCapabilities({});
    auto client = fixture.client();
    fixture.daemon.on(S::status, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(activeStatus()); });
    // One good read first, so that there is a cached status for the broken replies to leave alone.
    ASSERT_TRUE(client->status().has_value());
    const auto cached = client->cachedStatus();
    for (const auto& [name, value] : broken) {
        // The handler owns a copy of the reply, so it does not depend on the loop's binding.
        fixture.daemon.on(S::status, [value = value](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(value); });
        EXPECT_EQ(client->status().error(), PolicyClientError::unavailable()) << name;
        EXPECT_EQ(client->cachedStatus(), cached) << name;
    }
    // An unknown mode is no mode, not an error.
    fixture.daemon.on(S::status, [&](const xpc::ArchiveValue&) {
        return ScriptedDaemon::reply(archived([](xpc::ArchiveValue& k) { k["mode"] = "relaxed"; }));
    });
    // Unlike an unknown phase or health, an unknown mode leaves the status usable, and the caller
    // must be ready for the mode to be absent.
    const auto modeless = client->status();
    ASSERT_TRUE(modeless.has_value());
    EXPECT_EQ(modeless->mode, std::nullopt);
}

TEST(PolicyControllerStatusTest, EstimatedRemainingTime) {
    PolicyControllerStatus status;
    status.remainingMS = 10000;
    status.observedUptime = 50;
    // 2.5 s have passed since the observation, so 10000 - 2500 = 7500 ms are left.
    EXPECT_EQ(status.estimatedRemainingMS(52.5), 7500u);
    // 11 s have passed with only 10 s remaining: the estimate stops at zero and does not wrap
    // round below it.
    EXPECT_EQ(status.estimatedRemainingMS(61), 0u);
    EXPECT_EQ(status.estimatedRemainingMS(60), 0u);
    // 0.4 ms have passed, leaving 9999.6 ms; the fraction is dropped, so the estimate does not
    // overstate the time left.
    EXPECT_EQ(status.estimatedRemainingMS(50.0004), 9999u);
    EXPECT_EQ(status.estimatedRemainingMS(40), 10000u); // uptime going back counts as no time passed
}

TEST(PolicyControllerStatusTest, EnforcementHealth) {
    // Sets the outer phase, remaining time and health apart from the status inside the snapshot. A
    // case can then change an outer field while the inner one still looks healthy.
    const auto with = [](policy::PolicyHealthSnapshotV2 s, std::uint64_t remaining = 600000) {
        PolicyControllerStatus status;
        status.phase = policy::PolicyPhase::active;
        status.remainingMS = remaining;
        status.health = policy::PolicyServiceHealth::ready;
        status.snapshot = std::move(s);
        return status;
    };
    // The age limit is exclusive: a scan 1999 ms old still counts and one of 2000 ms does not.
    EXPECT_TRUE(with(snapshot(activeStatus(), 1999)).enforcementHealthy());
    EXPECT_FALSE(with(snapshot(activeStatus(), 2000)).enforcementHealthy());
    // An unknown scan age counts as too old, even when the scan is marked complete.
    EXPECT_FALSE(with(snapshot(activeStatus(), std::nullopt)).enforcementHealthy());
    EXPECT_FALSE(with(snapshot(activeStatus(), 100, false)).enforcementHealthy());
    // The reasons are told apart: "termination_pending" is enough to make enforcement unhealthy,
    // while "scan_stale" is not, since a recent scan age decides that question.
    EXPECT_FALSE(with(snapshot(activeStatus(), 100, true, {"termination_pending"})).enforcementHealthy());
    EXPECT_TRUE(with(snapshot(activeStatus(), 100, true, {"scan_stale"})).enforcementHealthy());
    // The outer remaining time is zero while the snapshot's own status still says 600000, so the
    // outer value is the one that decides.
    EXPECT_FALSE(with(snapshot(activeStatus()), 0).enforcementHealthy());
    auto maintenance = with(policy::PolicyHealthSnapshotV2(activeStatus(), std::nullopt, 100, true, 0, true, true, 0,
                                                           std::string("pending"), {}, {}, std::nullopt));
    EXPECT_FALSE(maintenance.enforcementHealthy());
    auto failed = with(policy::PolicyHealthSnapshotV2(activeStatus(), std::nullopt, 100, true, 1, true, true, 0,
                                                      std::nullopt, {}, {}, std::nullopt));
    EXPECT_FALSE(failed.enforcementHealthy());
    auto lease = with(policy::PolicyHealthSnapshotV2(activeStatus(), std::nullopt, 100, true, 0, true, false, 0,
                                                     std::nullopt, {}, {}, std::nullopt));
    EXPECT_FALSE(lease.enforcementHealthy());
    auto idle = with(snapshot(activeStatus()));
    // The snapshot inside still says active; changing the outer phase alone must be enough to end
    // the healthy state.
    idle.phase = policy::PolicyPhase::expiring;
    EXPECT_FALSE(idle.enforcementHealthy());
}

TEST(PolicyClientArmTest, DurationOutsideTheContractIsRefusedBeforeAnythingIsSent) {
    ClientFixture fixture;
    auto client = fixture.client();
    const auto arm = [&](std::int64_t minutes) {
        return client->armSession(writing(minutes));
    };
    // Both ends of the range are allowed: 1 and 480 minutes go through, 0 and 481 are refused.
    EXPECT_EQ(arm(0).error(), PolicyClientError::incompatible());
    EXPECT_EQ(arm(481).error(), PolicyClientError::incompatible());
    // The connection is opened on first need, so a refused duration does not even cause a hello.
    EXPECT_EQ(fixture.daemon.connections(), 0);
    EXPECT_TRUE(arm(1).has_value());
    EXPECT_TRUE(arm(480).has_value());
    EXPECT_EQ(fixture.daemon.calls(S::begin), 2);
}

TEST(PolicyClientArmTest, ARuleWithAnotherActionOrWithoutPolicyIdentifierFailsTheWholeStart) {
    ClientFixture fixture;
    auto client = fixture.client();
    // Put ahead of the bad rule in each list, so the test tells a refused start from one that
    // drops the bad rule and goes on with the rest.
    const neighbours::BrowserRule good{"site-" + kRule, "example.com", true, "close"};
    // The first rule has an action that is not accepted, the second an id with no policy
    // identifier in it. The error is `unavailable`, not the `incompatible` of a bad duration.
    for (const auto& bad : {neighbours::BrowserRule{kRule, "example.org", false, "block"}, neighbours::BrowserRule{"rule-1", "example.org", false, "allow"}}) {
        const auto result = client->armSession(writing(25, {good, bad}));
        EXPECT_EQ(result.error(), PolicyClientError::unavailable()) << bad.id;
    }
    EXPECT_EQ(fixture.daemon.calls(S::begin), 0);
}

TEST(PolicyClientArmTest, TheBeginRequestCarriesTheCanonicalDigestCatalogueRulesAndRunningBrowsers) {
    ClientFixture fixture;
    // The begin request names the boot its deadline belongs to and takes it from this clock, so it
    // must be set before arming.
    fixture.clock->setBootSessionValue("0a1b2c3d-0000-4000-8000-000000000000");
    auto browsers = std::make_shared<FakeBrowsers>();
    auto engine = std::make_shared<FakeEngine>();
    // The last field is each browser's own readiness: the first says ready, the second does not.
    // Both are running, so both must appear in the request.
    browsers->evidence = {{"chrome", 4242, 99, "Default", true}, {"firefox", 4343, 98, "profile", false}};
    PolicyClientEnvironment environment;
    // The test keeps its own pointers to the fakes, which lets it change the engine after the
    // client has been built.
    environment.browsers = browsers;
    environment.engine = engine;
    auto client = fixture.client(environment);
    PolicySessionStart start = writing(25, {neighbours::BrowserRule{"site-" + kRule, "Example.COM", true, "redirect"}});
    start.mode = policy::PolicyMode::unstoppable;
    start.applicationMode = policy::PolicyApplicationMode::allowlist;
    start.blockDisablingApps = true;
    start.timingMode = "pause_while_powered_off";
    const auto reply = client->armSession(start);
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    const auto begin = fixture.daemon.lastArgument<policy::PolicyBeginRequestV2>(S::begin);
    ASSERT_TRUE(begin.has_value());
    const auto& arm = begin->armRequest();
    // The digest covers the request ID, the mode, the duration in minutes as text and the goal, in
    // that order. It uses "25", not the 1500000 ms of the request. The ID is made during the call,
    // so it is read back from what was sent.
    EXPECT_EQ(arm.canonicalRequestSHA256(), canonicalRequestDigest({arm.requestID(), "unstoppable", "25", "Write"}));
    EXPECT_EQ(arm.mode(), "unstoppable");
    EXPECT_EQ(arm.durationMS(), 1500000u);
    EXPECT_EQ(arm.applicationMode(), "allowlist");
    EXPECT_EQ(arm.siteMode(), "blocklist");
    ASSERT_EQ(arm.siteRules().size(), 1u);
    EXPECT_EQ(arm.siteRules()[0].id(), kRule);
    // The host travels exactly as the rule spelled it; the client does not lower its case.
    EXPECT_EQ(arm.siteRules()[0].host(), "Example.COM");
    EXPECT_EQ(arm.browserCatalogRevision(), browser::BrowserEnforcementCatalog::revision);
    // The required browsers are the whole catalogue in its own order, whichever are running. The
    // running ones are listed separately in the entries below.
    ASSERT_EQ(arm.requiredBrowsers().size(), browser::BrowserEnforcementCatalog::browsers().size());
    EXPECT_EQ(arm.requiredBrowsers().front(), policy::PolicyBrowserIdentityV1(browser::BrowserEnforcementCatalog::browsers().front()));
    EXPECT_TRUE(arm.blockDisablingApps());
    EXPECT_EQ(arm.timingMode(), "pause_while_powered_off");
    EXPECT_EQ(begin->deadlineBootID(), "0a1b2c3d-0000-4000-8000-000000000000");
    // Without a ready model no browser is ready, whatever its own evidence says.
    ASSERT_EQ(begin->entries().size(), 2u);
    EXPECT_FALSE(begin->noRunningBrowser());
    EXPECT_FALSE(begin->entries()[0].ready());
    EXPECT_EQ(begin->entries()[0].pid(), 4242);

    // The same client now sees a ready engine, so readiness is read anew for each start. Ready
    // needs both sides: the first browser becomes ready, the second stays unready on its own
    // evidence.
    engine->ready = true;
    ASSERT_TRUE(client->armSession(writing()).has_value());
    const auto second = fixture.daemon.lastArgument<policy::PolicyBeginRequestV2>(S::begin);
    EXPECT_TRUE(second->entries()[0].ready());
    EXPECT_FALSE(second->entries()[1].ready());
    EXPECT_EQ(second->armRequest().timingMode(), "fixed_finish");

    // A client given no coordinator sees no running browser.
    auto bare = fixture.client();
    // Uses the same daemon as the client above, so the last begin argument is now this client's.
    ASSERT_TRUE(bare->armSession(writing()).has_value());
    const auto third = fixture.daemon.lastArgument<policy::PolicyBeginRequestV2>(S::begin);
    EXPECT_TRUE(third->entries().empty());
    // An empty list is accompanied by an explicit flag, which the request keeps in step with the
    // entries.
    EXPECT_TRUE(third->noRunningBrowser());
}

TEST(PolicyClientArmTest, BeginNeedsItsCapabilities) {
    ClientFixture fixture;
    // Announcing "begin_v2" is not enough: this list lacks something else that a start needs, and
    // the client finds that out before sending begin.
    fixture.daemon.setCapabilities({"begin_v2", "block_disabling_apps_v1", "timer_modes_v1"});
    const auto result = fixture.client()->armSession(writing());
    EXPECT_EQ(result.error(), PolicyClientError::incompatible());
    EXPECT_EQ(fixture.daemon.calls(S::begin), 0);
}

TEST(PolicyClientArmTest, AnUnhealthyEnforcementIsExplainedWhenTheIdleDaemonMissesAnExecutable) {
    // The daemon's idle status with a fresh scan, leaving only completeness and reasons to vary.
    const auto idleSnapshot = [](bool complete, std::vector<std::string> reasons) {
        return snapshot(ScriptedDaemon::idleStatus(), 100, complete, std::move(reasons));
    };
    // After an `enforcementUnhealthy` refusal the client reads the status to find a better
    // explanation. It gives one only if the daemon is idle, the scan is incomplete and the reasons
    // include "scan_executable_missing". The later rows each take away one condition, or the
    // status itself, and the refusal must then come through unchanged.
    const struct {
        const char* name;
        std::optional<policy::PolicyHealthSnapshotV2> snapshot; // none: the status read fails
        PolicyClientError error;
    } cases[] = {
        {"scan misses an executable", idleSnapshot(false, {"scan_executable_missing"}),
         PolicyClientError::runningExecutableUnavailable()},
        {"complete scan", idleSnapshot(true, {"scan_executable_missing"}),
         PolicyClientError::rejected(PolicyResultCode::enforcementUnhealthy)},
        {"other reason", idleSnapshot(false, {"scan_stale"}), PolicyClientError::rejected(PolicyResultCode::enforcementUnhealthy)},
        {"active daemon", snapshot(activeStatus(), 100, false, {"scan_executable_missing"}),
         PolicyClientError::rejected(PolicyResultCode::enforcementUnhealthy)},
        {"status fails", std::nullopt, PolicyClientError::rejected(PolicyResultCode::enforcementUnhealthy)},
    };
    for (const auto& c : cases) {
        // A new fixture for each row, so no connection, cached status or call count carries over.
        ClientFixture fixture;
        fixture.daemon.on(S::begin, [](const xpc::ArchiveValue&) {
            return ScriptedDaemon::reply(ScriptedDaemon::result(PolicyResultCode::enforcementUnhealthy));
        });
        fixture.daemon.on(S::healthSnapshot, [&](const xpc::ArchiveValue&) {
            // A bare result in place of a snapshot makes the status read fail. That second failure
            // must not replace the first error.
            return c.snapshot ? ScriptedDaemon::reply(*c.snapshot) : ScriptedDaemon::reply(ScriptedDaemon::result("busy"));
        });
        const auto result = fixture.client()->armSession(writing());
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

TEST(PolicyClientResultTest, ResultCodes) {
    EXPECT_TRUE(requireOK("ok").has_value());
    EXPECT_EQ(requireOK("busy").error(), PolicyClientError::rejected(PolicyResultCode::busy));
    // A code that is not known is treated as no usable answer, not as a refusal. The match is
    // exact in case, so "OK" is as unknown as "sunny".
    EXPECT_EQ(requireOK("sunny").error(), PolicyClientError::unavailable());
    EXPECT_EQ(requireOK("OK").error(), PolicyClientError::unavailable());

    ClientFixture fixture;
    fixture.daemon.on(S::stopNormalSession, [](const xpc::ArchiveValue&) {
        return ScriptedDaemon::reply(ScriptedDaemon::result(PolicyResultCode::unstoppableLocked));
    });
    auto client = fixture.client();
    EXPECT_EQ(client->stopNormal(kSession, 3).error(), PolicyClientError::rejected(PolicyResultCode::unstoppableLocked));
    // A refusal is no transport failure: the connection stays.
    EXPECT_EQ(client->stopNormal(kSession, 3).error(), PolicyClientError::rejected(PolicyResultCode::unstoppableLocked));
    EXPECT_EQ(fixture.daemon.connections(), 1);
    const auto stop = fixture.daemon.lastArgument<policy::PolicyMutationRequestV1>(S::stopNormalSession);
    ASSERT_TRUE(stop.has_value());
    // A stop's digest covers its request ID alone; the session and revision travel as separate
    // fields.
    EXPECT_EQ(stop->canonicalRequestSHA256(), canonicalRequestDigest({stop->requestID()}));
    EXPECT_EQ(stop->expectedSessionID(), kSession);
    EXPECT_EQ(stop->expectedSessionRevision(), 3);
}

TEST(PolicyClientHeartbeatTest, SequencesCountOnlyHeartbeatsThatAreSent) {
    ClientFixture fixture;
    auto browsers = std::make_shared<FakeBrowsers>();
    PolicyClientEnvironment environment;
    environment.browsers = browsers;
    auto client = fixture.client(environment);
    // No digest has been adopted, so the heartbeat is refused before a connection is opened. It
    // must not use up a sequence number either: the first one sent below is still 1.
    EXPECT_EQ(client->reportBrowserHeartbeat(kSession, 3).error(), PolicyClientError::incompatible());
    EXPECT_EQ(fixture.daemon.connections(), 0);
    browsers->digest = std::string(64, 'd');
    ASSERT_TRUE(client->reportBrowserHeartbeat(kSession, 3).has_value());
    ASSERT_TRUE(client->reportBrowserHeartbeat(kSession, 3).has_value());
    const auto reports = fixture.daemon.arguments(S::reportBrowserHealthV2);
    ASSERT_EQ(reports.size(), 2u);
    const auto first = xpc::unarchive<policy::PolicyBrowserHealthRequestV2>(reports[0]);
    const auto second = xpc::unarchive<policy::PolicyBrowserHealthRequestV2>(reports[1]);
    EXPECT_EQ(first->sequence(), 1);
    EXPECT_EQ(second->sequence(), 2);
    EXPECT_EQ(first->policyDigest(), std::string(64, 'd'));
    EXPECT_EQ(first->report().kind(), "heartbeat");
    // The fake has a digest but no evidence, and an empty list of browsers is still worth a
    // heartbeat, with the flag set.
    EXPECT_TRUE(first->report().noRunningBrowser());
    EXPECT_EQ(first->report().canonicalRequestSHA256(), canonicalRequestDigest({first->report().requestID()}));

    // Without a coordinator there is no adopted policy.
    EXPECT_EQ(fixture.client()->reportBrowserHeartbeat(kSession, 3).error(), PolicyClientError::incompatible());
}

TEST(PolicyClientCompletionTest, ReceiptAuthorisationAndOwner) {
    policy::PolicyCompletionReceipt receipt;
    receipt.sessionID = kSession;
    receipt.completionSequence = 4;
    receipt.ownerUID = 1000;
    receipt.goal = "Write";
    receipt.plannedDurationMS = 1500000;
    receipt.actualContinuousFocusMS = 1500000;
    receipt.finalSessionRevision = 3;
    receipt.completionWallTimeMS = 1700000000000;
    // The wire form of the receipt above, so a row that returns it can be compared with the plain
    // structure field by field.
    const policy::PolicyCompletionReceiptV1 wire(receipt);

    // A missing receipt is ambiguous: there may be none, or the daemon may be keeping it back. The
    // client then reads the status, and only a status with details authorised turns it into
    // "none". When a receipt does arrive the status is not read, which the last column checks.
    const struct {
        const char* name;
        std::optional<policy::PolicyCompletionReceiptV1> fetched;
        bool detailsAuthorized;
        uid_t uid;
        std::expected<std::optional<policy::PolicyCompletionReceipt>, PolicyClientError> expected;
        int statusCalls;
    } cases[] = {
        {"no receipt, no details", std::nullopt, false, 1000, std::unexpected(PolicyClientError::unavailable()), 1},
        {"no receipt, details shown", std::nullopt, true, 1000, std::optional<policy::PolicyCompletionReceipt>(), 1},
        {"the caller's receipt", wire, false, 1000, std::optional(receipt), 0},
        {"another user's receipt", wire, true, 1001, std::unexpected(PolicyClientError::unavailable()), 0},
    };
    for (const auto& c : cases) {
        ClientFixture fixture;
        fixture.daemon.on(S::fetchCompletionReceipt, [&](const xpc::ArchiveValue&) {
            // An empty archive value is how the daemon says that it has no receipt to give.
            return c.fetched ? ScriptedDaemon::reply(*c.fetched) : ScriptedDaemon::reply(xpc::ArchiveValue());
        });
        fixture.daemon.on(S::status, [&](const xpc::ArchiveValue&) {
            return ScriptedDaemon::reply(ScriptedDaemon::idleStatus(c.detailsAuthorized));
        });
        PolicyClientEnvironment environment;
        // Compared with the receipt's owner, 1000. A client running as 1001 gets an error even
        // though that row has details authorised.
        environment.uid = c.uid;
        EXPECT_EQ(fixture.client(environment)->completionReceipt(), c.expected) << c.name;
        EXPECT_EQ(fixture.daemon.calls(S::status), c.statusCalls) << c.name;
    }

    // The daemon ends itself when idle, and may do so under the fetch: reading only, it is asked once
    // more on a new connection.
    ClientFixture ended;
    // The first fetch loses its connection and the second is answered, hence two calls over two
    // connections for one request by the caller.
    ended.daemon.sequence(S::fetchCompletionReceipt, {ScriptedDaemon::drop(), ScriptedDaemon::reply(wire)});
    PolicyClientEnvironment owner;
    owner.uid = 1000;
    const auto fetched = ended.client(owner)->completionReceipt();
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(*fetched, std::optional(receipt));
    EXPECT_EQ(ended.daemon.calls(S::fetchCompletionReceipt), 2);
    EXPECT_EQ(ended.daemon.connections(), 2);

    ClientFixture fixture;
    ASSERT_TRUE(fixture.client()->acknowledgeCompletionReceipt(receipt).has_value());
    const auto ack = fixture.daemon.lastArgument<policy::PolicyCompletionAckRequestV1>(S::acknowledgeCompletionReceipt);
    ASSERT_TRUE(ack.has_value());
    // An acknowledgement binds the receipt it refers to: request ID, session and completion
    // sequence, the last as decimal text.
    EXPECT_EQ(ack->canonicalRequestSHA256(), canonicalRequestDigest({ack->requestID(), kSession, "4"}));
    EXPECT_EQ(ack->completionSequence(), 4);
}

TEST(PolicyClientPreparationTest, CapabilitiesComeFromTheNegotiatedHello) {
    ClientFixture fixture;
    // The hello succeeds but does not offer what preparation needs, so the client refuses by
    // itself and the daemon sees no call.
    fixture.daemon.setCapabilities({"health_snapshot_v2"});
    auto client = fixture.client();
    EXPECT_EQ(client->prepareRuntime(kSession).error(), PolicyClientError::incompatible());
    EXPECT_EQ(client->supportsOptionalToolBlocking(), false);
    EXPECT_EQ(fixture.daemon.calls(S::prepareRuntime), 0);

    ClientFixture full;
    full.daemon.on(S::prepareRuntime, [](const xpc::ArchiveValue&) {
        return ScriptedDaemon::reply(ScriptedDaemon::result(PolicyResultCode::busy));
    });
    auto other = full.client();
    // The first call on this client, so it has to bring about the hello itself before it can
    // answer.
    EXPECT_EQ(other->supportsOptionalToolBlocking(), true);
    // A `busy` from the daemon shows that the request got past the capability check and was sent.
    EXPECT_EQ(other->prepareRuntime(kSession).error(), PolicyClientError::rejected(PolicyResultCode::busy));
}

} // namespace
} // namespace quenlith::clients::test
