#include "policy_identity/policy_installed_code.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/service/policy_connection_handler.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;

void PolicyConnectionHandler::checkInstalledCode(const policy::PolicyInstalledCodeRequestV1& request,
                                                 std::function<void(policy::PolicyPeerCheckResultV1)> reply) {
    // They may not read each other's execute-only programs.
    if (!userLevelAsker()) {
        reply(policy::PolicyPeerCheckResultV1(PolicyResultCode::unauthorizedPeer));
        return;
    }
    if (!policy::PolicyValidation::isCanonicalUUID(request.requestID()) ||
        PolicyInstalledCode::installedProgram(request.signingIdentifier()).code.empty() ||
        request.requirement().size() > PolicyInstalledCode::maximumRequirementBytes) {
        reply(policy::PolicyPeerCheckResultV1(PolicyResultCode::invalidRequest));
        return;
    }
    if (!permit(RequestCategory::peerCheck)) {
        reply(policy::PolicyPeerCheckResultV1(PolicyResultCode::rateLimited));
        return;
    }
    const auto checked =
        PolicyInstalledCode::check(services_->layout, request.signingIdentifier(), request.requirement());
    if (!checked) {
        reply(policy::PolicyPeerCheckResultV1(PolicyResultCode::ok, checked.error()));
        return;
    }
    reply(policy::PolicyPeerCheckResultV1(checked->signingIdentifier, checked->cdHash, checked->executable.string(),
                                          checked->code.string()));
}

} // namespace quenlith::policyd
