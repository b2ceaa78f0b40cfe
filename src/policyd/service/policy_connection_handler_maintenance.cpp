/*
 * Serves the requests around enrolment, updates, maintenance tickets, controller shutdown and data
 * removal. Each arrives with proof that its table row admitted it; the methods hand the peer's
 * verified identity and the request to the runtime, and turn its decision into a reply. A granted
 * application-update lease is also tied to the helper's process, shutdown is answered through a
 * callback from the daemon, and data removal runs its steps in a fixed order.
 */
#include <algorithm>

#include "platform/proc/pidfd.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policy_shared/protocol/policy_maintenance_owner.hpp"
#include "policyd/service/policy_connection_handler.hpp"
#include "policyd/service/policy_daemon.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;

namespace {

policy::PolicyProductMaintenanceResultV2 productRefusal(policy::PolicyOperationResultV1 result) {
    return policy::PolicyProductMaintenanceResultV2(std::move(result), std::nullopt);
}

} // namespace

// The admission proof is unnamed because nothing in it is used here: receiving one already means
// the row's rule was enforced.
void PolicyConnectionHandler::enrollInitialController(const policy::PolicyInitialEnrollmentRequestV1& request,
                                                      const Admitted&, ResultReply reply) {
    reply(result(runtime().enrollInitialController(request.controllerUID(), request.transactionID(),
                                                   request.transactionDirectoryDevice(),
                                                   request.transactionDirectoryInode())));
}

void PolicyConnectionHandler::checkMaintenanceCompatibility(
    const policy::PolicyMaintenanceCompatibilityRequestV1& request, const Admitted&, ResultReply reply) {
    const auto snapshot = runtime().snapshot();
    if (!snapshot.record || snapshot.record->phase != policy::PolicyPhase::idle) {
        reply(result(PolicyResultCode::notIdle));
        return;
    }
    const auto& schemas = request.acceptedStateSchemas();
    // The candidate's minor range must include this service's own minor, both ends counted: were
    // that 3, a candidate speaking 1 to 3 would pass and one speaking 4 to 6 would not. The major
    // must match exactly, and the service's state schema must be among those the candidate
    // accepts.
    const bool speaksProtocol =
        request.protocolMajor() == policy::PolicyContract::protocolMajor &&
        request.minimumMinor() <= policy::PolicyContract::protocolMinor &&
        request.maximumMinor() >= policy::PolicyContract::protocolMinor &&
        std::find(schemas.begin(), schemas.end(), policy::PolicyContract::stateSchema) != schemas.end();
    // The build needed is computed from the record itself, so a candidate that speaks the protocol
    // is still refused when its build is below what this record requires; an equal build is
    // enough.
    const bool readsRecord = request.candidateServiceBuild() >=
                             policy::PolicyContract::minimumReaderServiceBuild(*snapshot.record);
    reply(result(speaksProtocol && readsRecord ? PolicyResultCode::ok : PolicyResultCode::candidateIncompatible));
}

// ---- Application-update lease ----------------------------------------------------------------------

template <class Request>
void PolicyConnectionHandler::appUpdateLease(const Request& request, const Admitted& admitted,
                                             AppUpdateOperation<Request> operation, ResultReply reply, bool holds) {
    const auto& peer = admitted.peer();
    const auto decision = (runtime().*operation)(request, peer.uid, clientBuild(), peer.cdHash, connectionID_);
    if (holds && decision.result == PolicyResultCode::ok && decision.transactionID) {
        // The helper's process holds the lease from now on: when it ends, so does the lease.
        if (const auto connection = connection_.lock()) {
            // The descriptor is shared because the callback below goes on using it after this
            // block; a pidfd stays tied to its process even if the pid is reused. Without a live
            // connection or a valid descriptor no hold is registered, yet the decision is still
            // sent.
            if (auto process = std::make_shared<platform::fs::UniqueFd>(connection->peerProcess()); process->valid()) {
                // Its start identity is the pidfd's process's only while that one still runs.
                auto start = policy::PolicyMaintenanceOwner::startIdentity(peer.pid, peer.uid);
                // Stays empty when the start identity is unavailable or the process has ended; the
                // hold is registered either way, with the callback to report the end.
                std::optional<policy::PolicyMaintenanceLeaseHolder> recorded;
                // The order matters: the identity is read by pid first and the pidfd checked
                // afterwards. A process still running now had the pid throughout that read, so the
                // identity cannot belong to a successor that reused it.
                if (start && !platform::proc::pidfdProcessEnded(process->get())) {
                    recorded = policy::PolicyMaintenanceLeaseHolder{*decision.transactionID, peer.pid, peer.uid, *start};
                }
                runtime().holdAppUpdateLease(
                    *decision.transactionID,
                    [process] { return platform::proc::pidfdProcessEnded(process->get()); }, std::move(recorded));
            }
        }
    }
    // Sent last, so the hold is in place before the helper learns that it has the lease.
    reply(result(decision));
}

void PolicyConnectionHandler::requestAppUpdateLease(const policy::PolicyAppUpdateLeaseRequestV1& request, const Admitted& admitted,
                                                    ResultReply reply) {
    appUpdateLease(request, admitted, &PolicyRuntime::requestAppUpdateLease, std::move(reply), true);
}

