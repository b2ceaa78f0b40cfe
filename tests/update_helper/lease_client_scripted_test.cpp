// The app-update lease client against a scripted daemon: what it sends and what it refuses.
#include <gtest/gtest.h>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/protocol/policy_app_update_lease_request.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "support/eventually.hpp"
#include "support/scripted_daemon/scripted_daemon.hpp"
#include "support/temp_root.hpp"
#include "update_helper/policy_update_lease_client.hpp"

namespace quenlith::update_helper {
namespace {

using testing::ScriptedDaemon;
namespace sel = policy::PolicyXPCSelectors;
using std::chrono::milliseconds;

constexpr const char* kTransaction = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

policy::PolicyOperationResultV1 granted(std::optional<std::string> id = kTransaction, std::uint64_t deadline = 5000) {
    return policy::PolicyOperationResultV1(policy::PolicyResultCode::ok, std::nullopt, 0, 0, std::move(id), deadline);
}

class LeaseClient : public ::testing::Test {
protected:
    testing::TempRoot root;
    ScriptedDaemon daemon{root.path() / "run/daemon.sock"};

    PolicyUpdateLeaseClient::ConnectionFactory factory() {
        return [this]() -> std::shared_ptr<platform::xpc::Connection> {
            auto connection = daemon.connect();
            return connection ? *connection : nullptr;
        };
    }
    LeaseResult<std::unique_ptr<PolicyUpdateLeaseClient>> make(std::int64_t build = 100,
                                                              milliseconds busy = milliseconds(20000)) {
        return PolicyUpdateLeaseClient::make(build, factory(), {milliseconds(2000), busy, milliseconds(50)});
    }
    static std::string prepare(PolicyUpdateLeaseClient& client,
                               const std::optional<storage::QuenlithProtectionComponentsDescriptor>& components = {}) {
        auto id = client.prepare(120, std::string(64, 'a'), "2.0", 120, std::string(64, 'b'), 1, 0, 0, components,
                                 components ? std::string(64, 'c') : "", components ? std::string(64, 'd') : "");
        return id ? *id : id.error().description();
    }
};

TEST_F(LeaseClient, ABuildBelowOneIsRefusedWithoutConnecting) {
    EXPECT_EQ(make(0).error().description(), "the protection service returned an invalid update lease");
    EXPECT_EQ(daemon.connections(), 0);
}

TEST_F(LeaseClient, SaysHelloWithItsBuildAndRefusesAnIncompatibleService) {
    auto client = make(123);
    ASSERT_TRUE(client);
    const auto hello = daemon.lastArgument<policy::PolicyClientHelloV1>(sel::negotiate);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->clientBuild(), 123);
    EXPECT_EQ(hello->protocolMajor(), 1);
    EXPECT_EQ(hello->maximumMinor(), 0);

