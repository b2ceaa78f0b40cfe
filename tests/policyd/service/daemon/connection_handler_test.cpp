// The connection handler over a real runtime on virtual time: admission, rate windows, the hello and
// status builders, and the handler's own refusals in front of the runtime.
#include <gtest/gtest.h>

#include "../../session_runtime/fixtures.hpp"
#include "daemon_harness.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyOperationResultV1;
using Role = PolicyPeerRole;

std::string statusResult(PolicyConnectionHandler& handler, std::string requestID = uuid(5)) {
    std::string result;
    handler.status(policy::PolicyStatusRequestV1(std::move(requestID)),
                   [&](policy::PolicyStatusResponseV1 response) { result = response.result(); });
    return result;
}

policy::PolicyStatusResponseV1 statusOf(PolicyConnectionHandler& handler) {
    std::optional<policy::PolicyStatusResponseV1> response;
    handler.status(policy::PolicyStatusRequestV1(uuid(5)), [&](auto r) { response.emplace(std::move(r)); });
    return *response;
}

policy::PolicyHealthSnapshotV2 healthOf(PolicyConnectionHandler& handler) {
    std::optional<policy::PolicyHealthSnapshotV2> response;
    handler.healthSnapshot(policy::PolicyStatusRequestV1(uuid(5)), [&](auto r) { response.emplace(std::move(r)); });
    return *response;
}

std::string stopResult(PolicyConnectionHandler& handler) {
    std::string result;
    handler.stopNormalSession(policy::PolicyMutationRequestV1(uuid(9), sha('9'), kSessionID, 1),
                              [&](PolicyOperationResultV1 r) { result = r.result(); });
    return result;
}

TEST(ConnectionHandler, AnEntryLeavesTheRateWindowExactlyOneSecondAfterItWasAdmitted) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    auto handler = h.handler(DaemonHarness::peer(Role::engine, kController));
    ASSERT_EQ(negotiate(*handler), "ok");
    const double start = h.uptime();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(statusResult(*handler), "ok") << i;
    }
    EXPECT_EQ(statusResult(*handler), "rate_limited");
    h.clock->setAwakeUptimeSeconds(start + 0.5);
    EXPECT_EQ(statusResult(*handler), "rate_limited");
    // A refused request moves neither the window nor the activity.
    EXPECT_EQ(handler->engineActivity()->lastActivity, start);
    h.clock->setAwakeUptimeSeconds(start + 0.999);
    EXPECT_EQ(statusResult(*handler), "rate_limited");
    h.clock->setAwakeUptimeSeconds(start + 1.0);
    EXPECT_EQ(statusResult(*handler), "ok");
    EXPECT_EQ(handler->engineActivity()->lastActivity, start + 1.0);
}

TEST(ConnectionHandler, HelloAndStatusWithoutAPeerOrANegotiation) {
    DaemonHarness h;
    h.make();
    auto nobody = h.handler(std::nullopt);
    std::optional<policy::PolicyServiceHelloV1> hello;
    nobody->negotiate(policy::PolicyClientHelloV1(1, 1, 0, 0, 7, uuid(1)), [&](auto r) { hello.emplace(r); });
    EXPECT_EQ(hello->result(), "unauthorized_peer");
    EXPECT_EQ(hello->selectedMinor(), -1);
    EXPECT_EQ(statusResult(*nobody), "unauthorized_peer");

    auto app = h.handler(DaemonHarness::peer(Role::controller, kController));
    EXPECT_EQ(statusResult(*app), "unauthorized_peer"); // no hello yet
    ASSERT_EQ(negotiate(*app), "ok");
    EXPECT_EQ(statusResult(*app, "not-a-uuid"), "unauthorized_peer");
    // Never enrolled: idle, nothing authorised.
    const auto status = statusOf(*app);
    EXPECT_EQ(status.phase(), "idle");
    EXPECT_EQ(status.health(), "setup_required");
    EXPECT_FALSE(status.detailsAuthorized());
    EXPECT_EQ(stopResult(*app), "unauthorized_peer");
    // A failing hello clears the negotiation.
    app->negotiate(policy::PolicyClientHelloV1(1, 1, 0, 0, 0, uuid(2)), [&](auto r) { hello.emplace(r); });
    EXPECT_EQ(hello->result(), "incompatible_protocol");
    EXPECT_FALSE(app->negotiated());
}

