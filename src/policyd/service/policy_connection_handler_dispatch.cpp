#include <algorithm>
#include <atomic>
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

using Call = std::shared_ptr<Handler::CallInFlight>;

} // namespace

class PolicyConnectionHandler::CallInFlight {
public:
    explicit CallInFlight(std::weak_ptr<PolicyConnectionHandler> handler) : handler_(std::move(handler)) {}
    ~CallInFlight() { answered(); }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

    // The first time: the call no longer holds the connection's daemon, whose quiet time starts now.
    void answered() {
        if (done_.exchange(true)) {
            return;
        }
        if (const auto handler = handler_.lock()) {
            const double now = handler->uptime();
            std::lock_guard lock(handler->lock_);
            --handler->callsInFlight_;
            handler->lastMessage_ = std::max(handler->lastMessage_, now);
        }
    }

private:
    std::weak_ptr<PolicyConnectionHandler> handler_;
    std::atomic<bool> done_{false};
};

namespace {

// Sends a reply message archived under its class.
template <class Message>
std::function<void(Message)> archiving(ReplyBlock reply, Call call) {
    return [reply, call](Message message) {
        reply(platform::xpc::archive(message));
        call->answered();
    };
}

// One operation of the interface: decodes its request class and runs the body with a reply that
// archives the reply class.
using Entry = std::function<void(Handler&, const ArchiveValue&, ReplyBlock, Call)>;

template <class Request, class Reply>
Entry entry(void (Handler::*operation)(const Request&, std::function<void(Reply)>)) {
    return [operation](Handler& handler, const ArchiveValue& argument, ReplyBlock reply, Call call) {
        auto request = platform::xpc::unarchive<Request>(argument);
        if (!request) {
            reply.fail(platform::xpc::error_code::replyInvalid, "the request could not be decoded");
            return;
        }
        (handler.*operation)(*request, archiving<Reply>(std::move(reply), std::move(call)));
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
        {S::arm, entry(&Handler::refuseRetiredArm)},
        {S::stopNormalSession, entry(&Handler::stopNormalSession)},
        {S::addAllowedApplicationNormal, entry(&Handler::addAllowedApplicationNormal)},
        {S::addBlockedApplication, entry(&Handler::addBlockedApplication)},
        {S::reportBrowserHealth, entry(&Handler::reportBrowserHealth)},
        {S::fetchCompletionReceipt,
         [](Handler& handler, const ArchiveValue& argument, ReplyBlock reply, Call call) {
             auto request = platform::xpc::unarchive<policy::PolicyStatusRequestV1>(argument);
             if (!request) {
                 reply.fail(platform::xpc::error_code::replyInvalid, "the request could not be decoded");
                 return;
             }
             handler.fetchCompletionReceipt(
                 *request, [reply, call](std::optional<policy::PolicyCompletionReceiptV1> receipt) {
                     reply(receipt ? platform::xpc::archive(*receipt) : ArchiveValue(nullptr));
                     call->answered();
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
        {S::checkUserPeer, entry(&Handler::checkUserPeer)},
        {S::checkInstalledCode, entry(&Handler::checkInstalledCode)},
        {S::stageRemovalHelper, entry(&Handler::stageRemovalHelper)},
    };
    return entries;
}

} // namespace

void PolicyConnectionHandler::handleCall(const platform::xpc::MethodDescription& method, ArchiveValue argument,
                                         ReplyBlock reply) {
    const double now = uptime();
    const auto note = [&] {
        std::lock_guard lock(lock_);
        callArrived_ = true;
        lastMessage_ = std::max(lastMessage_, now);
        ++callsInFlight_;
    };
    const bool admitted = services_->exitGate ? services_->exitGate->admit(note) : (note(), true);
    if (!admitted) {
        reply.fail(platform::xpc::error_code::interrupted, "the service is ending; ask it again");
        return;
    }
    // Counted until it is answered; the early refusals below answer it as they return.
    const auto call = std::make_shared<CallInFlight>(weak_from_this());
    const auto& entries = table();
    const auto found = entries.find(method.selector);
    if (found == entries.end()) {
        reply.fail(platform::xpc::error_code::replyInvalid, "unknown operation");
        return;
    }
    // A bridge host only greets and asks about the runtime agent it relays to.
    if (hasRole(PolicyPeerRole::bridgeHost) && method.selector != S::negotiate && method.selector != S::checkUserPeer &&
        method.selector != S::checkInstalledCode) {
        reply.fail(platform::xpc::error_code::replyInvalid, "not an operation of a bridge host");
        return;
    }
    found->second(*this, argument, std::move(reply), call);
}

} // namespace quenlith::policyd
