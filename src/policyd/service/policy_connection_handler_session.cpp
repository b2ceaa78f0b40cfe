/*
 * Serves the session requests of one connection by handing the admitted fields to the shared
 * runtime or the daemon and turning the outcome into a reply through result(). Preparing and
 * beginning answer later through callbacks that keep the handler alive, while the other requests
 * reply before they return. Two older request forms are turned down without consulting the
 * runtime.
 */
#include "policyd/service/policy_connection_handler.hpp"
#include "policyd/service/policy_daemon.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;

void PolicyConnectionHandler::prepareRuntime(const policy::PolicyStatusRequestV1& request, const Admitted& admitted,
                                             ResultReply reply) {
    const auto daemon = daemon_.lock();
    // The handler holds the daemon weakly, so a request that outlives it still gets an answer.
    if (!daemon) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    // The still-wanted check holds the handler weakly, so that asking does not prolong its life.
    // The reply callback holds it strongly, because it calls back into it.
    std::weak_ptr<PolicyConnectionHandler> weak = weak_from_this();
    auto self = shared_from_this();
    daemon->prepareRuntime(
        request, admitted.peer().uid, connectionID_,
        [weak] {
            const auto handler = weak.lock();
            return handler && !handler->connectionClosed();
        },
        [self, reply = std::move(reply)](PolicyResultCode code) { reply(self->result(code)); });
}

void PolicyConnectionHandler::begin(const policy::PolicyBeginRequestV2& request, const Admitted& admitted,
                                    ResultReply reply) {
    auto self = shared_from_this();
    // The uid comes from the admitted peer and the digest from the shared services, so neither
    // rests on what the request says.
    runtime().begin(PolicyRuntimeBegin{request.armRequest(), admitted.peer().uid, services_->binarySHA256, connectionID_,
                                       request.entries(), request.noRunningBrowser(), engineIdentity_},
                    [self, reply = std::move(reply)](policy::PolicyReduction reduction) {
                        {
                            // The activity time is renewed when the runtime answers, not when the
                            // request arrives. The inner scope ends before the reply, which
                            // therefore runs without lock_ held.
                            platform::locks::LockGuard lock(self->lock_);
                            self->lastActivity_ = self->uptime();
                        }
                        reply(result(reduction));
                    });
}

void PolicyConnectionHandler::reportBrowserHealthV2(const policy::PolicyBrowserHealthRequestV2& request,
                                                    const Admitted&, ResultReply reply) {
    reply(result(runtime().reportBrowserHealth(request.report(), connectionID_, request.sequence(),
                                               request.policyDigest())));
}

void PolicyConnectionHandler::stopNormalSession(const policy::PolicyMutationRequestV1& request, const Admitted&,
                                                ResultReply reply) {
    reply(result(runtime().stopNormal(request.domainValue())));
}

void PolicyConnectionHandler::identityMutation(const policy::PolicyIdentityMutationRequestV1& request,
                                               const AdmittedIdentity& admitted, bool blocked, ResultReply reply) {
    // The table's field check has already converted the identity, so what is left here is to
    // choose the list it goes on.
    const auto& identity = admitted.fields();
    const auto mutation = request.domainValue();
    reply(result(blocked ? runtime().addBlocked(mutation, identity) : runtime().addAllowedNormal(mutation, identity)));
}

void PolicyConnectionHandler::addAllowedApplicationNormal(const policy::PolicyIdentityMutationRequestV1& request,
                                                          const AdmittedIdentity& admitted, ResultReply reply) {
    identityMutation(request, admitted, false, std::move(reply));
}

void PolicyConnectionHandler::addBlockedApplication(const policy::PolicyIdentityMutationRequestV1& request,
                                                    const AdmittedIdentity& admitted, ResultReply reply) {
    identityMutation(request, admitted, true, std::move(reply));
}

void PolicyConnectionHandler::refuseRetiredArm(const policy::PolicyArmRequestV1&, ResultReply reply) {
    reply(result(PolicyResultCode::incompatibleProtocol));
}

void PolicyConnectionHandler::reportBrowserHealth(const policy::PolicyBrowserHealthRequestV1&, ResultReply reply) {
    reply(result(PolicyResultCode::incompatibleProtocol));
}

void PolicyConnectionHandler::fetchCompletionReceipt(
    const policy::PolicyStatusRequestV1&, const Admitted&,
    std::function<void(std::optional<policy::PolicyCompletionReceiptV1>)> reply) {
    // One snapshot serves both the test and the copy, so a change in the runtime between them
    // cannot pull the receipt away. Fetching removes nothing; acknowledging is a separate request.
    const auto snapshot = runtime().snapshot();
    if (snapshot.record && snapshot.record->completionReceipt) {
        reply(policy::PolicyCompletionReceiptV1(*snapshot.record->completionReceipt));
        return;
    }
    reply(std::nullopt);
}

void PolicyConnectionHandler::acknowledgeCompletionReceipt(const policy::PolicyCompletionAckRequestV1& request,
                                                           const Admitted&, ResultReply reply) {
    reply(result(runtime().acknowledgeReceipt(request)));
}

} // namespace quenlith::policyd
