/*
 * Builds the tables that say which selectors each protocol has and what request and reply each
 * selector admits. The message classes supply their own className, the header supplies selectors
 * and protocol names, and a local helper joins them into entries. The bootstrap and operational
 * descriptions draw on the same bootstrap list, so the negotiate entry cannot differ between them.
 * Nothing is cached: each call assembles a new description from constants.
 */
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

#include <vector>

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

namespace quenlith::policy::PolicyXPCInterfaces {

using platform::xpc::ArgumentDescription;
using platform::xpc::InterfaceDescription;
using platform::xpc::MethodDescription;
namespace S = PolicyXPCSelectors;

namespace {

// The compiler checks that both types have a className, but not that they belong to the selector,
// which is an ordinary argument; the right pairing rests on the tables below. A reply is declared
// as possibly absent only where the caller passes true.
template <class Request, class Reply>
MethodDescription method(std::string_view selector, bool replyMayBeAbsent = false) {
    return MethodDescription{std::string(selector), ArgumentDescription::object(Request::className),
                             ArgumentDescription::object(Reply::className, replyMayBeAbsent)};
}

// An entry added here appears in both the bootstrap and the operational description, ahead of the
// latter's own operations.
std::vector<MethodDescription> bootstrapMethods() {
    return {method<PolicyClientHelloV1, PolicyServiceHelloV1>(S::negotiate)};
}

} // namespace

InterfaceDescription controller() {
    // The argument and the reply are plain values with no className, so this entry is spelled out
    // instead of going through the method helper.
    return InterfaceDescription(
        std::string(PolicyXPCProtocolNames::controller),
        {MethodDescription{std::string(S::prepareForProductMaintenance), ArgumentDescription::text(),
                           ArgumentDescription::boolean()}});
}

InterfaceDescription bootstrap() {
    return InterfaceDescription(std::string(PolicyXPCProtocolNames::bootstrap), bootstrapMethods());
}

InterfaceDescription operational() {
    using Result = PolicyOperationResultV1;
    // Starting from the bootstrap list keeps negotiate first and lets a peer on this interface
    // negotiate over it as well.
    std::vector<MethodDescription> methods = bootstrapMethods();
    // Each row reads request class, reply class, selector. Several selectors share a request
    // class, so changing one can touch many rows: PolicyLeaseActionRequestV1 serves the controller
    // shutdown as well as app update, data removal and settings ticket operations. Only
    // fetchCompletionReceipt passes true, which lets its reply be absent.
    const std::vector<MethodDescription> own = {
        method<PolicyStatusRequestV1, Result>(S::prepareRuntime),
        method<PolicyLegacyProductContinuationV2, Result>(S::adoptLegacyProductContinuation),
        method<PolicyLeaseActionRequestV1, Result>(S::requestControllerShutdown),
        method<PolicyProductMaintenanceRequestV2, PolicyProductMaintenanceResultV2>(S::requestProductMaintenanceTicket),
        method<PolicyProductMaintenanceClaimV2, PolicyProductMaintenanceResultV2>(S::claimProductMaintenanceTicket),
        method<PolicyBeginRequestV2, Result>(S::begin),
        method<PolicyBrowserHealthRequestV2, Result>(S::reportBrowserHealthV2),
        method<PolicyStatusRequestV1, PolicyHealthSnapshotV2>(S::healthSnapshot),
        method<PolicyStatusRequestV1, PolicyStatusResponseV1>(S::status),
        method<PolicyInitialEnrollmentRequestV1, Result>(S::enrollInitialController),
        method<PolicyArmRequestV1, Result>(S::arm),
        method<PolicyMutationRequestV1, Result>(S::stopNormalSession),
        method<PolicyIdentityMutationRequestV1, Result>(S::addAllowedApplicationNormal),
        method<PolicyIdentityMutationRequestV1, Result>(S::addBlockedApplication),
        method<PolicyBrowserHealthRequestV1, Result>(S::reportBrowserHealth),
        method<PolicyStatusRequestV1, PolicyCompletionReceiptV1>(S::fetchCompletionReceipt, true),
        method<PolicyCompletionAckRequestV1, Result>(S::acknowledgeCompletionReceipt),
        method<PolicyMaintenanceCompatibilityRequestV1, Result>(S::checkMaintenanceCompatibility),
        method<PolicyAppUpdateLeaseRequestV1, Result>(S::requestAppUpdateLease),
        method<PolicyLeaseActionRequestV1, Result>(S::beginAppUpdateExchange),
        method<PolicyLeaseActionRequestV1, Result>(S::completeAppUpdateLease),
        method<PolicyLeaseActionRequestV1, Result>(S::cancelAppUpdateLease),
        method<PolicyStatusRequestV1, Result>(S::beginDataRemoval),
        method<PolicyLeaseActionRequestV1, Result>(S::finishDataRemoval),
        method<PolicySettingsMaintenanceRequestV1, Result>(S::requestSettingsMaintenanceTicket),
        method<PolicyLeaseActionRequestV1, Result>(S::cancelSettingsMaintenanceTicket),
        method<PolicySettingsMaintenanceClaimV1, Result>(S::claimSettingsMaintenanceTicket),
        method<PolicyServiceMaintenanceActionV1, Result>(S::advanceServiceMaintenance),
        method<PolicyServiceMaintenanceActionV1, Result>(S::finishServiceMaintenance),
        method<PolicyPeerCheckRequestV1, PolicyPeerCheckResultV1>(S::checkUserPeer),
        method<PolicyInstalledCodeRequestV1, PolicyPeerCheckResultV1>(S::checkInstalledCode),
        method<PolicyRemovalHelperStageRequestV1, PolicyRemovalHelperStageResultV1>(S::stageRemovalHelper),
    };
    // The list being const, its entries are copied, not moved, behind the bootstrap entry.
    methods.insert(methods.end(), own.begin(), own.end());
    return InterfaceDescription(std::string(PolicyXPCProtocolNames::operational), std::move(methods));
}

} // namespace quenlith::policy::PolicyXPCInterfaces
