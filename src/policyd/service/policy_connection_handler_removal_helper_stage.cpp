#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policyd/service/policy_connection_handler.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;
using policy::PolicyRemovalHelperStageResultV1;

void PolicyConnectionHandler::stageRemovalHelper(const policy::PolicyRemovalHelperStageRequestV1& request,
                                                 const AdmittedRemoval& admitted,
                                                 std::function<void(PolicyRemovalHelperStageResultV1)> reply) {
    // Its row serves one copy per removal ticket, whatever the outcome of the first request: each removal
    // the application starts asks for a ticket of its own, so a user's requests cost root at most one
    // copy per removal. The copy goes into root's folder of the user, replacing any other; the daemon
    // takes it away when the ticket ends.
    const auto written = services_->helperStages->write(services_->layout, admitted.held().transactionID,
                                                        admitted.peer().uid, request.stage(), services_->stageFreeSpace);
    if (!written) {
        reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok, written.error()));
        return;
    }
    reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok));
}

} // namespace quenlith::policyd
