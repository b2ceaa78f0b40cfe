// The connection handler over a real runtime on virtual time: admission, rate windows, the hello and
// status builders, and the handler's own refusals in front of the runtime.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../session_runtime/fixtures.hpp"
#include "daemon_harness.hpp"
#include "identity_fixture.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"
#include "policyd/service/policy_removal_helper_stages.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyOperationResultV1;
using Role = PolicyPeerRole;
namespace S = policy::PolicyXPCSelectors;

policy::PolicyStatusResponseV1 statusOf(PolicyConnectionHandler& handler, std::string requestID = uuid(5)) {
    return ask<policy::PolicyStatusResponseV1>(handler, S::status, policy::PolicyStatusRequestV1(std::move(requestID)));
}

std::string statusResult(PolicyConnectionHandler& handler, std::string requestID = uuid(5)) {
    return statusOf(handler, std::move(requestID)).result();
}

policy::PolicyHealthSnapshotV2 healthOf(PolicyConnectionHandler& handler) {
    return ask<policy::PolicyHealthSnapshotV2>(handler, S::healthSnapshot, policy::PolicyStatusRequestV1(uuid(5)));
}

std::string stopResult(PolicyConnectionHandler& handler) {
    return resultOf(handler, S::stopNormalSession, policy::PolicyMutationRequestV1(uuid(9), sha('9'), kSessionID, 1));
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
    auto hello = ask<policy::PolicyServiceHelloV1>(*nobody, S::negotiate, policy::PolicyClientHelloV1(1, 1, 0, 0, 7, uuid(1)));
    EXPECT_EQ(hello.result(), "unauthorized_peer");
    EXPECT_EQ(hello.selectedMinor(), -1);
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
    hello = ask<policy::PolicyServiceHelloV1>(*app, S::negotiate, policy::PolicyClientHelloV1(1, 1, 0, 0, 0, uuid(2)));
    EXPECT_EQ(hello.result(), "incompatible_protocol");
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

// Under maintenance the status and health replies name the lease's holder as the runtime recorded it
// at the grant (its kind, its user, when), to any greeted program of the product: another user's
// update helper meets the same refusal and is told whose removal holds Guardian. Without a lease,
// no holder.
TEST(ConnectionHandler, TheStatusNamesTheMaintenanceHolderTheRuntimeRecorded) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    auto owner = h.handler(DaemonHarness::peer(Role::controller, kController));
    auto otherHelper = h.handler(DaemonHarness::peer(Role::updateHelper, kController + 1));
    ASSERT_EQ(negotiate(*owner), "ok");
    ASSERT_EQ(negotiate(*otherHelper), "ok");
    EXPECT_EQ(statusOf(*owner).maintenanceHolder(), std::nullopt);

    const auto grantedAt = static_cast<std::uint64_t>(h.clock->wallNanoseconds() / 1'000'000);
    const auto removal = h.runtime->beginDataRemoval(policy::PolicyStatusRequestV1(uuid(40)), kController, 12,
                                                     std::string(64, 'a'), uuid(41), ::getpid(), 1);
    ASSERT_EQ(removal.result, policy::PolicyResultCode::ok);
    const policy::PolicyMaintenanceHolderV1 expected{"data_remove", std::nullopt, kController, grantedAt};
    for (auto* handler : {owner.get(), otherHelper.get()}) {
        const auto status = statusOf(*handler, uuid(42));
        EXPECT_EQ(status.health(), "maintenance");
        EXPECT_EQ(status.maintenanceHolder(), expected);
        EXPECT_EQ(healthOf(*handler).status().maintenanceHolder(), expected);
    }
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

    // A begin from the application, or with 513 browser entries (which do not even decode).
    const policy::PolicyArmRequestV1 arm(uuid(3), sha('3'), "normal", "Goal", 60000, "blocklist", {}, {}, "blocklist",
                                         {}, 1, {});
    EXPECT_EQ(resultOf(*app, S::begin, policy::PolicyBeginRequestV2(arm, {}, true, kBootA, 1)), "unauthorized_peer");
    const std::vector<policy::PolicyBrowserHealthEntryV1> entries(
        513, policy::PolicyBrowserHealthEntryV1("chrome", 10, 1, "Default", true));
    EXPECT_EQ(askFor<PolicyOperationResultV1>(*engine, S::begin, policy::PolicyBeginRequestV2(arm, entries, false, kBootA, 1))
                  .error(),
              "the request could not be decoded");
    // Browser reports with a sequence of 0 or an uppercase digest; an identity of no known shape.
    const policy::PolicyBrowserHealthRequestV1 report(uuid(4), sha('4'), kSessionID, 1, "heartbeat", 1, true, {});
    EXPECT_EQ(resultOf(*engine, S::reportBrowserHealthV2, policy::PolicyBrowserHealthRequestV2(report, 0, sha('a'))),
              "unauthorized_peer");
    EXPECT_EQ(resultOf(*engine, S::reportBrowserHealthV2,
                       policy::PolicyBrowserHealthRequestV2(report, 1, std::string(64, 'A'))),
              "unauthorized_peer");
    const auto oddIdentity = platform::xpc::unarchive<policy::PolicyProcessIdentityV1>(
        platform::json::Value{{"class", std::string(policy::PolicyProcessIdentityV1::className)},
                              {"keys", {{"kind", "script"}, {"executable_sha256", sha('e')}}}});
    ASSERT_TRUE(oddIdentity.has_value());
    EXPECT_EQ(resultOf(*app, S::addBlockedApplication,
                       policy::PolicyIdentityMutationRequestV1(uuid(6), sha('6'), kSessionID, 1, *oddIdentity)),
              "unauthorized_peer");
    // The retired operations, whoever asks.
    EXPECT_EQ(resultOf(*app, S::arm, arm), "incompatible_protocol");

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
        return askFor<policy::PolicyCompletionReceiptV1>(handler, S::fetchCompletionReceipt,
                                                         policy::PolicyStatusRequestV1(std::move(requestID)))
            .value();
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
        EXPECT_EQ(resultOf(*app, S::checkMaintenanceCompatibility, c.request), c.expected) << c.name;
    }
}