void PolicyConnectionHandler::beginAppUpdateExchange(const policy::PolicyLeaseActionRequestV1& request, const Admitted& admitted,
                                                     ResultReply reply) {
    // Passes true for `holds`, as the first request does, so a successful start of the exchange
    // registers the hold again, for the process that asks now.
    appUpdateLease(request, admitted, &PolicyRuntime::beginAppUpdateExchange, std::move(reply), true);
}

void PolicyConnectionHandler::completeAppUpdateLease(const policy::PolicyLeaseActionRequestV1& request, const Admitted& admitted,
                                                     ResultReply reply) {
    appUpdateLease(request, admitted, &PolicyRuntime::completeAppUpdateLease, std::move(reply));
}

void PolicyConnectionHandler::cancelAppUpdateLease(const policy::PolicyLeaseActionRequestV1& request, const Admitted& admitted,
                                                   ResultReply reply) {
    appUpdateLease(request, admitted, &PolicyRuntime::cancelAppUpdateLease, std::move(reply));
}

// ---- Product and settings tickets -------------------------------------------------------------------

void PolicyConnectionHandler::adoptLegacyProductContinuation(const policy::PolicyLegacyProductContinuationV2& request,
                                                             const Admitted& admitted, ResultReply reply) {
    const auto& peer = admitted.peer();
    // The manifest digest comes from the admitted peer's seal, not from the request, and may be
    // absent; the other two are the service's own.
    reply(result(runtime().adoptLegacyProductContinuation(
        request, peer.cdHash,
        {services_->binarySHA256, services_->launchdPlistSHA256, peer.sealedProductManifestSHA256})));
}

void PolicyConnectionHandler::requestProductMaintenanceTicket(const policy::PolicyProductMaintenanceRequestV2& request,
                                                              const AdmittedScope& admitted, ProductResultReply reply) {
    const auto& peer = admitted.peer();
    const auto scope = admitted.fields();
    if (scope == policy::PolicyProductScope::productUpdate) {
        // Only a lifecycle build sealed with this very manifest may ask for a product update, and never
        // for a build older than the installed product.
        const bool sealed =
            peer.sealedProductManifestSHA256 && *peer.sealedProductManifestSHA256 == request.manifestSHA256();
        // The installed build is looked up only for a sealed peer. The 0 merely fills the other
        // branch and is not compared, since `!sealed` ends the test below first.
        const auto floor = sealed ? services_->peerVerifier->installedProductBuildFloor()
                                  : std::expected<std::int64_t, PolicyProductBuildFloorError>(0);
        // `!floor` has to come before `*floor`: a failed lookup refuses the update instead of
        // reading a value that is not there.
        if (!sealed || !floor ||
            !PolicyPeerVerifier::permitsProductBuild(peer.sealedProductApplicationBuild, *floor)) {
            reply(productRefusal(result(PolicyResultCode::candidateIncompatible)));
            return;
        }
    }
    // Product tickets go through the same runtime call as settings tickets; the manifest digest
    // and the scope set them apart, as a settings ticket passes neither.
    const auto decision = runtime().requestSettingsMaintenance(
        request.request(), peer.uid, clientBuild(), peer.cdHash, connectionID_,
        {services_->binarySHA256, services_->launchdPlistSHA256, request.manifestSHA256()}, scope);
    reply(policy::PolicyProductMaintenanceResultV2(result(decision), decision.productScope));
}

void PolicyConnectionHandler::claimProductMaintenanceTicket(const policy::PolicyProductMaintenanceClaimV2& request,
                                                            const Admitted& admitted, ProductResultReply reply) {
    // The claims share a runtime call too: a product claim passes false, no binary digest and its
    // manifest, while a settings claim passes true, the service's binary digest and no manifest.
    const auto decision = runtime().claimSettingsMaintenance(request.request(), admitted.peer().cdHash, false, std::nullopt,
                                                             request.manifestSHA256());
    reply(policy::PolicyProductMaintenanceResultV2(result(decision), decision.productScope));
}

void PolicyConnectionHandler::requestSettingsMaintenanceTicket(const policy::PolicySettingsMaintenanceRequestV1& request,
                                                               const Admitted& admitted, ResultReply reply) {
    const auto& peer = admitted.peer();
    reply(result(runtime().requestSettingsMaintenance(request, peer.uid, clientBuild(), peer.cdHash, connectionID_,
                                                      {services_->binarySHA256, services_->launchdPlistSHA256,
                                                       std::nullopt},
                                                      std::nullopt)));
}

void PolicyConnectionHandler::cancelSettingsMaintenanceTicket(const policy::PolicyLeaseActionRequestV1& request,
                                                              const Admitted&, ResultReply reply) {
    reply(result(runtime().cancelSettingsMaintenance(request, connectionID_)));
}

void PolicyConnectionHandler::claimSettingsMaintenanceTicket(const policy::PolicySettingsMaintenanceClaimV1& request,
                                                             const Admitted& admitted, ResultReply reply) {
    reply(result(runtime().claimSettingsMaintenance(request, admitted.peer().cdHash, true, services_->binarySHA256,
                                                    std::nullopt)));
}

