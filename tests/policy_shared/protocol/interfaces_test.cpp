/*
 * Pins the wire contract of the policy service: its constants, the runtime names of its message
 * classes, and the selectors of three XPC interfaces with the request and reply type of each.
 * Expected values are written out as literals and compared with what the shared headers and the
 * interface builders return, so a rename or reorder in the protocol code fails here. The last test
 * goes from description to behaviour: it archives real messages and asks the described arguments,
 * then the typed decoder, whether they accept them. Fixture digests and identifiers come from the
 * shared test support, and the tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "policy_shared/protocol/policy_app_update_lease_request.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "policy_shared/protocol/policy_peer_check_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_removal_helper_stage_messages.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using platform::xpc::ArchiveValue;
using platform::xpc::ArgumentDescription;

// Start of a Swift runtime class name: the mangling marker for a class, then the module name
// preceded by its length. "com_quenlith_policyd" has 20 characters, hence the 20, so renaming the
// module means recounting that number as well.
constexpr std::string_view kPrefix = "_TtC20com_quenlith_policyd";

// Appends the class name with its own length in front, as the mangled form requires.
// "PolicySiteRuleV1" has 16 characters, so the result is
// "_TtC20com_quenlith_policyd16PolicySiteRuleV1". Computing the length here spares the tables
// below from hand-counted numbers.
std::string runtimeName(std::string_view name) {
    return std::string(kPrefix) + std::to_string(name.size()) + std::string(name);
}

// The right-hand sides are deliberately repeated literals. Changing a constant in the header
// therefore takes a matching change here, which makes a contract change visible.
TEST(PolicyXPCService, ConstantsAreTheContractsValues) {
    EXPECT_EQ(PolicyXPCService::machServiceName, "com.quenlith.policyd");
    // The requirement string is pinned by its shape instead of its text: the exact length here,
    // and the number of double quotes next.
    EXPECT_EQ(PolicyXPCService::serviceCodeSigningRequirement.size(), 106u);
    // Four double quotes make two quoted strings inside the requirement. A quote lost to bad
    // escaping would change this count.
    EXPECT_EQ(std::count(PolicyXPCService::serviceCodeSigningRequirement.begin(),
                         PolicyXPCService::serviceCodeSigningRequirement.end(), '"'),
              4);
    EXPECT_EQ(PolicyXPCService::serviceVersion, "1.1");
    EXPECT_EQ(PolicyXPCService::serviceBuild, 47);
}

TEST(PolicyXPCInterfaces, ClassNamesFollowTheRuntimeForm) {
    // Each pair sets the constant declared by a message type beside the bare name it should carry.
    // Naming the type in code means a removed class breaks the build, while a mistyped runtime
    // name breaks the comparison.
    const std::vector<std::pair<std::string_view, std::string_view>> classes = {
        {PolicyClientHelloV1::className, "PolicyClientHelloV1"},
        {PolicyServiceHelloV1::className, "PolicyServiceHelloV1"},
        {PolicyStatusRequestV1::className, "PolicyStatusRequestV1"},
        {PolicyOperationResultV1::className, "PolicyOperationResultV1"},
        {PolicyStatusResponseV1::className, "PolicyStatusResponseV1"},
        {PolicyProcessIdentityV1::className, "PolicyProcessIdentityV1"},
        {PolicySiteRuleV1::className, "PolicySiteRuleV1"},
        {PolicyBrowserIdentityV1::className, "PolicyBrowserIdentityV1"},
        {PolicyBrowserHealthEntryV1::className, "PolicyBrowserHealthEntryV1"},
        {PolicyArmRequestV1::className, "PolicyArmRequestV1"},
        {PolicyBeginRequestV2::className, "PolicyBeginRequestV2"},
        {PolicyMutationRequestV1::className, "PolicyMutationRequestV1"},
        {PolicyIdentityMutationRequestV1::className, "PolicyIdentityMutationRequestV1"},
        {PolicyCompletionAckRequestV1::className, "PolicyCompletionAckRequestV1"},
        {PolicyCompletionReceiptV1::className, "PolicyCompletionReceiptV1"},
        {PolicyBrowserHealthRequestV1::className, "PolicyBrowserHealthRequestV1"},
        {PolicyBrowserHealthRequestV2::className, "PolicyBrowserHealthRequestV2"},
        {PolicyHealthSnapshotV2::className, "PolicyHealthSnapshotV2"},
        {PolicyInitialEnrollmentRequestV1::className, "PolicyInitialEnrollmentRequestV1"},
        {PolicyMaintenanceCompatibilityRequestV1::className, "PolicyMaintenanceCompatibilityRequestV1"},
        {PolicyLeaseActionRequestV1::className, "PolicyLeaseActionRequestV1"},
        {PolicyServiceMaintenanceActionV1::className, "PolicyServiceMaintenanceActionV1"},
        {PolicyAppUpdateLeaseRequestV1::className, "PolicyAppUpdateLeaseRequestV1"},
        {PolicySettingsMaintenanceRequestV1::className, "PolicySettingsMaintenanceRequestV1"},
        {PolicySettingsMaintenanceClaimV1::className, "PolicySettingsMaintenanceClaimV1"},
        {PolicyProductMaintenanceRequestV2::className, "PolicyProductMaintenanceRequestV2"},
        {PolicyProductMaintenanceClaimV2::className, "PolicyProductMaintenanceClaimV2"},
        {PolicyProductMaintenanceResultV2::className, "PolicyProductMaintenanceResultV2"},
        {PolicyLegacyProductContinuationV2::className, "PolicyLegacyProductContinuationV2"},
        {PolicyPeerCheckRequestV1::className, "PolicyPeerCheckRequestV1"},
        {PolicyPeerCheckResultV1::className, "PolicyPeerCheckResultV1"},
        {PolicyRemovalHelperStageRequestV1::className, "PolicyRemovalHelperStageRequestV1"},
        {PolicyRemovalHelperStageResultV1::className, "PolicyRemovalHelperStageResultV1"},
    };
    for (const auto& [className, name] : classes) {
        // The helper rebuilds the full name, so a wrong length digit in a hand-written constant
        // fails just as a wrong letter does.
        EXPECT_EQ(className, runtimeName(name));
    }
}

TEST(PolicyXPCInterfaces, ProtocolsListEverySelectorInOrderWithItsClasses) {
    // One expected method. Request and reply hold bare class names, which the loop below expands
    // with runtimeName before comparing.
    struct Row {
        std::string selector;
        std::string request;
        std::string reply;
    };
    // Most operations answer with this same class, so naming it once keeps the rows with a
    // different reply easy to spot.
    const std::string result = "PolicyOperationResultV1";
    // Row order matters, because rows are matched to the interface's methods by index. A new
    // operation has to be inserted at the same position in both places, and inserting it in only
    // one shifts every later comparison.
    const std::vector<Row> operational = {
        {"negotiate:withReply:", "PolicyClientHelloV1", "PolicyServiceHelloV1"},
        {"prepareRuntime:withReply:", "PolicyStatusRequestV1", result},
        {"adoptLegacyProductContinuation:withReply:", "PolicyLegacyProductContinuationV2", result},
        {"requestControllerShutdown:withReply:", "PolicyLeaseActionRequestV1", result},
        {"requestProductMaintenanceTicket:withReply:", "PolicyProductMaintenanceRequestV2",
         "PolicyProductMaintenanceResultV2"},
        {"claimProductMaintenanceTicket:withReply:", "PolicyProductMaintenanceClaimV2",
         "PolicyProductMaintenanceResultV2"},
        {"begin:withReply:", "PolicyBeginRequestV2", result},
        {"reportBrowserHealthV2:withReply:", "PolicyBrowserHealthRequestV2", result},
        {"healthSnapshot:withReply:", "PolicyStatusRequestV1", "PolicyHealthSnapshotV2"},
        {"status:withReply:", "PolicyStatusRequestV1", "PolicyStatusResponseV1"},
        {"enrollInitialController:withReply:", "PolicyInitialEnrollmentRequestV1", result},
        {"arm:withReply:", "PolicyArmRequestV1", result},
        {"stopNormalSession:withReply:", "PolicyMutationRequestV1", result},
        {"addAllowedApplicationNormal:withReply:", "PolicyIdentityMutationRequestV1", result},
        {"addBlockedApplication:withReply:", "PolicyIdentityMutationRequestV1", result},
        {"reportBrowserHealth:withReply:", "PolicyBrowserHealthRequestV1", result},
        {"fetchCompletionReceipt:withReply:", "PolicyStatusRequestV1", "PolicyCompletionReceiptV1"},
        {"acknowledgeCompletionReceipt:withReply:", "PolicyCompletionAckRequestV1", result},
        {"checkMaintenanceCompatibility:withReply:", "PolicyMaintenanceCompatibilityRequestV1", result},
        {"requestAppUpdateLease:withReply:", "PolicyAppUpdateLeaseRequestV1", result},
        {"beginAppUpdateExchange:withReply:", "PolicyLeaseActionRequestV1", result},
        {"completeAppUpdateLease:withReply:", "PolicyLeaseActionRequestV1", result},
        {"cancelAppUpdateLease:withReply:", "PolicyLeaseActionRequestV1", result},
        {"beginDataRemoval:withReply:", "PolicyStatusRequestV1", result},
        {"finishDataRemoval:withReply:", "PolicyLeaseActionRequestV1", result},
        {"requestSettingsMaintenanceTicket:withReply:", "PolicySettingsMaintenanceRequestV1", result},
        {"cancelSettingsMaintenanceTicket:withReply:", "PolicyLeaseActionRequestV1", result},
        {"claimSettingsMaintenanceTicket:withReply:", "PolicySettingsMaintenanceClaimV1", result},
        {"advanceServiceMaintenance:withReply:", "PolicyServiceMaintenanceActionV1", result},
        {"finishServiceMaintenance:withReply:", "PolicyServiceMaintenanceActionV1", result},
        {"checkUserPeer:withReply:", "PolicyPeerCheckRequestV1", "PolicyPeerCheckResultV1"},
        {"checkInstalledCode:withReply:", "PolicyInstalledCodeRequestV1", "PolicyPeerCheckResultV1"},
        {"stageRemovalHelper:withReply:", "PolicyRemovalHelperStageRequestV1", "PolicyRemovalHelperStageResultV1"},
    };
    const auto interface = PolicyXPCInterfaces::operational();
    EXPECT_EQ(interface.protocolName(), "_TtP20com_quenlith_policyd20PolicyOperationalXPC_");
    // This has to stop the test on a mismatch, since the loop indexes both lists with the same
    // counter and would otherwise read past the shorter one.
    ASSERT_EQ(interface.methods().size(), operational.size());
    for (std::size_t i = 0; i < operational.size(); ++i) {
        const auto& method = interface.methods()[i];
        // Attaches the expected selector to any failure in this iteration, which would otherwise
        // show only the differing values.
        SCOPED_TRACE(operational[i].selector);
        EXPECT_EQ(method.selector, operational[i].selector);
        // The one-argument form is used for requests, so a request described as optional would not
        // compare equal.
        EXPECT_EQ(method.request, ArgumentDescription::object(runtimeName(operational[i].request)));
        // Only the completion receipt may be answered with no object.
        const bool absentReply = operational[i].selector == "fetchCompletionReceipt:withReply:";
        // The flag is part of the comparison in both directions: the receipt reply must allow
        // absence, and the other 32 replies must not.
        EXPECT_EQ(method.reply, ArgumentDescription::object(runtimeName(operational[i].reply), absentReply));
    }

    const auto bootstrap = PolicyXPCInterfaces::bootstrap();
    EXPECT_EQ(bootstrap.protocolName(), "_TtP20com_quenlith_policyd18PolicyBootstrapXPC_");
    ASSERT_EQ(bootstrap.methods().size(), 1u);
    // The single bootstrap method must equal the first operational one in full, not just by
    // selector. A client can thus negotiate through either interface with the same message
    // classes, and moving negotiate from index 0 would break this line.
    EXPECT_EQ(bootstrap.methods()[0], interface.methods()[0]);

    const auto controller = PolicyXPCInterfaces::controller();
    EXPECT_EQ(controller.protocolName(), "_TtP20com_quenlith_policyd19PolicyControllerXPC_");
    ASSERT_EQ(controller.methods().size(), 1u);
    EXPECT_EQ(controller.methods()[0].selector, "prepareForProductMaintenance:withReply:");
    // The controller interface is the exception to the class-based pattern: it takes plain text
    // and answers with a boolean, so neither side goes through runtimeName.
    EXPECT_EQ(controller.methods()[0].request, ArgumentDescription::text());
    EXPECT_EQ(controller.methods()[0].reply, ArgumentDescription::boolean());

    // A set drops duplicates, so its size counts distinct selectors across the three interfaces.
    std::set<std::string> selectors;
    for (const auto* described : {&interface, &bootstrap, &controller}) {
        for (const auto& method : described->methods()) {
            selectors.insert(method.selector);
        }
    }
    // The operational interface brings 33 selectors, bootstrap repeats one of them and the
    // controller adds one: 35 methods, 34 distinct names. A controller selector that collided with
    // an operational one would leave 33.
    EXPECT_EQ(selectors.size(), 34u);
}

TEST(PolicyXPCInterfaces, OperationsAdmitOnlyTheirExactRequestClass) {
    const auto interface = PolicyXPCInterfaces::operational();
    // Looks up the method by selector and asks its request description about an archived value.
    // The lookup result is dereferenced directly, so the selector has to be one the operational
    // interface lists.
    auto admits = [&](std::string_view selector, const ArchiveValue& value) {
        return interface.method(selector)->request.admits(value);
    };
    // Both messages get the same first four arguments, and the second adds only an identity.
    // Admission therefore has to tell them apart by class, as their common content gives no hint.
    const PolicyMutationRequestV1 stop("r", testing::kDigest, testing::kUUID, 3);
    const PolicyIdentityMutationRequestV1 add("r", testing::kDigest, testing::kUUID, 3,
                                              PolicyProcessIdentityV1(PolicyUnsignedIdentity{testing::kDigest}));
    // The two trailing optionals are left out, so this also shows that a claim without them is
    // still admitted where a claim is expected.
    const PolicySettingsMaintenanceClaimV1 claim("service_update", "p", testing::kDigest, testing::kDigest,
                                                 std::nullopt, std::nullopt);

    // The positive case comes first, so that the refusals below can't pass merely because nothing
    // is admitted.
    EXPECT_TRUE(admits(PolicyXPCSelectors::stopNormalSession, platform::xpc::archive(stop)));
    // A subclass where the base is named, and the base where the subclass is named.
    EXPECT_FALSE(admits(PolicyXPCSelectors::stopNormalSession, platform::xpc::archive(add)));
    // The same two archives are now tried against the selector that names the subclass, and the
    // answers swap.
    EXPECT_TRUE(admits(PolicyXPCSelectors::addBlockedApplication, platform::xpc::archive(add)));
    EXPECT_FALSE(admits(PolicyXPCSelectors::addBlockedApplication, platform::xpc::archive(stop)));
    // A claim where a request belongs.
    EXPECT_FALSE(admits(PolicyXPCSelectors::requestSettingsMaintenanceTicket, platform::xpc::archive(claim)));
    // The archive refused on the request selector is accepted here, which shows that the refusal
    // came from the class and not from a malformed message.
    EXPECT_TRUE(admits(PolicyXPCSelectors::claimSettingsMaintenanceTicket, platform::xpc::archive(claim)));
    // No argument at all is never admitted; an absent reply only for the completion receipt.
    EXPECT_FALSE(admits(PolicyXPCSelectors::status, nullptr));
    // A null value stands for the missing object. The receipt reply accepts it, while the status
    // reply, described without the absence flag, does not.
    EXPECT_TRUE(interface.method(PolicyXPCSelectors::fetchCompletionReceipt)->reply.admits(nullptr));
    EXPECT_FALSE(interface.method(PolicyXPCSelectors::status)->reply.admits(nullptr));

    // Typed decoding refuses the same confusions.
    EXPECT_FALSE(platform::xpc::unarchive<PolicyMutationRequestV1>(platform::xpc::archive(add)).has_value());
    // Decoding the base as the subclass has to fail too, since the archive carries no identity for
    // the added field. An empty result reports the refusal.
    EXPECT_FALSE(platform::xpc::unarchive<PolicyIdentityMutationRequestV1>(platform::xpc::archive(stop)).has_value());
}

} // namespace
} // namespace quenlith::policy
