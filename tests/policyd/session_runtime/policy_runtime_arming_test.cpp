#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "policy_browser_catalog/browser_enforcement_catalog.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "session_fixtures.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;
using Access = PolicyRuntimeTestAccess;

// A wire value with one of its texts replaced, as a peer could send it.
template <class T>
T withText(const T& value, const std::string& from, const std::string& to) {
    nlohmann::json keys = nlohmann::json::object();
    platform::xpc::KeyedArchiver archiver(keys);
    value.encode(archiver);
    std::string text = keys.dump();
    const std::string quoted = "\"" + from + "\"";
    const auto at = text.find(quoted);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, quoted.size(), "\"" + to + "\"");
    const nlohmann::json changed = nlohmann::json::parse(text);
    auto decoded = T::decode(platform::xpc::KeyedUnarchiver(changed));
    EXPECT_TRUE(decoded.has_value());
    return *decoded;
}

PolicyRuntime& idleScannedRuntime(RuntimeHarness& h, std::vector<policy::PolicyProcessObservation> processes = {}) {
    h.seed(policy::PolicyRecord::initial(kController));
    h.inventory->setCoverage(PolicyProcessCoverage{processes, true, false});
    PolicyRuntime& runtime = h.start();
    SessionAccess::setScan(runtime, 0.0, std::move(processes));
    return runtime;
}

policy::PolicyReduction armOnce(RuntimeHarness& h, const policy::PolicyArmRequestV1& message,
                                std::vector<policy::PolicyBrowserHealthEntryV1> entries = {},
                                std::vector<policy::PolicyProcessObservation> processes = {}) {
    PolicyRuntime& runtime = idleScannedRuntime(h, std::move(processes));
    BeginReplies replies;
    beginFrom(runtime, message, replies, uuid(300), std::move(entries));
    h.dispatcher->runUntilIdle();
    return replies.only();
}

