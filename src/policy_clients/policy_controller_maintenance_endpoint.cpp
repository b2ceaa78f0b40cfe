/*
 * Agrees to a maintenance transaction and schedules this process's own act. The act is queued
 * before the reply is sent, and its delay leaves the reply time to go out.
 */
#include "policy_clients/policy_controller_maintenance_endpoint.hpp"

#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::clients {

bool PolicyControllerMaintenanceEndpoint::prepareForProductMaintenance(std::string_view transactionID) {
    if (!policy::PolicyValidation::isCanonicalUUID(transactionID)) {
        return false;
    }
    // Without a queue or an act nothing is scheduled, and the answer is still true.
    if (mainQueue_ && act_) {
        mainQueue_->asyncAfter(actionDelay, act_);
    }
    return true;
}

void PolicyControllerMaintenanceEndpoint::handleCall(const platform::xpc::MethodDescription&,
                                                     platform::xpc::ArchiveValue argument,
                                                     platform::xpc::ReplyBlock reply) {
    // The interface admits only a text here; anything else is no canonical id.
    const bool agreed = argument.is_string() && prepareForProductMaintenance(argument.get_ref<const std::string&>());
    reply(platform::xpc::ArchiveValue(agreed));
}

} // namespace quenlith::clients