TEST(ConnectionHandler, CompatibilityIsNotJudgedDuringASession) {
    DaemonHarness h;
    h.seed(activeRecord());
    h.make();
    auto app = h.handler(DaemonHarness::peer(Role::controller, kController));
    ASSERT_EQ(negotiate(*app), "ok");
    EXPECT_EQ(resultOf(*app, S::checkMaintenanceCompatibility,
                       policy::PolicyMaintenanceCompatibilityRequestV1{uuid(1), 47, 1, 0, 0, {1}}),
              "not_idle");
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
        return testing::ask<policy::PolicyProductMaintenanceResultV2>(
            *app, S::requestProductMaintenanceTicket, policy::PolicyProductMaintenanceRequestV2(inner, manifest, scope));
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
    return ask<policy::PolicyPeerCheckResultV1>(
               handler, policy::PolicyXPCSelectors::checkUserPeer,
               policy::PolicyPeerCheckRequestV1(std::move(requestID), pid, 77, std::move(identifier)))
        .result();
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

const std::string kStageUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kStage = "/private/tmp/Quenlith-removal-" + kStageUUID;

// The result and refusal of a request to stage the update helper, as "result" or "result/refusal".
std::string stageResult(PolicyConnectionHandler& handler, std::string requestID = uuid(7),
                        const std::string& stage = kStage) {
    const auto r = ask<policy::PolicyRemovalHelperStageResultV1>(
        handler, S::stageRemovalHelper, policy::PolicyRemovalHelperStageRequestV1(std::move(requestID), stage));
    return r.result() + (r.refusal() ? "/" + *r.refusal() : "");
}

// The removal ticket the application `app` asks for, as the application's removal does: its
// transaction, or the refusal's code.
std::string requestRemovalTicket(PolicyConnectionHandler& app, int n = 1) {
    const policy::PolicySettingsMaintenanceRequestV1 inner(
        uuid(n), "service_remove", "com.quenlith.pkg.policy-removal", 1, sha('1'), sha('2'), 7,
        std::string(64, 'c'), "sealed-app-remover:" + sha('4'), sha('4'), 0, std::nullopt, std::nullopt, 1, 0, 0, {1});
    const auto reply = ask<policy::PolicyProductMaintenanceResultV2>(
        app, S::requestProductMaintenanceTicket,
        policy::PolicyProductMaintenanceRequestV2(inner, sha('a'), "product_remove"));
    const auto& result = reply.result();
    return result.result() == "ok" && result.transactionID() ? *result.transactionID() : result.result();
}

// Who may have the removal helper staged, before any ticket is asked: only the user's own application,
// greeted and not root, gets past its row, and then finds no removal ticket open.
TEST(ConnectionHandler, OnlyTheUsersApplicationMayAskForTheRemovalHelperStage) {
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
        {"the application", DaemonHarness::peer(Role::controller, kController), "settings_ticket_required"},
        {"the application of another user", DaemonHarness::peer(Role::controller, kController + 1),
         "settings_ticket_required"},
        {"the agent", DaemonHarness::peer(Role::engine, kController), "unauthorized_peer"},
        {"the update helper", DaemonHarness::peer(Role::updateHelper, kController), "unauthorized_peer"},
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
}

} // namespace
} // namespace quenlith::policyd::testing