void PolicyConnectionHandler::serviceMaintenance(const policy::PolicyServiceMaintenanceActionV1& request,
                                                 const Admitted& admitted, bool finish, ResultReply reply) {
    const auto& cdHash = admitted.peer().cdHash;
    reply(result(finish ? runtime().finishServiceMaintenance(request, cdHash)
                        : runtime().advanceServiceMaintenance(request, cdHash)));
}

void PolicyConnectionHandler::advanceServiceMaintenance(const policy::PolicyServiceMaintenanceActionV1& request,
                                                        const Admitted& admitted, ResultReply reply) {
    serviceMaintenance(request, admitted, false, std::move(reply));
}

void PolicyConnectionHandler::finishServiceMaintenance(const policy::PolicyServiceMaintenanceActionV1& request,
                                                       const Admitted& admitted, ResultReply reply) {
    serviceMaintenance(request, admitted, true, std::move(reply));
}

// ---- Controller shutdown -------------------------------------------------------------------------

void PolicyConnectionHandler::requestControllerShutdown(const policy::PolicyLeaseActionRequestV1& request,
                                                        const AdmittedShutdown& admitted, ResultReply reply) {
    const auto daemon = daemon_.lock();
    if (!daemon) {
        // The daemon is ending: nobody is left to ask the controllers.
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    // The answer may come after this method has returned, so the callback keeps the handler alive
    // for `result`. It also owns the reply, and with it the call that counts as in flight until
    // answered or dropped.
    auto self = shared_from_this();
    daemon->shutdownControllers(admitted.held().shutdownUID, request.transactionID(), [self, reply = std::move(reply)](bool agreed) {
        reply(self->result(agreed ? PolicyResultCode::ok : PolicyResultCode::enforcementUnhealthy));
    });
}


// ---- Data removal -----------------------------------------------------------------------------------

std::expected<void, std::string> PolicyConnectionHandler::removeProjection(std::uint32_t uid) const {
    const auto removed = policy::PolicySessionProjectionFiles(services_->layout).remove(uid);
    if (!removed) {
        return std::unexpected(std::string("the status projection could not be removed"));
    }
    return {};
}

void PolicyConnectionHandler::beginDataRemoval(const policy::PolicyStatusRequestV1& request,
                                               const AdmittedOwner& admitted, ResultReply reply) {
    const auto& peer = admitted.peer();
    // The process start found at admission goes into both the opening and the finish, so both name
    // the same run of the owner's process and not just its pid.
    const auto ownerStart = admitted.held().ownerStart;
    const std::uint32_t uid = peer.uid;
    const auto opened = runtime().beginDataRemoval(request, uid, clientBuild(), peer.cdHash, connectionID_, peer.pid,
                                                   ownerStart, dataRemovalStoreWait);
    // The engine is not stopped, nor the projection removed, until the runtime has opened the
    // removal.
    if (opened.result != PolicyResultCode::ok) {
        reply(result(opened));
        return;
    }
    // The engine stops for this user before its cleanup is completed and before the finish removes
    // the projection. A failure at either of these two steps returns with the removal opened but
    // not finished here.
    if (!services_->engine->stopForMaintenance(uid)) {
        reply(result(PolicyResultCode::enforcementUnhealthy));
        return;
    }
    if (!runtime().completeEngineCleanup(dataRemovalStoreWait)) {
        reply(result(PolicyResultCode::storageDegraded));
        return;
    }
    // The ID is optional even in an `ok` decision, and the finish below cannot be built without
    // it.
    if (!opened.transactionID) {
        reply(result(PolicyResultCode::storageDegraded));
        return;
    }
    const policy::PolicyLeaseActionRequestV1 finish(request.requestID(), *opened.transactionID);
    // Finishes within the same request, passing false where finishDataRemoval passes true. The
    // projection is removed through the callback, so the runtime chooses when that happens.
    const auto finished = runtime().finishDataRemoval(finish, uid, peer.cdHash, peer.pid, ownerStart, false,
                                                      [this, uid] { return removeProjection(uid); },
                                                      dataRemovalStoreWait);
    if (finished.result != PolicyResultCode::ok) {
        reply(result(finished));
        return;
    }
    // Built from the opening, not the finish: the caller gets the transaction ID and the deadline
    // of the removal as it was opened.
    reply(result(PolicyMaintenanceDecision{PolicyResultCode::ok, opened.transactionID, opened.deadlineContinuousNS,
                                           std::nullopt}));
}

void PolicyConnectionHandler::finishDataRemoval(const policy::PolicyLeaseActionRequestV1& request,
                                                const AdmittedOwner& admitted, ResultReply reply) {
    const auto& peer = admitted.peer();
    const std::uint32_t uid = peer.uid;
    reply(result(runtime().finishDataRemoval(request, uid, peer.cdHash, peer.pid, admitted.held().ownerStart, true,
                                             [this, uid] { return removeProjection(uid); }, dataRemovalStoreWait)));
}

} // namespace quenlith::policyd
