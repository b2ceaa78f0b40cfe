#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/service/policy_connection_handler.hpp"
#include "policyd/service/policy_daemon.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;

void PolicyConnectionHandler::prepareRuntime(const policy::PolicyStatusRequestV1& request, ResultReply reply) {
    if (!negotiated() || !hasRole(PolicyPeerRole::controller)) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    const auto daemon = daemon_.lock();
    if (!daemon) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    if (!permit(RequestCategory::mutation)) {
        reply(result(PolicyResultCode::rateLimited));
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
    if (!authorizeController() || !hasRole(PolicyPeerRole::engine) ||
        request.entries().size() > maximumBeginEntries) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    if (!permit(RequestCategory::mutation)) {
        reply(result(PolicyResultCode::rateLimited));
        return;
    }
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
    if (!authorizeController() || !hasRole(PolicyPeerRole::engine) || request.sequence() <= 0 ||
        !policy::PolicyValidation::isSHA256(request.policyDigest())) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    if (!permit(RequestCategory::browserReport)) {
        reply(result(PolicyResultCode::rateLimited));
        return;
    }
    reply(result(runtime().reportBrowserHealth(request.report(), connectionID_, request.sequence(),
                                               request.policyDigest())));
}

void PolicyConnectionHandler::stopNormalSession(const policy::PolicyMutationRequestV1& request, ResultReply reply) {
    if (!authorizeController()) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    if (!permit(RequestCategory::mutation)) {
        reply(result(PolicyResultCode::rateLimited));
        return;
    }
    reply(result(runtime().stopNormal(request.domainValue())));
}

void PolicyConnectionHandler::identityMutation(const policy::PolicyIdentityMutationRequestV1& request, bool blocked,
                                               ResultReply reply) {
    if (!authorizeController()) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    const auto identity = request.identity().domainValue();
    if (!identity) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    if (!permit(RequestCategory::mutation)) {
        reply(result(PolicyResultCode::rateLimited));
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
    const policy::PolicyStatusRequestV1& request,
    std::function<void(std::optional<policy::PolicyCompletionReceiptV1>)> reply) {
    if (!authorizeController() || !policy::PolicyValidation::isCanonicalUUID(request.requestID())) {
        reply(std::nullopt);
        return;
    }
    const auto snapshot = runtime().snapshot();
    if (snapshot.record && snapshot.record->completionReceipt) {
        reply(policy::PolicyCompletionReceiptV1(*snapshot.record->completionReceipt));
        return;
    }
    reply(std::nullopt);
}

void PolicyConnectionHandler::acknowledgeCompletionReceipt(const policy::PolicyCompletionAckRequestV1& request,
                                                           ResultReply reply) {
    if (!authorizeController()) {
        reply(result(PolicyResultCode::unauthorizedPeer));
        return;
    }
    if (!permit(RequestCategory::mutation)) {
        reply(result(PolicyResultCode::rateLimited));
        return;
    }
    reply(result(runtime().acknowledgeReceipt(request)));
}

} // namespace quenlith::policyd