namespace quenlith::policyd::testing {
namespace {

using quenlith::testing::identity::SigningRoot;

const std::string kHelperRelative = "opt/Quenlith.app/Contents/Library/LaunchServices/QuenlithUpdateHelper";

// A root with the installed update helper (signed by the product's team, root's, set-group-ID in the
// product's group and execute-only, as the installer installs it), root's tmp folder, where removal
// stages of the users are made, and root's system folder where Guardian keeps its copies; the handlers
// asked to stage write there, reading the free space through `freeBytes`.
struct StageRoot {
    SigningRoot signing;
    std::uint64_t freeBytes = std::uint64_t(1) << 40;

    StageRoot() {
        signing.installProgram(kHelperRelative, IDENTITY_TEST_PROCESS, std::filesystem::perms(02711));
        signing.sign(signing.path(kHelperRelative), std::string(PolicyProductLocations::updateHelperIdentifier));
        std::filesystem::create_directory(signing.path("tmp"));
        std::filesystem::permissions(signing.path("tmp"), std::filesystem::perms(01777));
        signing.makeFolders(stages().parent_path());
    }

    std::filesystem::path stages() const {
        return signing.layout().resolve(PolicyProductLocations::removalHelperStages);
    }
    std::filesystem::path copyOf(std::uint32_t uid) const {
        return signing.layout().resolve(PolicyProductLocations::stagedHelperPath(uid));
    }

    // The files in root's folder of the copies, every user's.
    std::size_t copies() const {
        std::size_t count = 0;
        if (std::filesystem::exists(stages())) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(stages())) {
                count += entry.is_regular_file();
            }
        }
        return count;
    }

    // What the daemon's tick does with the copies of `h`'s handlers.
    void settle(DaemonHarness& h) const {
        h.helperStages->settle(signing.layout(), [&] { return h.runtime->openRemovalTicket(); });
    }

    std::uint64_t helperBytes() const { return std::filesystem::file_size(signing.path(kHelperRelative)); }

    // A stage of `owner`'s, 0700: its canonical path.
    std::string stage(std::uint32_t owner, int n) const {
        const auto id = uuid(n);
        const auto folder = signing.path("tmp/Quenlith-removal-" + id);
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        return "/private/tmp/Quenlith-removal-" + id;
    }

