#include <map>
#include <string_view>

#include "platform/xpc/archive.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policyd/service/policy_connection_handler.hpp"

namespace quenlith::policyd {

namespace {

namespace S = policy::PolicyXPCSelectors;
using platform::xpc::ArchiveValue;
using platform::xpc::ReplyBlock;
using Handler = PolicyConnectionHandler;

// Sends a reply message archived under its class.
template <class Message>
std::function<void(Message)> archiving(ReplyBlock reply) {
    return [reply](Message message) { reply(platform::xpc::archive(message)); };
}

// One operation of the interface: decodes its request class and runs the body with a reply that
// archives the reply class.
using Entry = std::function<void(Handler&, const ArchiveValue&, ReplyBlock)>;

template <class Request, class Reply>
Entry entry(void (Handler::*operation)(const Request&, std::function<void(Reply)>)) {
    return [operation](Handler& handler, const ArchiveValue& argument, ReplyBlock reply) {
        auto request = platform::xpc::unarchive<Request>(argument);
        if (!request) {
            reply.fail(platform::xpc::error_code::replyInvalid, "the request could not be decoded");
            return;
        }
        (handler.*operation)(*request, archiving<Reply>(std::move(reply)));
    };
}

const std::map<std::string_view, Entry>& table() {
    static const std::map<std::string_view, Entry>& entries = *new std::map<std::string_view, Entry>{
        {S::negotiate, entry(&Handler::negotiate)},
        {S::prepareRuntime, entry(&Handler::prepareRuntime)},
        {S::adoptLegacyProductContinuation, entry(&Handler::adoptLegacyProductContinuation)},
        {S::requestControllerShutdown, entry(&Handler::requestControllerShutdown)},
        {S::requestProductMaintenanceTicket, entry(&Handler::requestProductMaintenanceTicket)},
        {S::claimProductMaintenanceTicket, entry(&Handler::claimProductMaintenanceTicket)},
        {S::begin, entry(&Handler::begin)},
        {S::reportBrowserHealthV2, entry(&Handler::reportBrowserHealthV2)},
        {S::healthSnapshot, entry(&Handler::healthSnapshot)},
        {S::status, entry(&Handler::status)},
        {S::enrollInitialController, entry(&Handler::enrollInitialController)},
        {S::arm, entry(&Handler::arm)},
        {S::stopNormalSession, entry(&Handler::stopNormalSession)},
        {S::addAllowedApplicationNormal, entry(&Handler::addAllowedApplicationNormal)},
        {S::addBlockedApplication, entry(&Handler::addBlockedApplication)},
        {S::reportBrowserHealth, entry(&Handler::reportBrowserHealth)},
        {S::fetchCompletionReceipt,
         [](Handler& handler, const ArchiveValue& argument, ReplyBlock reply) {
             auto request = platform::xpc::unarchive<policy::PolicyStatusRequestV1>(argument);
             if (!request) {
                 reply.fail(platform::xpc::error_code::replyInvalid, "the request could not be decoded");
                 return;
             }
             handler.fetchCompletionReceipt(*request, [reply](std::optional<policy::PolicyCompletionReceiptV1> receipt) {
                 reply(receipt ? platform::xpc::archive(*receipt) : ArchiveValue(nullptr));
             });
         }},
        {S::acknowledgeCompletionReceipt, entry(&Handler::acknowledgeCompletionReceipt)},
        {S::checkMaintenanceCompatibility, entry(&Handler::checkMaintenanceCompatibility)},
        {S::requestAppUpdateLease, entry(&Handler::requestAppUpdateLease)},
        {S::beginAppUpdateExchange, entry(&Handler::beginAppUpdateExchange)},
        {S::completeAppUpdateLease, entry(&Handler::completeAppUpdateLease)},
        {S::cancelAppUpdateLease, entry(&Handler::cancelAppUpdateLease)},
        {S::beginDataRemoval, entry(&Handler::beginDataRemoval)},
        {S::finishDataRemoval, entry(&Handler::finishDataRemoval)},
        {S::requestSettingsMaintenanceTicket, entry(&Handler::requestSettingsMaintenanceTicket)},
        {S::cancelSettingsMaintenanceTicket, entry(&Handler::cancelSettingsMaintenanceTicket)},
        {S::claimSettingsMaintenanceTicket, entry(&Handler::claimSettingsMaintenanceTicket)},
        {S::advanceServiceMaintenance, entry(&Handler::advanceServiceMaintenance)},
        {S::finishServiceMaintenance, entry(&Handler::finishServiceMaintenance)},
    };
    return entries;
}

} // namespace

void PolicyConnectionHandler::handleCall(const platform::xpc::MethodDescription& method, ArchiveValue argument,
                                         ReplyBlock reply) {
    const auto& entries = table();
    const auto found = entries.find(method.selector);
    if (found == entries.end()) {
        reply.fail(platform::xpc::error_code::replyInvalid, "unknown operation");
        return;
    }
    found->second(*this, argument, std::move(reply));
}

} // namespace quenlith::policyd
