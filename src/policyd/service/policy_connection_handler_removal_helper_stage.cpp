#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policyd/service/policy_connection_handler.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;
using policy::PolicyRemovalHelperStageResultV1;

void PolicyConnectionHandler::stageRemovalHelper(const policy::PolicyRemovalHelperStageRequestV1& request,
                                                 const PolicyAdmitted& admitted,
                                                 std::function<void(PolicyRemovalHelperStageResultV1)> reply) {
    const auto refused = [&](std::string_view why) {
        reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok, std::string(why)));
    };
    // One copy per removal, whatever the outcome of the first request: each removal the application
    // starts asks for a ticket of its own, so a user's requests cost root at most one copy per removal.
    if (!admitted.removalTransactionID || !services_->removalStages->take(*admitted.removalTransactionID)) {
        refused(PolicyRemovalHelperStage::ticketUsed);
        return;
    }
    // The copy goes into root's folder of the user, replacing any other; the daemon takes it away when
    // the ticket ends.
    const auto written = services_->helperStages->write(services_->layout, *admitted.removalTransactionID, peer_->uid,
                                                        request.stage(), services_->stageFreeSpace);
    if (!written) {
        refused(written.error());
        return;
    }
    reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok));
}

} // namespace quenlith::policyd