TEST(ConnectionHandler, OnlyTheOwnersControllerAndEngineSeeTheSessionsDetails) {
    DaemonHarness h;
    auto record = activeRecord();
    record.active->browserUnhealthyUsedMS = 30000;
    h.seed(record);
    h.make();
    struct Case {
        const char* name;
        PolicyVerifiedPeer peer;
        bool details;
    };
    const Case cases[] = {
        {"engine of the owner", DaemonHarness::peer(Role::engine, kController), true},
        {"application of the owner", DaemonHarness::peer(Role::controller, kController), true},
        {"application of another user", DaemonHarness::peer(Role::controller, kController + 1), false},
        {"update helper of the owner", DaemonHarness::peer(Role::updateHelper, kController), false},
    };
    for (const auto& c : cases) {
        auto handler = h.handler(c.peer);
        ASSERT_EQ(negotiate(*handler), "ok") << c.name;
        const auto status = statusOf(*handler);
        EXPECT_EQ(status.phase(), "active") << c.name;
        EXPECT_EQ(status.sessionID(), std::optional<std::string>(kSessionID)) << c.name;
        EXPECT_GT(status.remainingMS(), 0u) << c.name;
        EXPECT_EQ(status.timingMode(), std::optional<std::string>("pause_while_powered_off")) << c.name;
        EXPECT_EQ(status.finishAtUTCMS(), 0u) << c.name;
        EXPECT_FALSE(status.timeSource().has_value()) << c.name;
        EXPECT_EQ(status.detailsAuthorized(), c.details) << c.name;
        EXPECT_EQ(status.goal().has_value(), c.details) << c.name;
        const auto health = healthOf(*handler);
        EXPECT_EQ(health.policyDigest().has_value(), c.details) << c.name;
        EXPECT_EQ(health.siteRules().size(), c.details ? 1u : 0u) << c.name;
        EXPECT_EQ(health.siteMode().has_value(), c.details) << c.name;
        EXPECT_EQ(health.browserGraceRemainingMS(), 60000u) << c.name;
    }
    // Not negotiated: the public fields, no details, and no rate budget used.
    auto silent = h.handler(DaemonHarness::peer(Role::engine, kController));
    const auto refused = healthOf(*silent);
    EXPECT_EQ(refused.status().result(), "unauthorized_peer");
    EXPECT_EQ(refused.status().phase(), "active");
    EXPECT_FALSE(refused.policyDigest().has_value());
    EXPECT_TRUE(refused.siteRules().empty());
}

TEST(ConnectionHandler, AFullyUsedBrowserAllowanceLeavesNoGrace) {
    DaemonHarness h;
    auto record = activeRecord();
    record.active->browserUnhealthyUsedMS = 90000;
    h.seed(record);
    h.make();
    auto handler = h.handler(DaemonHarness::peer(Role::engine, kController));
    ASSERT_EQ(negotiate(*handler), "ok");
    EXPECT_EQ(healthOf(*handler).browserGraceRemainingMS(), 0u);
}