    daemon.on(sel::negotiate, [](const platform::xpc::ArchiveValue&) {
        return ScriptedDaemon::reply(policy::PolicyServiceHelloV1(0, "1.1", 47, {1}, {1}, {}, "idle", std::nullopt, 0, 1,
                                                                  "ready", policy::PolicyResultCode::incompatibleProtocol));
    });
    EXPECT_EQ(make().error().description(), "the protection service is incompatible with this update helper");
}

TEST_F(LeaseClient, RefusesLeaseRepliesThatAreNotAFreshGrant) {
    const struct {
        ScriptedDaemon::Answer answer;
        std::string expected;
    } cases[] = {
        {ScriptedDaemon::reply(granted("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")),
         "the protection service returned an invalid update lease"},
        {ScriptedDaemon::reply(granted(kTransaction, 0)), "the protection service returned an invalid update lease"},
        {ScriptedDaemon::reply(ScriptedDaemon::result("not_idle")),
         "a focus session is running or has just ended (not_idle): Quenlith can be updated once it has ended and "
         "shown its result; try the update again then"},
        {ScriptedDaemon::silence(), "the protection service is unavailable"},
    };
    for (const auto& c : cases) {
        daemon.on(sel::requestAppUpdateLease, [&](const platform::xpc::ArchiveValue&) { return c.answer; });
        auto client = make();
        ASSERT_TRUE(client);
        EXPECT_EQ(prepare(**client), c.expected);
        EXPECT_FALSE((*client)->transactionID());
    }
}

// Every refusal the protection service can answer has a sentence of its own that names the code and
// says what to do; none falls back to the bare code (a real storage fault once read only
// "(storage_degraded)").
TEST(LeaseRefusalWords, EveryCodeHasASentenceThatNamesItAndARemedy) {
    const std::string bare = "the protection service rejected the update";
    for (const auto code : policy::allCases<policy::PolicyResultCode>()) {
        const std::string name(policy::toString(code));
        SCOPED_TRACE(name);
        const auto said = PolicyUpdateLeaseError::rejected(name).description();
        EXPECT_NE(said.find("(" + name + ")"), std::string::npos) << said;
        EXPECT_NE(said, bare + " (" + name + ")");
        EXPECT_TRUE(said.find("try the update again") != std::string::npos ||
                    said.find("start the update from") != std::string::npos ||
                    said.find("install the update from its package") != std::string::npos ||
                    said.find("update Quenlith from their own desktop") != std::string::npos)
            << said;
    }
    const auto storage = PolicyUpdateLeaseError::rejected("storage_degraded").description();
    EXPECT_TRUE(storage.starts_with("the protection service cannot trust its stored state (storage_degraded)")) << storage;
    const auto unknown = PolicyUpdateLeaseError::rejected("moving_house").description();
    EXPECT_NE(unknown.find("does not know (moving_house)"), std::string::npos) << unknown;
}

TEST_F(LeaseClient, SendsTheCandidateAndComponentsAndRefusesASecondPrepare) {
    daemon.on(sel::requestAppUpdateLease, [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(granted()); });
    storage::QuenlithProtectionComponentsDescriptor components;
    components.schema = 1;
    components.componentSet = 2;
    components.serviceBuild = 48;
    components.daemonSHA256 = std::string(64, 'e');
    components.launchdPlistSHA256 = std::string(64, 'f');
    components.installPackage = {1000, std::string(64, '1')};
    components.removalPackage = {2000, std::string(64, '2')};
    components.acceptedPolicySchemas = {1};
    auto client = make();
    ASSERT_TRUE(client);
    EXPECT_EQ(prepare(**client, components), kTransaction);
    const auto sent = daemon.lastArgument<policy::PolicyAppUpdateLeaseRequestV1>(sel::requestAppUpdateLease);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->candidateServiceBuild(), 48);
    EXPECT_EQ(sent->componentSet(), 2);
    EXPECT_EQ(sent->installPackageBytes(), 1000);
    EXPECT_EQ(sent->removalPackageSHA256(), std::string(64, '2'));
    EXPECT_EQ(sent->lifecycleDeclarationSHA256(), std::string(64, 'c'));
    EXPECT_EQ(sent->acceptedPolicySchemas(), std::vector<std::int64_t>{1});
    EXPECT_EQ(prepare(**client), "the protection service returned an invalid update lease");
}

TEST_F(LeaseClient, AProductUpdateOpensAFreshConnectionToBeginAndAnotherTransactionIsRefused) {
    daemon.on(sel::requestAppUpdateLease, [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(granted()); });
    daemon.on(sel::beginAppUpdateExchange, [](const platform::xpc::ArchiveValue&) {
        return ScriptedDaemon::reply(granted("11111111-2222-4333-8444-555555555555"));
    });
    auto client = make();
    ASSERT_TRUE(client);
    ASSERT_EQ(prepare(**client, storage::QuenlithProtectionComponentsDescriptor{}), kTransaction);
    EXPECT_EQ(daemon.hellos(), 1);
    EXPECT_EQ((*client)->beginExchange().error().description(), "the protection service returned an invalid update lease");
    EXPECT_EQ(daemon.hellos(), 2);
    EXPECT_EQ(daemon.connections(), 2);
}

