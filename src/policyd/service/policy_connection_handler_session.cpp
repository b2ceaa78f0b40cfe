#include "policyd/service/policy_connection_handler.hpp"
#include "policyd/service/policy_daemon.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;

void PolicyConnectionHandler::prepareRuntime(const policy::PolicyStatusRequestV1& request, ResultReply reply) {
    const auto daemon = daemon_.lock();
    if (!daemon) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    std::weak_ptr<PolicyConnectionHandler> weak = weak_from_this();
    auto self = shared_from_this();
    daemon->prepareRuntime(
        request, peer_->uid, connectionID_,
        [weak] {
            const auto handler = weak.lock();
            return handler && !handler->connectionClosed();
        },
        [self, reply = std::move(reply)](PolicyResultCode code) { reply(self->result(code)); });
}

void PolicyConnectionHandler::begin(const policy::PolicyBeginRequestV2& request, ResultReply reply) {
    auto self = shared_from_this();
    runtime().begin(PolicyRuntimeBegin{request.armRequest(), peer_->uid, services_->binarySHA256, connectionID_,
                                       request.entries(), request.noRunningBrowser(), engineIdentity_},
                    [self, reply = std::move(reply)](policy::PolicyReduction reduction) {
                        {
                            std::lock_guard lock(self->lock_);
                            self->lastActivity_ = self->uptime();
                        }
                        reply(result(reduction));
                    });
}

void PolicyConnectionHandler::reportBrowserHealthV2(const policy::PolicyBrowserHealthRequestV2& request,
                                                    ResultReply reply) {
    reply(result(runtime().reportBrowserHealth(request.report(), connectionID_, request.sequence(),
                                               request.policyDigest())));
}

void PolicyConnectionHandler::stopNormalSession(const policy::PolicyMutationRequestV1& request, ResultReply reply) {
    reply(result(runtime().stopNormal(request.domainValue())));
}

void PolicyConnectionHandler::identityMutation(const policy::PolicyIdentityMutationRequestV1& request, bool blocked,
                                               ResultReply reply) {
    // Its row checked that the identity has a known shape.
    const auto identity = request.identity().domainValue();
    if (!identity) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    const auto mutation = request.domainValue();
    reply(result(blocked ? runtime().addBlocked(mutation, *identity) : runtime().addAllowedNormal(mutation, *identity)));
}

void PolicyConnectionHandler::addAllowedApplicationNormal(const policy::PolicyIdentityMutationRequestV1& request,
                                                          ResultReply reply) {
    identityMutation(request, false, std::move(reply));
}

void PolicyConnectionHandler::addBlockedApplication(const policy::PolicyIdentityMutationRequestV1& request,
                                                    ResultReply reply) {
    identityMutation(request, true, std::move(reply));
}

void PolicyConnectionHandler::refuseRetiredArm(const policy::PolicyArmRequestV1&, ResultReply reply) {
    reply(result(PolicyResultCode::incompatibleProtocol));
}

void PolicyConnectionHandler::reportBrowserHealth(const policy::PolicyBrowserHealthRequestV1&, ResultReply reply) {
    reply(result(PolicyResultCode::incompatibleProtocol));
}

void PolicyConnectionHandler::fetchCompletionReceipt(
    const policy::PolicyStatusRequestV1&,
    std::function<void(std::optional<policy::PolicyCompletionReceiptV1>)> reply) {
    const auto snapshot = runtime().snapshot();
    if (snapshot.record && snapshot.record->completionReceipt) {
        reply(policy::PolicyCompletionReceiptV1(*snapshot.record->completionReceipt));
        return;
    }
    reply(std::nullopt);
}

void PolicyConnectionHandler::acknowledgeCompletionReceipt(const policy::PolicyCompletionAckRequestV1& request,
                                                           ResultReply reply) {
    reply(result(runtime().acknowledgeReceipt(request)));
}

} // namespace quenlith::policyd
