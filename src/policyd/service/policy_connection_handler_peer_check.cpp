/*
 * Tells an admitted peer whether a running process of its own user is the signed program it names,
 * by asking the peer verifier and relaying the identity found or the reason for refusal.
 */
#include "platform/xpc/peer_trust.hpp"
#include "policyd/service/policy_connection_handler.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;

void PolicyConnectionHandler::checkUserPeer(const policy::PolicyPeerCheckRequestV1& request, const Admitted& admitted,
                                            PeerCheckReply reply) {
    // Each asks about its own user's processes only.
    if (!services_->peerVerifier) {
        // Without a verifier nothing can be vouched for, so the answer is the `code` refusal.
        reply(policy::PolicyPeerCheckResultV1(PolicyResultCode::ok, std::string(platform::xpc::toString(
                                                                          platform::xpc::PeerRefusal::code))));
        return;
    }
    const auto vouched = services_->peerVerifier->vouchForUserProcess(request.pid(), request.startIdentity(),
                                                                      admitted.peer().uid, request.signingIdentifier());
    // The code stays `ok` because the question was served; the refusal travels as its reason's
    // text.
    if (!vouched) {
        reply(policy::PolicyPeerCheckResultV1(PolicyResultCode::ok,
                                              std::string(platform::xpc::toString(vouched.error().reason))));
        return;
    }
    reply(policy::PolicyPeerCheckResultV1(vouched->signingIdentifier, vouched->cdHash, vouched->executable.string(),
                                          vouched->code.string()));
}

} // namespace quenlith::policyd