TEST_F(LeaseClient, RefusesAStatusWithoutABuild) {
    daemon.on(sel::status, [](const platform::xpc::ArchiveValue&) {
        return ScriptedDaemon::reply(policy::PolicyStatusResponseV1(
            policy::PolicyResultCode::ok, policy::PolicyPhase::idle, std::nullopt, std::nullopt, 0, 1, 0,
            policy::PolicyServiceHealth::ready, 0, 0, true, std::nullopt, std::nullopt, 0, std::nullopt));
    });
    auto client = make();
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->status().error().description(), "the protection service returned an invalid update lease");
}

TEST_F(LeaseClient, CompletesOnceAndCancelsNothingAfterwards) {
    daemon.on(sel::requestAppUpdateLease, [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(granted()); });
    daemon.on(sel::beginAppUpdateExchange, [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(granted()); });
    {
        auto client = make();
        ASSERT_TRUE(client);
        ASSERT_EQ(prepare(**client), kTransaction);
        EXPECT_EQ(*(*client)->beginExchange(), 5000u);
        EXPECT_EQ(daemon.hellos(), 1); // no components: the same connection
        ASSERT_TRUE((*client)->complete());
        (*client)->cancel();
    }
    EXPECT_EQ(daemon.calls(sel::completeAppUpdateLease), 1);
    EXPECT_EQ(daemon.calls(sel::cancelAppUpdateLease), 0);
    const auto completed = daemon.lastArgument<policy::PolicyLeaseActionRequestV1>(sel::completeAppUpdateLease);
    EXPECT_EQ(completed->transactionID(), kTransaction);
}

// The daemon answers "busy" while it writes its store or still stops the runtime agent a session or
// an installer left, and changes nothing then (nor when it answers "rate_limited"): the request is asked
// again until the daemon decides, and a daemon still busy at the limit is named as such, with the time
// waited.
TEST_F(LeaseClient, ABusyDaemonIsAskedAgainUntilItDecidesWithinTheLimit) {
    const auto busy = ScriptedDaemon::reply(ScriptedDaemon::result("busy"));
    // A loaded daemon takes a few of those spaced asks at once and finds them too many for a second.
    const auto tooOften = ScriptedDaemon::reply(ScriptedDaemon::result("rate_limited"));
    daemon.sequence(sel::requestAppUpdateLease, {busy, tooOften, busy, ScriptedDaemon::reply(granted())});
    auto client = make();
    ASSERT_TRUE(client);
    EXPECT_EQ(prepare(**client), kTransaction);
    EXPECT_EQ(daemon.calls(sel::requestAppUpdateLease), 4);

    daemon.sequence(sel::requestAppUpdateLease, {busy});
    auto still = make(100, milliseconds(1500));
    ASSERT_TRUE(still);
    EXPECT_EQ(prepare(**still), "the protection service was still busy after 1 s (it finishes writing its state and "
                                "stopping the runtime agent first); try the update again");
    EXPECT_GE(daemon.calls(sel::requestAppUpdateLease), 4 + 3);
    EXPECT_FALSE((*still)->transactionID());
}

