#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policyd/service/policy_connection_handler.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;
using policy::PolicyRemovalHelperStageResultV1;

void PolicyConnectionHandler::stageRemovalHelper(const policy::PolicyRemovalHelperStageRequestV1& request,
                                                 std::function<void(PolicyRemovalHelperStageResultV1)> reply) {
    // Only the user's own application starts a removal; root writes into that user's stage alone.
    const auto asker = guiControllerUID();
    if (!negotiated() || !asker || *asker == 0) {
        reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::unauthorizedPeer));
        return;
    }
    if (!policy::PolicyValidation::isCanonicalUUID(request.requestID())) {
        reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::invalidRequest));
        return;
    }
    // A budget of its own among the product's lifecycle steps: the removal that asks for it has just
    // spent the maintenance budget on its ticket.
    if (!permit(RequestCategory::lifecycle)) {
        reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::rateLimited));
        return;
    }
    const auto written = PolicyRemovalHelperStage::write(services_->layout, *asker, request.stage());
    reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok,
                                           written ? std::nullopt : std::optional<std::string>(written.error())));
}

} // namespace quenlith::policyd