TEST(PolicyRuntimeArming, AMessageThatDoesNotFullyConvertIsRefusedWhole) {
    const policy::PolicySiteRuleV1 rule(policy::PolicySiteRule{uuid(900), "news.example", true,
                                                                policy::PolicySiteAction::close});
    const policy::PolicyProcessIdentityV1 identity(unsignedIdentity('c'));
    auto browsers = armMessage().requiredBrowsers();
    std::reverse(browsers.begin(), browsers.end());
    struct Case {
        const char* name;
        ArmChanges changes;
    };
    const Case cases[] = {
        {"mode", {.mode = "relaxed"}},
        {"timing mode", {.timingMode = "Fixed_finish"}},
        {"application mode", {.applicationMode = "denylist"}},
        {"site mode", {.siteMode = ""}},
        {"rule action", {.rules = std::vector{rule, withText(rule, "close", "block")}}},
        {"identity", {.listed = std::vector{identity, withText(identity, "unsigned", "unsgned")}}},
        {"browser order", {.browsers = browsers}},
        {"missing browser", {.browsers = std::vector(browsers.begin(), browsers.end() - 1)}},
        {"catalogue revision", {.catalogRevision = 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        const auto reply = armOnce(h, armMessage(uuid(7), c.changes));
        EXPECT_EQ(reply.result, PolicyResultCode::invalidRequest);
        EXPECT_EQ(reply.record.phase, PolicyPhase::idle);
        EXPECT_EQ(h.stored(), policy::PolicyRecord::initial(kController));
    }
}

TEST(PolicyRuntimeArming, TheArmedSessionCarriesWhatTheDaemonBuilt) {
    RuntimeHarness h;
    const policy::PolicySiteRule late{uuid(950), "video.example", false, policy::PolicySiteAction::redirect};
    const policy::PolicySiteRule early{uuid(901), "chat.example", true, policy::PolicySiteAction::close};
    const std::vector<policy::PolicyProcessIdentityV1> listed{
        policy::PolicyProcessIdentityV1(unsignedIdentity('c')),
        policy::PolicyProcessIdentityV1(signedIdentity("org.example.Notes"))};
    const auto reply = armOnce(
        h, armMessage(uuid(7), ArmChanges{.applicationMode = "allowlist",
                                          .listed = listed,
                                          .rules = std::vector{policy::PolicySiteRuleV1(late),
                                                               policy::PolicySiteRuleV1(early)}}));
    ASSERT_EQ(reply.result, PolicyResultCode::ok);
    const auto& session = *reply.record.active;
    EXPECT_TRUE(policy::PolicyValidation::isCanonicalUUID(session.sessionID));
    EXPECT_EQ(session.armRequestID, uuid(7));
    EXPECT_EQ(session.ownerUID, kOwner);
    EXPECT_EQ(session.authorityServiceBuild, "47");
    EXPECT_EQ(session.authorityBinarySHA256, sha('d'));
    EXPECT_EQ(session.bootSessionID, kBootA);
    EXPECT_EQ(session.requiredBrowsers, browser::BrowserEnforcementCatalog::browsers());

    // The controller stays usable in an allowlist session; identities and rules are kept sorted.
    const policy::PolicyProcessIdentity controller = policy::PolicySignedIdentity{
        "com.quenlith.app", "7QK2M5ZR9W", "com.quenlith.app",
        std::string(policy::PolicyProcessEligibility::controllerRequirement)};
    EXPECT_EQ(session.appPolicy.listedIdentities,
              (std::vector<policy::PolicyProcessIdentity>{controller, signedIdentity("org.example.Notes"),
                                                          unsignedIdentity('c')}));
    EXPECT_EQ(session.sitePolicy.rules, (std::vector<policy::PolicySiteRule>{early, late}));
    EXPECT_EQ(reply.record.idempotency.recentResults.back().canonicalRequestSHA256.size(), 64u);
    EXPECT_NE(reply.record.idempotency.recentResults.back().canonicalRequestSHA256, sha('9'))
        << "the daemon's own digest, not the client's";
}

// The begin digest is taken over what the daemon built, not over the message as sent: a repeat that
// only orders its lists differently, or names the controller the daemon adds anyway, is the same
// request; a repeat that changes what is enforced is not.
TEST(PolicyRuntimeArming, ListOrderAndTheAddedControllerLeaveTheBeginDigest) {
    using Rule = policy::PolicySiteRuleV1;
    using Identity = policy::PolicyProcessIdentityV1;
    const Rule late(policy::PolicySiteRule{uuid(950), "video.example", false, policy::PolicySiteAction::redirect});
    const Rule early(policy::PolicySiteRule{uuid(901), "chat.example", true, policy::PolicySiteAction::close});
    const Identity tool(unsignedIdentity('c'));
    const Identity notes(signedIdentity("org.example.Notes"));
    const Identity controller(policy::PolicySignedIdentity{
        "com.quenlith.app", "7QK2M5ZR9W", "com.quenlith.app",
        std::string(policy::PolicyProcessEligibility::controllerRequirement)});
    struct Case {
        const char* name;
        ArmChanges first;
        ArmChanges repeat;
        PolicyResultCode expected;
    };
    const Case cases[] = {
        {"site rules in another order", {.rules = std::vector{late, early}}, {.rules = std::vector{early, late}},
         PolicyResultCode::ok},
        {"listed identities in another order", {.listed = std::vector{tool, notes}},
         {.listed = std::vector{notes, tool}}, PolicyResultCode::ok},
        {"allowlist naming the controller",
         {.applicationMode = "allowlist", .listed = std::vector{notes}},
         {.applicationMode = "allowlist", .listed = std::vector{notes, controller}}, PolicyResultCode::ok},
        {"another site rule", {.rules = std::vector{late, early}}, {.rules = std::vector{late}},
         PolicyResultCode::replayMismatch},
        {"blocklist naming the controller", {.listed = std::vector{notes}},
         {.listed = std::vector{notes, controller}}, PolicyResultCode::replayMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        PolicyRuntime& runtime = idleScannedRuntime(h);
        BeginReplies first;
        beginFrom(runtime, armMessage(uuid(7), c.first), first);
        h.dispatcher->runUntilIdle();
        ASSERT_EQ(first.only().result, PolicyResultCode::ok);
        const auto stored = h.stored();

        BeginReplies repeat;
        beginFrom(runtime, armMessage(uuid(7), c.repeat), repeat);
        h.dispatcher->runUntilIdle();
        const auto reply = repeat.only();
        EXPECT_EQ(reply.result, c.expected) << policy::toString(reply.result);
        if (c.expected == PolicyResultCode::ok) {
            EXPECT_TRUE(reply.replayed);
            ASSERT_TRUE(reply.record.active);
            EXPECT_EQ(reply.record.active->sessionID, first.only().record.active->sessionID);
        }
        EXPECT_EQ(h.stored(), stored) << "a repeat changes nothing stored";
    }
}

TEST(PolicyRuntimeArming, BrowserPreflight) {
    const auto a = chrome(900);
    const auto b = chrome(901);
    std::vector<policy::PolicyBrowserHealthEntryV1> tooMany(1025, entryFor(a));
    struct Case {
        const char* name;
        std::vector<policy::PolicyProcessObservation> running;
        std::vector<policy::PolicyBrowserHealthEntryV1> entries;
        std::optional<bool> noRunningBrowser; // default: entries empty
        PolicyResultCode expected;
    };
    const Case cases[] = {
        {"nothing runs, nothing reported", {}, {}, {}, PolicyResultCode::ok},
        {"both ready", {a, b}, {entryFor(a), entryFor(b)}, {}, PolicyResultCode::ok},
        {"128-byte profile", {a}, {entryFor(a, true, std::string(128, 'p'))}, {}, PolicyResultCode::ok},
        {"no browser claimed with an entry", {a}, {entryFor(a)}, true, PolicyResultCode::browserPreflightRequired},
        {"a browser claimed without entries", {}, {}, false, PolicyResultCode::browserPreflightRequired},
        {"1025 entries", {a}, tooMany, {}, PolicyResultCode::browserPreflightRequired},
        {"uncovered browser", {a, b}, {entryFor(a)}, {}, PolicyResultCode::browserPreflightRequired},
        {"browser of another user", {chrome(900, kOldStart, 502)}, {entryFor(a)}, {},
         PolicyResultCode::browserPreflightRequired},
        {"not ready", {a}, {entryFor(a, false)}, {}, PolicyResultCode::browserPreflightRequired},
        {"empty profile", {a}, {entryFor(a, true, "")}, {}, PolicyResultCode::browserPreflightRequired},
        {"129-byte profile", {a}, {entryFor(a, true, std::string(129, 'p'))}, {},
         PolicyResultCode::browserPreflightRequired},
        {"entry naming another browser", {a}, {entryFor(a, true, "Default", "edge")}, {},
         PolicyResultCode::browserPreflightRequired},
        {"entry without a running browser", {}, {entryFor(a)}, {}, PolicyResultCode::browserPreflightRequired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        PolicyRuntime& runtime = idleScannedRuntime(h, c.running);
        BeginReplies replies;
        runtime.begin({armMessage(), kOwner, sha('d'), uuid(300), c.entries,
                       c.noRunningBrowser.value_or(c.entries.empty()), std::nullopt},
                      replies.completion());
        h.dispatcher->runUntilIdle();
        EXPECT_EQ(replies.only().result, c.expected);
    }
}

TEST(PolicyRuntimeArming, RunningBrowsersAreChargedOneSecondAtArming) {
    {
        RuntimeHarness h;
        const auto reply = armOnce(h, armMessage(), {entryFor(chrome(900)), entryFor(chrome(901))},
                                   {chrome(900), chrome(901)});
        ASSERT_EQ(reply.result, PolicyResultCode::ok);
        EXPECT_EQ(reply.record.active->browserUnhealthyUsedMS, 1'000u);
        EXPECT_EQ(h.stored()->active->browserUnhealthyUsedMS, 1'000u);
        EXPECT_EQ(h.guard->authenticatedConnectionID(), uuid(300));
        EXPECT_DOUBLE_EQ(h.guard->reservedUntil(), 1.0) << "the handover knows the second is charged";
    }
    {
        RuntimeHarness h;
        const auto reply = armOnce(h, armMessage());
        ASSERT_EQ(reply.result, PolicyResultCode::ok);
        EXPECT_EQ(reply.record.active->browserUnhealthyUsedMS, 0u);
        EXPECT_DOUBLE_EQ(h.guard->reservedUntil(), 0.0);
    }
}

TEST(PolicyRuntimeArming, ABeginTakesOverTheEngineCleanupOfItsOwnLivePreparation) {
    const PolicyPreparationEngineIdentity engine{kOwner, 3100, 77};
    for (const bool sameEngine : {true, false}) {
        SCOPED_TRACE(sameEngine ? "the prepared engine" : "another engine");
        RuntimeHarness h;
        policy::PolicyRecord record = policy::PolicyRecord::initial(kController);
        record.pendingEngineCleanup = policy::PolicyEngineCleanup{kOwner, kBootA};
        h.seed(record);
        PolicyRuntime& runtime = h.start();
        SessionAccess::setScan(runtime, 0.0);
        Access::locked(runtime, [&] {
            Access::preparation(runtime).runtimePreparation =
                PolicyRuntimePreparation{uuid(800), kOwner, uuid(801), kBootA, 200'000'000'000, false, false, engine};
        });
        BeginReplies replies;
        beginFrom(runtime, armMessage(), replies, uuid(300), {},
                  sameEngine ? engine : PolicyPreparationEngineIdentity{kOwner, 3101, 78});
        const auto reply = replies.only();
        if (sameEngine) {
            ASSERT_EQ(reply.result, PolicyResultCode::ok);
            EXPECT_FALSE(reply.record.pendingEngineCleanup);
            EXPECT_FALSE(Access::locked(runtime, [&] { return Access::preparation(runtime).runtimePreparation; }));
        } else {
            EXPECT_EQ(reply.result, PolicyResultCode::busy);
            EXPECT_EQ(h.stored(), record);
        }
    }
}

TEST(PolicyRuntimeArming, RefusalsOfTheRuntimesConditionAndTheReducer) {
    struct Case {
        const char* name;
        policy::PolicyRecord record;
        PolicyServiceHealth health;
        PolicyResultCode expected;
    };
    policy::PolicyRecord withReceipt = policy::PolicyRecord::initial(kController);
    withReceipt.completionReceipt = policy::PolicyCompletionReceipt{kSessionID, 1, kOwner, policy::PolicyMode::normal,
                                                                    "Goal", 60'000, 60'000, 1,
                                                                    policy::PolicyCompletionReason::expired, 0, 1, {}};
    withReceipt.completionSequence = 1;
    const Case cases[] = {
        {"recovery", policy::PolicyRecord::initial(kController), PolicyServiceHealth::recoveryRequired,
         PolicyResultCode::recoveryRequired},
        {"session running", activeRecord(), PolicyServiceHealth::ready, PolicyResultCode::alreadyActive},
        {"receipt not acknowledged", withReceipt, PolicyServiceHealth::ready, PolicyResultCode::pendingReceipt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        h.seed(c.record);
        PolicyRuntime& runtime = h.start();
        Access::setHealth(runtime, c.health);
        SessionAccess::setScan(runtime, 0.0);
        BeginReplies replies;
        beginFrom(runtime, armMessage(), replies);
        h.dispatcher->runUntilIdle();
        EXPECT_EQ(replies.only().result, c.expected);
        EXPECT_EQ(h.stored(), c.record);
    }
}

TEST(PolicyRuntimeArming, AnArmWhoseWriteFailedStartsLikeAnyOtherWhenTheTickLandsIt) {
    RuntimeHarness h;
    PolicyRuntime& runtime = idleScannedRuntime(h, {blockedApp(4242)});
    h.inventory->setCoverage(PolicyProcessCoverage{{blockedApp(4242)}, true, false});
    h.persistence->setCommitFailure(PolicyStoreError::io("rename"));
    BeginReplies replies;
    beginFrom(runtime, armMessage(), replies, uuid(300), {entryFor(chrome(900))}, std::nullopt);
    // (the preflight names a browser that does not run: refused before any write)
    EXPECT_EQ(replies.only().result, PolicyResultCode::browserPreflightRequired);

    BeginReplies armed;
    beginFrom(runtime, armMessage(uuid(8)), armed, uuid(300));
    const auto reply = armed.only();
    EXPECT_EQ(reply.result, PolicyResultCode::storageDegraded);
    EXPECT_EQ(reply.record.phase, PolicyPhase::idle) << "the record as it was before arming";
    EXPECT_FALSE(reply.restrictionsShouldBeActive);
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::persistenceDegraded);
    EXPECT_TRUE(h.sink->calls().empty());
    EXPECT_FALSE(h.guard->authenticatedConnectionID());

    // The tick's retry lands the session; the next tick starts it exactly as arming would have.
    h.persistence->setCommitFailure(std::nullopt);
    h.advance(100ms);
    ASSERT_TRUE(h.stored() && h.stored()->active);
    EXPECT_EQ(h.stored()->idempotency.recentResults.back().requestID, uuid(8));
    EXPECT_EQ(Access::health(runtime), PolicyServiceHealth::ready);
    h.advance(600ms);
    EXPECT_EQ(h.guard->authenticatedConnectionID(), uuid(300));
    EXPECT_EQ(callsOf(*h.sink, FakeEnforcementSink::Action::signalTerm),
              (std::vector<std::pair<std::int32_t, std::uint64_t>>{{4242, kOldStart}}));

    // The client learns of the session by asking again.
    BeginReplies again;
    beginFrom(runtime, armMessage(uuid(8)), again, uuid(300));
    EXPECT_TRUE(again.only().replayed);
    EXPECT_EQ(again.only().record.active->sessionID, h.stored()->active->sessionID);
}

} // namespace
} // namespace quenlith::policyd::testing