// An idle daemon ends itself once its connections are 2 s old, and the helper checks the installed
// service between its hello and its request: the status and the request go to the next instance when
// the connection went. The exchange, bound to the connection that got the lease, is not sent again.
TEST_F(LeaseClient, TheStatusAndTheRequestGoToTheNextInstanceWhenTheConnectionWent) {
    daemon.on(sel::requestAppUpdateLease, [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(granted()); });
    auto client = make();
    ASSERT_TRUE(client);
    daemon.dropConnections();
    EXPECT_TRUE((*client)->status().has_value());
    EXPECT_EQ(daemon.connections(), 2);
    daemon.dropConnections();
    EXPECT_EQ(prepare(**client), kTransaction);
    EXPECT_EQ(daemon.connections(), 3);
    EXPECT_EQ(daemon.calls(sel::requestAppUpdateLease), 1);

    daemon.dropConnections();
    EXPECT_EQ((*client)->beginExchange().error().description(), "the protection service is unavailable");
    EXPECT_EQ(daemon.calls(sel::beginAppUpdateExchange), 0);
    EXPECT_EQ(daemon.connections(), 3);
}

// An instance that has begun to exit refuses the request as the service's end: nothing was granted, and
// the request goes to the next instance.
TEST_F(LeaseClient, ARequestRefusedByAnEndingInstanceGoesToTheNextOne) {
    daemon.sequence(sel::requestAppUpdateLease, {ScriptedDaemon::ending(), ScriptedDaemon::reply(granted())});
    auto client = make();
    ASSERT_TRUE(client);
    EXPECT_EQ(prepare(**client), kTransaction);
    EXPECT_EQ(daemon.calls(sel::requestAppUpdateLease), 2);
    EXPECT_EQ(daemon.connections(), 2);
}

// A cancel is asked again until the daemon answers other than "busy", on a new connection when its
// own went (the daemon takes the cancel of the same helper there); what it answers then is final.
TEST_F(LeaseClient, ACancelIsAskedAgainUntilTheDaemonAnswersIt) {
    daemon.on(sel::requestAppUpdateLease, [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(granted()); });
    const auto busy = ScriptedDaemon::reply(ScriptedDaemon::result("busy"));
    daemon.sequence(sel::cancelAppUpdateLease, {busy, busy, ScriptedDaemon::reply(ScriptedDaemon::result("ok"))});
    auto client = make();
    ASSERT_TRUE(client);
    ASSERT_EQ(prepare(**client), kTransaction);
    daemon.dropConnections();
    EXPECT_TRUE((*client)->cancel());
    EXPECT_TRUE((*client)->finished());
    EXPECT_EQ(daemon.calls(sel::cancelAppUpdateLease), 3);
    EXPECT_EQ(daemon.connections(), 2);
    const auto sent = daemon.lastArgument<policy::PolicyLeaseActionRequestV1>(sel::cancelAppUpdateLease);
    EXPECT_EQ(sent->transactionID(), kTransaction);

    // Answered with a refusal: the lease is not this helper's to end (ended already), nothing more.
    daemon.sequence(sel::cancelAppUpdateLease, {ScriptedDaemon::reply(ScriptedDaemon::result("settings_ticket_mismatch"))});
    auto other = make();
    ASSERT_TRUE(other);
    ASSERT_EQ(prepare(**other), kTransaction);
    EXPECT_TRUE((*other)->cancel());
    EXPECT_FALSE((*other)->finished());
    EXPECT_EQ(daemon.calls(sel::cancelAppUpdateLease), 4);

    // Never answered within the limit: false, so that a caller keeps what a later run needs to end it.
    daemon.sequence(sel::cancelAppUpdateLease, {busy});
    auto unanswered = make(100, milliseconds(600));
    ASSERT_TRUE(unanswered);
    ASSERT_EQ(prepare(**unanswered), kTransaction);
    EXPECT_FALSE((*unanswered)->cancel());
}

TEST_F(LeaseClient, ALeaseLeftHeldIsCancelledWhenTheClientGoes) {
    daemon.on(sel::requestAppUpdateLease, [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(granted()); });
    {
        auto client = make();
        ASSERT_TRUE(client);
        ASSERT_EQ(prepare(**client), kTransaction);
    }
    EXPECT_TRUE(testing::eventually([&] { return daemon.calls(sel::cancelAppUpdateLease) == 1; }));
}

} // namespace
} // namespace quenlith::update_helper
