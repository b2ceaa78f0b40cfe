/*
 * Answers whether the installed program behind a signing identifier meets a given requirement, by
 * running one check against the service's layout and replying with its findings or its error.
 */
#include "policy_identity/policy_installed_code.hpp"
#include "policyd/service/policy_connection_handler.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;

void PolicyConnectionHandler::checkInstalledCode(const policy::PolicyInstalledCodeRequestV1& request, const Admitted&,
                                                 PeerCheckReply reply) {
    const auto checked =
        PolicyInstalledCode::check(services_->layout, request.signingIdentifier(), request.requirement());
    // A failed check still carries the code `ok`: the question was served, and the error tells why
    // the program did not pass.
    if (!checked) {
        reply(policy::PolicyPeerCheckResultV1(PolicyResultCode::ok, checked.error()));
        return;
    }
    reply(policy::PolicyPeerCheckResultV1(checked->signingIdentifier, checked->cdHash, checked->executable.string(),
                                          checked->code.string()));
}

} // namespace quenlith::policyd