    // What the stage holds.
    std::size_t entries(const std::string& stage) const {
        const auto folder = signing.path("tmp/" + std::filesystem::path(stage).filename().string());
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                      std::filesystem::directory_iterator()));
    }

    std::shared_ptr<PolicyConnectionHandler> application(DaemonHarness& h, std::uint32_t uid) {
        auto handler = h.handler(DaemonHarness::peer(Role::controller, uid), {}, [this](PolicyConnectionServices& s) {
            s.layout = signing.layout();
            s.stageFreeSpace = [this](int) { return std::optional<std::uint64_t>(freeBytes); };
        });
        EXPECT_EQ(negotiate(*handler), "ok");
        return handler;
    }
};

// Guardian writes a stage copy only for the user holding the open removal ticket, once per ticket, and
// never to leave the stage's file system below its floor of free space; each refusal says which rule
// refused it, and nothing is written into the stage.
TEST(ConnectionHandler, TheRemovalHelperIsStagedOnlyForTheTicketsUserOnceAndWithSpaceToSpare) {
    struct Case {
        const char* name;
        bool ticket;                 // the application of kController holds an open removal ticket
        std::uint32_t asker;         // whose application asks
        bool copiedBefore;           // the ticket had its copy, asked through another connection
        std::int64_t spareBytes;     // free space beyond floor + helper
        std::string result;
    };
    const Case cases[] = {
        {"the ticket's first copy", true, kController, false, 0, "ok"},
        {"no removal ticket", false, kController, false, 1 << 30, "settings_ticket_required"},
        {"another user's ticket", true, kController + 1, false, 1 << 30, "settings_ticket_mismatch"},
        {"a second copy for one ticket", true, kController, true, 1 << 30, "ok/ticket_used"},
        {"a disk one byte short", true, kController, false, -1, "ok/low_disk_space"},
    };
    for (const auto& c : cases) {
        DaemonHarness h;
        h.seed(policy::PolicyRecord::initial(kController));
        h.make();
        StageRoot root;
        auto owner = root.application(h, kController);
        if (c.ticket) {
            ASSERT_EQ(requestRemovalTicket(*owner).size(), 36u) << c.name << ": " << requestRemovalTicket(*owner, 2);
        }
        if (c.copiedBefore) {
            const auto first = root.stage(kController, 90);
            ASSERT_EQ(stageResult(*root.application(h, kController), uuid(8), first), "ok") << c.name;
            ASSERT_EQ(root.copies(), 1u);
        }
        root.freeBytes = PolicyRemovalHelperStage::freeSpaceFloorBytes + root.helperBytes() + c.spareBytes;
        const auto stage = root.stage(c.asker, 91);
        EXPECT_EQ(stageResult(*root.application(h, c.asker), uuid(9), stage), c.result) << c.name;
        const bool written = c.result == "ok";
        EXPECT_EQ(root.entries(stage), 0u) << c.name << ": nothing goes into the user's stage";
        EXPECT_EQ(root.copies(), written || c.copiedBefore ? 1u : 0u) << c.name;
        if (written) {
            struct stat copy {};
            ASSERT_EQ(::stat(root.copyOf(kController).c_str(), &copy), 0);
            EXPECT_EQ(copy.st_uid, 0u) << c.name;
            EXPECT_EQ(static_cast<std::uint64_t>(copy.st_size), root.helperBytes()) << c.name;
        }
    }
}