TEST(ConnectionHandler, RefusalsInFrontOfTheRuntimeUseNoRateBudget) {
    DaemonHarness h;
    h.seed(activeRecord());
    h.make();
    auto engine = h.handler(DaemonHarness::peer(Role::engine, kController));
    auto app = h.handler(DaemonHarness::peer(Role::controller, kController));
    ASSERT_EQ(negotiate(*engine), "ok");
    ASSERT_EQ(negotiate(*app), "ok");
    std::string result;
    const auto keep = [&](PolicyOperationResultV1 r) { result = r.result(); };

    // A begin from the application, or with 513 browser entries.
    const policy::PolicyArmRequestV1 arm(uuid(3), sha('3'), "normal", "Goal", 60000, "blocklist", {}, {}, "blocklist",
                                         {}, 1, {});
    app->begin(policy::PolicyBeginRequestV2(arm, {}, true, kBootA, 1), keep);
    EXPECT_EQ(result, "unauthorized_peer");
    const std::vector<policy::PolicyBrowserHealthEntryV1> entries(
        513, policy::PolicyBrowserHealthEntryV1("chrome", 10, 1, "Default", true));
    engine->begin(policy::PolicyBeginRequestV2(arm, entries, false, kBootA, 1), keep);
    EXPECT_EQ(result, "unauthorized_peer");
    // Browser reports with a sequence of 0 or an uppercase digest; an identity of no known shape.
    const policy::PolicyBrowserHealthRequestV1 report(uuid(4), sha('4'), kSessionID, 1, "heartbeat", 1, true, {});
    engine->reportBrowserHealthV2(policy::PolicyBrowserHealthRequestV2(report, 0, sha('a')), keep);
    EXPECT_EQ(result, "unauthorized_peer");
    engine->reportBrowserHealthV2(policy::PolicyBrowserHealthRequestV2(report, 1, std::string(64, 'A')), keep);
    EXPECT_EQ(result, "unauthorized_peer");
    const auto oddIdentity = platform::xpc::unarchive<policy::PolicyProcessIdentityV1>(
        platform::json::Value{{"class", std::string(policy::PolicyProcessIdentityV1::className)},
                              {"keys", {{"kind", "script"}, {"executable_sha256", sha('e')}}}});
    ASSERT_TRUE(oddIdentity.has_value());
    app->addBlockedApplication(policy::PolicyIdentityMutationRequestV1(uuid(6), sha('6'), kSessionID, 1, *oddIdentity),
                               keep);
    EXPECT_EQ(result, "unauthorized_peer");
    // The retired operations, whoever asks.
    app->refuseRetiredArm(arm, keep);
    EXPECT_EQ(result, "incompatible_protocol");

    // The two mutations of this second are all still there; the third is refused.
    EXPECT_NE(stopResult(*engine), "rate_limited");
    EXPECT_NE(stopResult(*engine), "rate_limited");
    EXPECT_EQ(stopResult(*engine), "rate_limited");
}

TEST(ConnectionHandler, AReceiptIsFetchedOnlyByTheOwnersController) {
    DaemonHarness h;
    auto record = policy::PolicyRecord::initial(kController);
    record.completionSequence = 1;
    record.completionReceipt = policy::PolicyCompletionReceipt{kSessionID, 1, kController, policy::PolicyMode::normal,
                                                               "Goal", 60000, 60000, 2,
                                                               policy::PolicyCompletionReason::expired, 0,
                                                               1'700'000'000'000, std::nullopt};
    h.seed(record);
    h.make();
    auto fetch = [](PolicyConnectionHandler& handler, std::string requestID) {
        std::optional<policy::PolicyCompletionReceiptV1> receipt;
        handler.fetchCompletionReceipt(policy::PolicyStatusRequestV1(std::move(requestID)),
                                       [&](auto r) { receipt = std::move(r); });
        return receipt;
    };
    auto owner = h.handler(DaemonHarness::peer(Role::controller, kController));
    auto stranger = h.handler(DaemonHarness::peer(Role::controller, kController + 1));
    ASSERT_EQ(negotiate(*owner), "ok");
    ASSERT_EQ(negotiate(*stranger), "ok");
    EXPECT_FALSE(fetch(*stranger, uuid(1)).has_value());
    EXPECT_FALSE(fetch(*owner, "not-a-uuid").has_value());
    const auto receipt = fetch(*owner, uuid(1));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->sessionID(), kSessionID);
}

