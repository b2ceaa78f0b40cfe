// Maintenance through the real daemon: who may ask for what, and the data-removal fence.
#include <chrono>
#include <optional>
#include <thread>

#include "e2e_fixture.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"

namespace quenlith::testing::guardian {
namespace {

using policy::PolicyOperationResultV1;
using policy::PolicyProductMaintenanceResultV2;

// Opens one greeted connection per kind of peer, then replays a table of requests, each over a
// connection whose peer may not make it. The table covers both directions: the application asking
// for what belongs to others, and the lifecycle and update peers overstepping their own roles.
TEST_F(EnrolledGuardianTest, MaintenanceOperationsAnswerOnlyTheirPeers) {
    auto app = startApplication();
    // The keeper gets an application peer of its own, so keeping the daemon up does not go through
    // the peer under test.
    DaemonKeeper keeper(startApplication());
    auto lifecycle = system().startPeer(system().programs().lifecyclePeer, "lifecycle");
    auto updater = system().startPeer(system().programs().updateHelperPeer, "update", system().user());
    auto appLink = greeted(app);
    auto lifecycleLink = greeted(lifecycle);
    auto updaterLink = greeted(updater);
    const std::string manifest(64, 'a');

    // A product update is asked for by a lifecycle build sealed with the manifest, never by the
    // application itself.
    const auto update = appLink.send<PolicyProductMaintenanceResultV2>(
        S::requestProductMaintenanceTicket, Messages::productMaintenance("product_update", manifest));
    // This refusal concerns the candidate and not the peer, so the request stands apart from the
    // table below, where every row must answer "unauthorized_peer".
    EXPECT_EQ(update.result().result(), "candidate_incompatible");
    EXPECT_FALSE(update.scope().has_value());

    // Requests are archived up front so that different message types fit one table. The link is
    // borrowed: it points at one of the three connections above, which must outlive the table.
    struct Case {
        const char* name;
        DaemonLink* link;
        std::string_view selector;
        platform::xpc::ArchiveValue request;
    };
    // Freshly generated here and not taken from a reply, so it names no transaction the daemon has
    // opened.
    const std::string transaction = Messages::newRequestID();
    const Case refused[] = {
        {"unknown product scope", &appLink, S::requestProductMaintenanceTicket,
         platform::xpc::archive(Messages::productMaintenance("product_upgrade", manifest))},
        {"settings ticket from the update helper", &updaterLink, S::requestSettingsMaintenanceTicket,
         platform::xpc::archive(Messages::settingsMaintenance())},
        {"settings claim from the application", &appLink, S::claimSettingsMaintenanceTicket,
         platform::xpc::archive(policy::PolicySettingsMaintenanceClaimV1(
             "service_update", "com.quenlith.pkg.policy-service", manifest, manifest, manifest, manifest))},
        {"legacy continuation from the product lifecycle tool", &lifecycleLink, S::adoptLegacyProductContinuation,
         platform::xpc::archive(policy::PolicyLegacyProductContinuationV2(transaction, manifest, 1, 1))},
        {"enrolment from the application", &appLink, S::enrollInitialController,
         platform::xpc::archive(Messages::enrollment(system().user(), transaction, 1, 1))},
        {"controller shutdown without a lease", &lifecycleLink, S::requestControllerShutdown,
         platform::xpc::archive(Messages::leaseAction(transaction))},
        {"data removal from the update helper", &updaterLink, S::beginDataRemoval,
         platform::xpc::archive(Messages::statusRequest())},
        {"app-update lease from the application", &appLink, S::beginAppUpdateExchange,
         platform::xpc::archive(Messages::leaseAction(transaction))},
    };
    for (const auto& c : refused) {
        // A step that meets another storage operation (a projection the tick writes) answers "busy" and
        // changes nothing, and its client asks again, as these do.
        std::optional<PolicyOperationResultV1> result;
        // Each case gets its own five seconds, so a slow one does not shorten the time left for
        // the next.
        const auto until = std::chrono::steady_clock::now() + 5s;
        do {
            // Empty only on the first pass, so the first request goes out at once and each repeat
            // waits 50 ms.
            if (result) {
                std::this_thread::sleep_for(50ms);
            }
            const auto outcome = c.link->call(c.selector, c.request);
            ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().kind;
            result = platform::xpc::unarchive<PolicyOperationResultV1>(*outcome);
            // The reply type depends on the selector. If the plain result does not decode, the
            // product result must, and its inner result is taken so that both kinds meet the same
            // loop condition and final check.
            if (!result) {
                const auto product = platform::xpc::unarchive<PolicyProductMaintenanceResultV2>(*outcome);
                ASSERT_TRUE(product.has_value()) << c.name;
                EXPECT_FALSE(product->scope().has_value()) << c.name;
                result = product->result();
            }
        } while (result->result() == "busy" && std::chrono::steady_clock::now() < until);
        // Only "busy" is repeated; any other answer, or one still "busy" at the deadline, is
        // judged here.
        EXPECT_EQ(result->result(), "unauthorized_peer") << c.name;
    }
}

// Follows one removal from begin to finish on a single connection, with the transaction id from
// the begin reply tying the two together.
TEST_F(EnrolledGuardianTest, DataRemovalRemovesTheProjectionUnderAFence) {
    auto app = startApplication();
    DaemonKeeper keeper(startApplication());
    auto link = greeted(app);
    const policy::PolicySessionProjectionFiles projections(system().layout());
    // A projection has to exist first, or the checks for its absence below would pass without
    // anything having been removed.
    ASSERT_TRUE(eventually([&] { return projections.read(system().user()).has_value(); }, 15s, 50ms));

    const auto begun = link.send<PolicyOperationResultV1>(S::beginDataRemoval, Messages::statusRequest());
    EXPECT_EQ(begun.result(), "ok");
    // Stops the test when there is no id, since the lines below dereference it.
    ASSERT_TRUE(begun.transactionID().has_value());
    EXPECT_TRUE(policy::PolicyValidation::isCanonicalUUID(*begun.transactionID()));
    // Checked without waiting: the file must already be gone when the begin reply arrives.
    EXPECT_FALSE(std::filesystem::exists(system().projectionFile()));
    // While the fence stands no projection is published again: a tick after the begin held it back.
    ASSERT_TRUE(eventually([&] {
        return system().supervisorLog().find("event=projection_withheld reason=data_removal") != std::string::npos;
    }, 15s, 20ms));
    // Means something only after the log line above: before it, a missing projection could just be
    // one no tick had tried to write yet.
    EXPECT_FALSE(projections.read(system().user()).has_value());

    const auto finished =
        link.send<PolicyOperationResultV1>(S::finishDataRemoval, Messages::leaseAction(*begun.transactionID()));
    EXPECT_EQ(finished.result(), "ok");
}

} // namespace
} // namespace quenlith::testing::guardian