// However many connections a user opens and however long they keep asking, one removal costs root one
// copy; a new removal (a new ticket) has one of its own.
TEST(ConnectionHandler, OneUsersRequestsMakeGuardianWriteOneCopyPerRemoval) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    StageRoot root;
    auto owner = root.application(h, kController);
    const auto ticket = requestRemovalTicket(*owner);
    ASSERT_EQ(ticket.size(), 36u) << ticket;
    std::vector<std::shared_ptr<PolicyConnectionHandler>> connections;
    for (int i = 0; i < 4; ++i) {
        connections.push_back(root.application(h, kController));
    }
    std::vector<std::string> stages;
    int written = 0;
    for (int round = 0; round < 3; ++round) {
        for (auto& connection : connections) {
            for (int ask = 0; ask < 2; ++ask) {
                stages.push_back(root.stage(kController, 100 + static_cast<int>(stages.size())));
                const auto answer = stageResult(*connection, uuid(200 + static_cast<int>(stages.size())), stages.back());
                written += answer == "ok";
                EXPECT_TRUE(answer == "ok" || answer == "ok/ticket_used") << answer;
            }
        }
        h.clock->setAwakeUptimeSeconds(h.uptime() + 1.0);
    }
    EXPECT_EQ(written, 1);
    EXPECT_EQ(root.copies(), 1u);

    // The removal is withdrawn and asked again: its new ticket has its own copy, in place of the first.
    EXPECT_EQ(resultOf(*owner, S::cancelSettingsMaintenanceTicket, policy::PolicyLeaseActionRequestV1(uuid(3), ticket)),
              "ok");
    const auto next = requestRemovalTicket(*owner, 4);
    ASSERT_EQ(next.size(), 36u) << next;
    EXPECT_EQ(stageResult(*connections.front(), uuid(5), root.stage(kController, 99)), "ok");
    EXPECT_EQ(root.copies(), 1u);
}

// Withdrawing a removal and asking for it again, over and over, costs root one copy at a time: each
// ask replaces the copy before, and the last goes once its ticket is withdrawn.
TEST(ConnectionHandler, WithdrawingAndAskingAgainLeavesAtMostOneCopy) {
    DaemonHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    h.make();
    StageRoot root;
    auto owner = root.application(h, kController);
    std::string ticket;
    for (int cycle = 0; cycle < 40; ++cycle) {
        SCOPED_TRACE(cycle);
        h.clock->setAwakeUptimeSeconds(h.uptime() + 1.0);
        ticket = requestRemovalTicket(*owner, 1000 + cycle);
        ASSERT_EQ(ticket.size(), 36u) << ticket;
        ASSERT_EQ(stageResult(*root.application(h, kController), uuid(2000 + cycle), root.stage(kController, 3000 + cycle)),
                  "ok");
        EXPECT_EQ(root.copies(), 1u);
        ASSERT_EQ(resultOf(*owner, S::cancelSettingsMaintenanceTicket,
                           policy::PolicyLeaseActionRequestV1(uuid(4000 + cycle), ticket)),
                  "ok");
        // Every other cycle the daemon's tick comes between the withdrawal and the next ask.
        if (cycle % 2 == 1) {
            root.settle(h);
            EXPECT_EQ(root.copies(), 0u);
        }
    }
    root.settle(h);
    EXPECT_EQ(root.copies(), 0u);
    EXPECT_FALSE(std::filesystem::exists(root.stages())) << "root's folder goes with the last copy";
}