TEST(ConnectionHandler, CompatibilityOfACandidateDaemon) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    auto app = h.handler(DaemonHarness::peer(Role::controller, kController));
    ASSERT_EQ(negotiate(*app), "ok");
    struct Case {
        const char* name;
        policy::PolicyMaintenanceCompatibilityRequestV1 request;
        const char* expected;
    };
    const Case cases[] = {
        {"this protocol and schema", {uuid(1), 47, 1, 0, 0, {1}}, "ok"},
        {"the oldest reader", {uuid(1), 1, 1, 0, 0, {1}}, "ok"},
        {"build 0", {uuid(1), 0, 1, 0, 0, {1}}, "candidate_incompatible"},
        {"major 2", {uuid(1), 47, 2, 0, 0, {1}}, "candidate_incompatible"},
        {"minimum minor 1", {uuid(1), 47, 1, 1, 1, {1}}, "candidate_incompatible"},
        {"without schema 1", {uuid(1), 47, 1, 0, 0, {2}}, "candidate_incompatible"},
    };
    for (const auto& c : cases) {
        std::string result;
        app->checkMaintenanceCompatibility(c.request, [&](PolicyOperationResultV1 r) { result = r.result(); });
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST(ConnectionHandler, CompatibilityIsNotJudgedDuringASession) {
    DaemonHarness h;
    h.seed(activeRecord());
    h.make();
    auto app = h.handler(DaemonHarness::peer(Role::controller, kController));
    ASSERT_EQ(negotiate(*app), "ok");
    std::string result;
    app->checkMaintenanceCompatibility({uuid(1), 47, 1, 0, 0, {1}},
                                       [&](PolicyOperationResultV1 r) { result = r.result(); });
    EXPECT_EQ(result, "not_idle");
}

TEST(ConnectionHandler, ProductTicketChecksAndTheirBudget) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    auto app = h.handler(DaemonHarness::peer(Role::controller, kController));
    ASSERT_EQ(negotiate(*app), "ok");
    const policy::PolicySettingsMaintenanceRequestV1 inner(uuid(1), "product_update", "com.quenlith.pkg.product", 1,
                                                           sha('1'), sha('2'), 1, sha('3'), "developer_id", sha('4'),
                                                           47, sha('5'), sha('6'), 1, 0, 0, {1});
    auto ask = [&](const std::string& scope, const std::string& manifest) {
        std::optional<policy::PolicyProductMaintenanceResultV2> reply;
        app->requestProductMaintenanceTicket(policy::PolicyProductMaintenanceRequestV2(inner, manifest, scope),
                                             [&](auto r) { reply.emplace(std::move(r)); });
        return *reply;
    };
    // Refused before the window: an unknown scope, an uppercase manifest digest.
    for (int i = 0; i < 6; ++i) {
        const auto unknown = ask("product_upgrade", sha('a'));
        EXPECT_EQ(unknown.result().result(), "unauthorized_peer");
        EXPECT_FALSE(unknown.scope().has_value());
        EXPECT_EQ(ask("product_update", std::string(64, 'A')).result().result(), "unauthorized_peer");
    }
    // The application carries no sealed manifest: a product update is not its to ask; each such
    // refusal takes a place in the window (four a second).
    for (int i = 0; i < 4; ++i) {
        const auto refused = ask("product_update", sha('a'));
        EXPECT_EQ(refused.result().result(), "candidate_incompatible") << i;
        EXPECT_FALSE(refused.scope().has_value());
    }
    EXPECT_EQ(ask("product_update", sha('a')).result().result(), "rate_limited");
}

} // namespace
} // namespace quenlith::policyd::testing

namespace quenlith::policyd::testing {
namespace {

std::string peerCheckResult(PolicyConnectionHandler& handler, std::int32_t pid = 4343,
                            std::string identifier = "com.quenlith.runtime", std::string requestID = uuid(6)) {
    std::string result;
    handler.checkUserPeer(policy::PolicyPeerCheckRequestV1(std::move(requestID), pid, 77, std::move(identifier)),
                          [&](policy::PolicyPeerCheckResultV1 r) { result = r.result(); });
    return result;
}

// Who may ask Guardian about a process of their own user: the user-level programs that check each
// other, negotiated, never root; about the product's user-level programs only; 64 times a second (each
// connection of the application to the agent's control socket is one question on either side).
TEST(ConnectionHandler, UserPeerChecksAreForTheUsersOwnProgramsAndTheirBudget) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    struct Case {
        const char* name;
        PolicyVerifiedPeer peer;
        std::string result;
    };
    const Case cases[] = {
        {"the application", DaemonHarness::peer(Role::controller, kController), "ok"},
        {"the agent", DaemonHarness::peer(Role::engine, kController), "ok"},
        {"the update helper", DaemonHarness::peer(Role::updateHelper, kController), "ok"},
        {"a bridge host", DaemonHarness::peer(Role::bridgeHost, kController), "ok"},
        {"a lifecycle client", DaemonHarness::peer(Role::lifecycleClient, 0), "unauthorized_peer"},
        {"the application as root", DaemonHarness::peer(Role::controller, 0), "unauthorized_peer"},
    };
    for (const auto& c : cases) {
        auto handler = h.handler(c.peer);
        EXPECT_EQ(peerCheckResult(*handler), "unauthorized_peer") << c.name << ": before its hello";
        ASSERT_EQ(negotiate(*handler), "ok") << c.name;
        EXPECT_EQ(peerCheckResult(*handler), c.result) << c.name;
    }

    auto agent = h.handler(DaemonHarness::peer(Role::engine, kController));
    ASSERT_EQ(negotiate(*agent), "ok");
    EXPECT_EQ(peerCheckResult(*agent, 1), "invalid_request") << "pid 1";
    EXPECT_EQ(peerCheckResult(*agent, 4343, "com.quenlith.policyd"), "invalid_request") << "a root program";
    EXPECT_EQ(peerCheckResult(*agent, 4343, "com.example.other"), "invalid_request") << "not the product's";
    EXPECT_EQ(peerCheckResult(*agent, 4343, "com.quenlith.app", "not-a-uuid"), "invalid_request");
    for (std::size_t i = 0; i < PolicyConnectionHandler::categoryLimits.back(); ++i) {
        EXPECT_EQ(peerCheckResult(*agent), "ok") << i;
    }
    EXPECT_EQ(peerCheckResult(*agent), "rate_limited");
    h.clock->setAwakeUptimeSeconds(h.uptime() + 1.0);
    EXPECT_EQ(peerCheckResult(*agent), "ok");
}

} // namespace
} // namespace quenlith::policyd::testing

namespace quenlith::policyd::testing {
namespace {

// The result and refusal of a request to stage the update helper, as "result" or "result/refusal".
std::string stageResult(PolicyConnectionHandler& handler, std::string requestID = uuid(7)) {
    std::string result;
    handler.stageRemovalHelper(
        policy::PolicyRemovalHelperStageRequestV1(std::move(requestID),
                                                  "/private/tmp/Quenlith-removal-0f8fad5b-d9cb-469f-a165-70867728950e"),
        [&](policy::PolicyRemovalHelperStageResultV1 r) {
            result = r.result() + (r.refusal() ? "/" + *r.refusal() : "");
        });
    return result;
}

// Only the user's own application, negotiated and not root, has Guardian write into a removal stage
// (the harness's root has none, so an admitted request is answered with the stage's refusal), twice a
// second like the product's other lifecycle steps.
TEST(ConnectionHandler, OnlyTheUsersApplicationHasTheRemovalHelperStaged) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    auto lifecycleBuild = DaemonHarness::peer(Role::controller, kController);
    lifecycleBuild.sealedProductManifestSHA256 = std::string(64, 'a');
    struct Case {
        const char* name;
        PolicyVerifiedPeer peer;
        std::string result;
    };
    const Case cases[] = {
        {"the application", DaemonHarness::peer(Role::controller, kController), "ok/unsafe_stage"},
        {"the application of another user", DaemonHarness::peer(Role::controller, kController + 1), "ok/unsafe_stage"},
        {"the agent", DaemonHarness::peer(Role::engine, kController), "unauthorized_peer"},
        {"the update helper", DaemonHarness::peer(Role::updateHelper, kController), "unauthorized_peer"},
        {"a bridge host", DaemonHarness::peer(Role::bridgeHost, kController), "unauthorized_peer"},
        {"a lifecycle build signed as the application", lifecycleBuild, "unauthorized_peer"},
        {"the application as root", DaemonHarness::peer(Role::controller, 0), "unauthorized_peer"},
    };
    for (const auto& c : cases) {
        auto handler = h.handler(c.peer);
        EXPECT_EQ(stageResult(*handler), "unauthorized_peer") << c.name << ": before its hello";
        ASSERT_EQ(negotiate(*handler), "ok") << c.name;
        EXPECT_EQ(stageResult(*handler), c.result) << c.name;
    }

    auto app = h.handler(DaemonHarness::peer(Role::controller, kController));
    ASSERT_EQ(negotiate(*app), "ok");
    EXPECT_EQ(stageResult(*app, "not-a-uuid"), "invalid_request");
    const auto lifecycle = static_cast<std::size_t>(PolicyConnectionHandler::RequestCategory::lifecycle);
    for (std::size_t i = 0; i < PolicyConnectionHandler::categoryLimits[lifecycle]; ++i) {
        EXPECT_EQ(stageResult(*app), "ok/unsafe_stage") << i;
    }
    EXPECT_EQ(stageResult(*app), "rate_limited");
}

} // namespace
} // namespace quenlith::policyd::testing