// A copy lasts as long as its ticket: the daemon's tick keeps it while the ticket is open and takes it
// away once the ticket is withdrawn or has expired.
TEST(ConnectionHandler, ACopyGoesWhenItsTicketEnds) {
    struct Case {
        const char* name;
        std::function<void(DaemonHarness&, PolicyConnectionHandler& owner, const std::string& ticket)> end;
        std::size_t kept;
    };
    const Case cases[] = {
        {"the ticket still open", [](DaemonHarness& h, PolicyConnectionHandler&, const std::string&) {
             h.clock->advance(std::chrono::seconds(299));
         }, 1},
        {"withdrawn", [](DaemonHarness&, PolicyConnectionHandler& owner, const std::string& ticket) {
             EXPECT_EQ(resultOf(owner, S::cancelSettingsMaintenanceTicket, policy::PolicyLeaseActionRequestV1(uuid(3), ticket)),
                       "ok");
         }, 0},
        {"expired", [](DaemonHarness& h, PolicyConnectionHandler&, const std::string&) {
             h.clock->advance(std::chrono::seconds(301));
         }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        h.seed(policy::PolicyRecord::initial(kController));
        h.make();
        StageRoot root;
        auto owner = root.application(h, kController);
        const auto ticket = requestRemovalTicket(*owner);
        ASSERT_EQ(ticket.size(), 36u) << ticket;
        ASSERT_EQ(stageResult(*root.application(h, kController), uuid(8), root.stage(kController, 90)), "ok");
        root.settle(h);
        ASSERT_EQ(root.copies(), 1u);
        c.end(h, *owner, ticket);
        root.settle(h);
        EXPECT_EQ(root.copies(), c.kept);
    }
}

// What the copies' keeper takes away, by the removal ticket it reads: nothing while the ticket its copy
// was made for is open (claimed by the removal or not), or while the ticket cannot be read; the copy
// once that ticket is over (its removal finished) or another is open. Copies from an earlier run of
// the daemon are kept only for the open ticket's user.
TEST(ConnectionHandler, TheCopiesKeeperKeepsOnlyTheOpenTicketsCopy) {
    StageRoot root;
    const auto layout = root.signing.layout();
    const std::uint32_t other = kController + 1;
    int next = 700;
    const auto writeCopies = [&] {
        for (const std::uint32_t uid : {kController, other}) {
            const auto stage = root.stage(uid, next++);
            ASSERT_TRUE(PolicyRemovalHelperStage::write(layout, uid, stage, [](int) {
                return std::optional<std::uint64_t>(std::uint64_t(1) << 40);
            }));
        }
        ASSERT_EQ(root.copies(), 2u);
    };
    using Reading = std::expected<PolicyRemovalTicket, policy::PolicyResultCode>;
    const Reading none = std::unexpected(policy::PolicyResultCode::settingsTicketRequired);
    const Reading busy = std::unexpected(policy::PolicyResultCode::busy);
    const Reading ticket = PolicyRemovalTicket{uuid(1), kController};
    const auto at = [](const Reading& reading) { return [reading] { return reading; }; };

    // An earlier run's copies: none is taken away while the ticket cannot be read; then only the open
    // ticket's user's is kept, until that ticket ends.
    writeCopies();
    {
        PolicyRemovalHelperStages keeper;
        keeper.settle(layout, at(busy));
        EXPECT_EQ(root.copies(), 2u);
        keeper.settle(layout, at(ticket));
        EXPECT_EQ(root.copies(), 1u);
        EXPECT_TRUE(std::filesystem::exists(root.copyOf(kController)));
        keeper.settle(layout, at(ticket));
        EXPECT_EQ(root.copies(), 1u);
        keeper.settle(layout, at(none));
        EXPECT_EQ(root.copies(), 0u);
    }
    // With no ticket open, an earlier run's copies all go.
    writeCopies();
    {
        PolicyRemovalHelperStages keeper;
        keeper.settle(layout, at(none));
        EXPECT_EQ(root.copies(), 0u);
    }
    // A copy made for one ticket stays while it is open and goes when another is.
    PolicyRemovalHelperStages keeper;
    const auto free = [](int) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
    writeCopies();
    ASSERT_TRUE(keeper.write(layout, uuid(1), kController, root.stage(kController, 800), free));
    EXPECT_EQ(root.copies(), 1u) << "a new copy replaces every other";
    keeper.settle(layout, at(ticket));
    EXPECT_EQ(root.copies(), 1u);
    keeper.settle(layout, at(Reading(PolicyRemovalTicket{uuid(2), kController})));
    EXPECT_EQ(root.copies(), 0u);
}

} // namespace
} // namespace quenlith::policyd::testing
