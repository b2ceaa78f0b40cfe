#include <algorithm>
#include <atomic>
#include <map>
#include <string_view>
#include <type_traits>

#include "platform/xpc/archive.hpp"
#include "policy_identity/policy_installed_code.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_maintenance_owner.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policyd/service/policy_connection_handler.hpp"

namespace quenlith::policyd {

namespace {

namespace S = policy::PolicyXPCSelectors;
using platform::xpc::ArchiveValue;
using policy::PolicyResultCode;
using Handler = PolicyConnectionHandler;
using Role = PolicyPeerRole;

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

template <class Message>
ArchiveValue archived(const Message& message) {
    return platform::xpc::archive(message);
}

// An optional answer travels as the message or as null.
template <class Message>
ArchiveValue archived(const std::optional<Message>& message) {
    return message ? platform::xpc::archive(*message) : ArchiveValue(nullptr);
}

// Sends a reply message archived under its class.
template <class Message>
std::function<void(Message)> archiving(PolicyCallAnswer answer, Call call) {
    return [reply = std::move(answer.reply), call](Message message) {
        reply(archived(message));
        call->answered();
    };
}

// A field check of a request in front of its handler: the refusal's code, or none.
template <class Request>
using ShapeCheck = std::function<std::optional<PolicyResultCode>(const Request&)>;

// Whether a request asks for a corrupt-state repair, which a controller may ask before it is the
// controller of record.
template <class Request>
bool asksForRepair(const Request&) {
    return false;
}
bool asksForRepair(const policy::PolicySettingsMaintenanceRequestV1& request) {
    return request.kind() == "corrupt_state_repair";
}

std::optional<PolicyResultCode> unless(bool holds, PolicyResultCode code) {
    return holds ? std::nullopt : std::optional<PolicyResultCode>(code);
}

// The request's own ID is a canonical UUID, else `code`.
template <class Request>
ShapeCheck<Request> canonicalID(PolicyResultCode code) {
    return [code](const Request& request) {
        return unless(policy::PolicyValidation::isCanonicalUUID(request.requestID()), code);
    };
}

} // namespace

struct PolicyConnectionHandler::TableEntry {
    PolicyRequestRule rule;
    // Decodes the argument, enforces `rule` and runs the operation.
    std::function<void(Handler&, const PolicyRequestRule&, const ArchiveValue&, PolicyCallAnswer, Call)> serve;
};

// ---- The refusal of each reply class ----------------------------------------------------------------

template <>
policy::PolicyOperationResultV1 Handler::refusal(PolicyResultCode code) const {
    return result(code);
}
template <>
policy::PolicyProductMaintenanceResultV2 Handler::refusal(PolicyResultCode code) const {
    return policy::PolicyProductMaintenanceResultV2(result(code), std::nullopt);
}
template <>
policy::PolicyServiceHelloV1 Handler::refusal(PolicyResultCode code) const {
    return hello(runtime().snapshot(), code, -1);
}
template <>
policy::PolicyStatusResponseV1 Handler::refusal(PolicyResultCode code) const {
    return statusResponse(code);
}
template <>
policy::PolicyHealthSnapshotV2 Handler::refusal(PolicyResultCode code) const {
    return healthSnapshotReply(code);
}
template <>
std::optional<policy::PolicyCompletionReceiptV1> Handler::refusal(PolicyResultCode) const {
    return std::nullopt;
}
template <>
policy::PolicyPeerCheckResultV1 Handler::refusal(PolicyResultCode code) const {
    return policy::PolicyPeerCheckResultV1(code);
}
template <>
policy::PolicyRemovalHelperStageResultV1 Handler::refusal(PolicyResultCode code) const {
    return policy::PolicyRemovalHelperStageResultV1(code);
}

// ---- Admission ------------------------------------------------------------------------------------

PolicyAsker PolicyConnectionHandler::asker(const PolicyRequestRule& rule) const {
    PolicyAsker asker{peer_, negotiated(), false, false};
    if (peer_ && (rule.standing == PolicyStanding::controllerOfRecord ||
                  rule.standing == PolicyStanding::controllerOfRecordOrRepair)) {
        const auto snapshot = runtime().snapshot();
        asker.controllerOfRecord = snapshot.record && snapshot.record->controllerUID == peer_->uid;
        asker.repairOpen = !snapshot.record && (snapshot.health == policy::PolicyServiceHealth::recoveryRequired ||
                                                snapshot.health == policy::PolicyServiceHealth::setupRequired);
    }
    return asker;
}

std::expected<std::string, PolicyResultCode> PolicyConnectionHandler::ownRemovalTicket() {
    const auto ticket = runtime().openRemovalTicket();
    if (!ticket) {
        return std::unexpected(ticket.error());
    }
    if (ticket->controllerUID != peer_->uid) {
        return std::unexpected(PolicyResultCode::settingsTicketMismatch);
    }
    return ticket->transactionID;
}

template <class Request>
std::expected<PolicyAdmitted, PolicyResultCode> PolicyConnectionHandler::held(PolicyRequestNeed need,
                                                                              const Request& request) {
    PolicyAdmitted admitted;
    if (need == PolicyRequestNeed::none) {
        return admitted;
    }
    if (!peer_) {
        return std::unexpected(PolicyResultCode::unauthorizedPeer);
    }
    switch (need) {
    case PolicyRequestNeed::none:
        break;
    case PolicyRequestNeed::liveProcess:
        admitted.ownerStart = policy::PolicyMaintenanceOwner::startIdentity(peer_->pid, peer_->uid);
        if (!admitted.ownerStart) {
            return std::unexpected(PolicyResultCode::unauthorizedPeer);
        }
        break;
    case PolicyRequestNeed::claimedProductTicket:
        if constexpr (std::is_same_v<Request, policy::PolicyLeaseActionRequestV1>) {
            const auto uid = runtime().controllerShutdownAuthorization(request, peer_->cdHash);
            if (!uid) {
                return std::unexpected(uid.error());
            }
            admitted.shutdownUID = *uid;
        } else {
            return std::unexpected(PolicyResultCode::unauthorizedPeer);
        }
        break;
    case PolicyRequestNeed::ownRemovalTicket: {
        auto ticket = ownRemovalTicket();
        if (!ticket) {
            return std::unexpected(ticket.error());
        }
        admitted.removalTransactionID = std::move(*ticket);
        break;
    }
    }
    return admitted;
}

// A row: the request's rule, the field checks in front of it, and its operation. The rule is enforced
// in this order: who asks, the request's fields, what it needs held, its rate window; each refusal is
// the request's own reply with its code, and a refused request takes no place in the window.
template <class Request, class Reply, class Operation>
Handler::TableEntry PolicyConnectionHandler::tableRow(PolicyRequestRule rule, Operation operation,
                                                      ShapeCheck<Request> shape) {
    return {std::move(rule), [operation, shape = std::move(shape)](Handler& handler, const PolicyRequestRule& rule,
                                                                   const ArchiveValue& argument,
                                                                   PolicyCallAnswer answer, Call call) {
                auto request = platform::xpc::unarchive<Request>(argument);
                if (!request) {
                    answer.fail(platform::xpc::error_code::replyInvalid, "the request could not be decoded");
                    return;
                }
                auto reply = archiving<Reply>(std::move(answer), std::move(call));
                auto admitted = handler.admit(rule, *request, shape, reply);
                if (!admitted) {
                    return;
                }
                if constexpr (std::is_invocable_v<Operation, Handler&, const Request&, const PolicyAdmitted&,
                                                  std::function<void(Reply)>>) {
                    (handler.*operation)(*request, *admitted, std::move(reply));
                } else {
                    (handler.*operation)(*request, std::move(reply));
                }
            }};
}

template <class Request, class Reply>
std::optional<PolicyAdmitted> PolicyConnectionHandler::admit(const PolicyRequestRule& rule, const Request& request,
                                                             const std::function<std::optional<PolicyResultCode>(
                                                                 const Request&)>& shape,
                                                             const std::function<void(Reply)>& reply) {
    const auto refuse = [&](PolicyResultCode code) -> std::optional<PolicyAdmitted> {
        reply(refusal<Reply>(code));
        return std::nullopt;
    };
    if (judgeAsker(rule, asker(rule), asksForRepair(request)) != PolicyAskerVerdict::admitted) {
        return refuse(PolicyResultCode::unauthorizedPeer);
    }
    if (shape) {
        if (const auto code = shape(request)) {
            return refuse(*code);
        }
    }
    auto found = held(rule.needs, request);
    if (!found) {
        return refuse(found.error());
    }
    if (rule.rate && !permit(*rule.rate)) {
        return refuse(PolicyResultCode::rateLimited);
    }
    return std::move(*found);
}

// ---- The request table ------------------------------------------------------------------------------

const std::map<std::string_view, Handler::TableEntry>& PolicyConnectionHandler::table() {
    using C = PolicyRequestCategory;
    using St = PolicyStanding;
    using N = PolicyRequestNeed;
    using namespace policy;
    // Who asks.
    const PolicyPeerRoles everyone{Role::controller, Role::engine, Role::updateHelper, Role::lifecycleClient,
                                   Role::bridgeHost};
    const PolicyPeerRoles product{Role::controller, Role::engine, Role::updateHelper, Role::lifecycleClient};
    const PolicyPeerRoles controllers{Role::controller, Role::engine};
    const PolicyPeerRoles application{Role::controller};
    const PolicyPeerRoles engine{Role::engine};
    const PolicyPeerRoles updateHelper{Role::updateHelper};
    const PolicyPeerRoles lifecycle{Role::lifecycleClient};
    const PolicyPeerRoles userPrograms{Role::controller, Role::engine, Role::updateHelper, Role::bridgeHost};
    const std::string_view guardian = "com.quenlith.policyd";
    const std::string_view productLifecycle = "com.quenlith.product-lifecycle";
    const auto unauthorized = PolicyResultCode::unauthorizedPeer;
    const auto invalid = PolicyResultCode::invalidRequest;

    // The requests' field checks that refuse in front of the rate window.
    const ShapeCheck<PolicyBeginRequestV2> beginShape = [](const PolicyBeginRequestV2& request) {
        return unless(request.entries().size() <= maximumBeginEntries, PolicyResultCode::unauthorizedPeer);
    };
    const ShapeCheck<PolicyBrowserHealthRequestV2> reportShape = [](const PolicyBrowserHealthRequestV2& request) {
        return unless(request.sequence() > 0 && PolicyValidation::isSHA256(request.policyDigest()),
                      PolicyResultCode::unauthorizedPeer);
    };
    const ShapeCheck<PolicyIdentityMutationRequestV1> identityShape = [](const PolicyIdentityMutationRequestV1& r) {
        return unless(r.identity().domainValue().has_value(), PolicyResultCode::unauthorizedPeer);
    };
    const ShapeCheck<PolicyProductMaintenanceRequestV2> productShape = [](const PolicyProductMaintenanceRequestV2& r) {
        return unless(fromString<PolicyProductScope>(r.scope()).has_value() && PolicyValidation::isSHA256(r.manifestSHA256()),
                      PolicyResultCode::unauthorizedPeer);
    };
    const ShapeCheck<PolicyProductMaintenanceClaimV2> claimShape = [](const PolicyProductMaintenanceClaimV2& r) {
        return unless(PolicyValidation::isSHA256(r.manifestSHA256()), PolicyResultCode::unauthorizedPeer);
    };
    const ShapeCheck<PolicyInstalledCodeRequestV1> installedShape = [](const PolicyInstalledCodeRequestV1& r) {
        return unless(PolicyValidation::isCanonicalUUID(r.requestID()) &&
                          !PolicyInstalledCode::installedProgram(r.signingIdentifier()).code.empty() &&
                          r.requirement().size() <= PolicyInstalledCode::maximumRequirementBytes,
                      PolicyResultCode::invalidRequest);
    };
    const ShapeCheck<PolicyPeerCheckRequestV1> peerShape = [](const PolicyPeerCheckRequestV1& r) {
        return unless(PolicyValidation::isCanonicalUUID(r.requestID()) && r.pid() > 1 && r.startIdentity() > 0 &&
                          PolicyProductLocations::isUserProgram(r.signingIdentifier()),
                      PolicyResultCode::invalidRequest);
    };

    using Hello = PolicyClientHelloV1;
    using Status = PolicyStatusRequestV1;
    using Lease = PolicyLeaseActionRequestV1;
    using Service = PolicyServiceMaintenanceActionV1;
    using Result = PolicyOperationResultV1;
    using ProductResult = PolicyProductMaintenanceResultV2;
    using PeerResult = PolicyPeerCheckResultV1;

    static const std::map<std::string_view, TableEntry>& entries = *new std::map<std::string_view, TableEntry>{
        // Anyone may greet; the retired requests only say that they are.
        {S::negotiate, tableRow<Hello, PolicyServiceHelloV1>({.roles = everyone, .standing = St::anyone},
                                                              &Handler::negotiate, {})},
        {S::arm, tableRow<PolicyArmRequestV1, Result>({.roles = product, .standing = St::anyone}, &Handler::refuseRetiredArm, {})},
        {S::reportBrowserHealth, tableRow<PolicyBrowserHealthRequestV1, Result>(
                                     {.roles = product, .standing = St::anyone}, &Handler::reportBrowserHealth, {})},
        // What any greeted program of the product may read.
        {S::status, tableRow<Status, PolicyStatusResponseV1>({.roles = product, .rate = C::status}, &Handler::status,
                                                              canonicalID<Status>(unauthorized))},
        {S::healthSnapshot,
         tableRow<Status, PolicyHealthSnapshotV2>({.roles = product, .rate = C::status}, &Handler::healthSnapshot,
                                                  canonicalID<Status>(unauthorized))},
        // The controller of record: its application and its agent.
        {S::prepareRuntime,
         tableRow<Status, Result>({.roles = application, .rate = C::mutation}, &Handler::prepareRuntime, {})},
        {S::begin, tableRow<PolicyBeginRequestV2, Result>(
                       {.roles = engine, .standing = St::controllerOfRecord, .rate = C::mutation}, &Handler::begin,
                       beginShape)},
        {S::reportBrowserHealthV2,
         tableRow<PolicyBrowserHealthRequestV2, Result>(
             {.roles = engine, .standing = St::controllerOfRecord, .rate = C::browserReport},
             &Handler::reportBrowserHealthV2, reportShape)},
        {S::stopNormalSession, tableRow<PolicyMutationRequestV1, Result>(
                                   {.roles = controllers, .standing = St::controllerOfRecord, .rate = C::mutation},
                                   &Handler::stopNormalSession, {})},
        {S::addAllowedApplicationNormal,
         tableRow<PolicyIdentityMutationRequestV1, Result>(
             {.roles = controllers, .standing = St::controllerOfRecord, .rate = C::mutation},
             &Handler::addAllowedApplicationNormal, identityShape)},
        {S::addBlockedApplication,
         tableRow<PolicyIdentityMutationRequestV1, Result>(
             {.roles = controllers, .standing = St::controllerOfRecord, .rate = C::mutation},
             &Handler::addBlockedApplication, identityShape)},
        {S::fetchCompletionReceipt,
         tableRow<Status, std::optional<PolicyCompletionReceiptV1>>(
             {.roles = controllers, .standing = St::controllerOfRecord}, &Handler::fetchCompletionReceipt,
             canonicalID<Status>(unauthorized))},
        {S::acknowledgeCompletionReceipt,
         tableRow<PolicyCompletionAckRequestV1, Result>(
             {.roles = controllers, .standing = St::controllerOfRecord, .rate = C::mutation},
             &Handler::acknowledgeCompletionReceipt, {})},
        {S::checkMaintenanceCompatibility,
         tableRow<PolicyMaintenanceCompatibilityRequestV1, Result>(
             {.roles = controllers, .standing = St::controllerOfRecord}, &Handler::checkMaintenanceCompatibility,
             {})},
        // Tickets the controller of record asks for.
        {S::requestProductMaintenanceTicket,
         tableRow<PolicyProductMaintenanceRequestV2, ProductResult>(
             {.roles = application, .standing = St::controllerOfRecord, .rate = C::maintenance},
             &Handler::requestProductMaintenanceTicket, productShape)},
        {S::requestSettingsMaintenanceTicket,
         tableRow<PolicySettingsMaintenanceRequestV1, Result>({.roles = application,
                                                               .standing = St::controllerOfRecordOrRepair,
                                                               .applicationOnly = true,
                                                               .rate = C::maintenance},
                                                              &Handler::requestSettingsMaintenanceTicket, {})},
        {S::cancelSettingsMaintenanceTicket,
         tableRow<Lease, Result>({.roles = controllers, .standing = St::controllerOfRecord, .rate = C::maintenance},
                                 &Handler::cancelSettingsMaintenanceTicket, {})},
        {S::beginDataRemoval, tableRow<Status, Result>({.roles = application,
                                                        .standing = St::controllerOfRecord,
                                                        .applicationOnly = true,
                                                        .needs = N::liveProcess,
                                                        .rate = C::maintenance},
                                                       &Handler::beginDataRemoval, {})},
        {S::finishDataRemoval, tableRow<Lease, Result>({.roles = application,
                                                        .standing = St::controllerOfRecord,
                                                        .applicationOnly = true,
                                                        .needs = N::liveProcess,
                                                        .rate = C::maintenance},
                                                       &Handler::finishDataRemoval, {})},
        // The user's own application, for the removal its user holds the ticket of.
        {S::stageRemovalHelper, tableRow<PolicyRemovalHelperStageRequestV1, PolicyRemovalHelperStageResultV1>(
                                    {.roles = application,
                                     .standing = St::userLevel,
                                     .applicationOnly = true,
                                     .needs = N::ownRemovalTicket,
                                     .rate = C::lifecycle},
                                    &Handler::stageRemovalHelper,
                                    canonicalID<PolicyRemovalHelperStageRequestV1>(invalid))},
        // The update helper's lease.
        {S::requestAppUpdateLease,
         tableRow<PolicyAppUpdateLeaseRequestV1, Result>({.roles = updateHelper, .rate = C::appUpdate},
                                                         &Handler::requestAppUpdateLease, {})},
        {S::beginAppUpdateExchange, tableRow<Lease, Result>({.roles = updateHelper, .rate = C::appUpdate},
                                                             &Handler::beginAppUpdateExchange, {})},
        {S::completeAppUpdateLease, tableRow<Lease, Result>({.roles = updateHelper, .rate = C::appUpdate},
                                                             &Handler::completeAppUpdateLease, {})},
        {S::cancelAppUpdateLease, tableRow<Lease, Result>({.roles = updateHelper, .rate = C::appUpdate},
                                                           &Handler::cancelAppUpdateLease, {})},
        // Root's lifecycle clients.
        {S::enrollInitialController,
         tableRow<PolicyInitialEnrollmentRequestV1, Result>({.roles = lifecycle, .rate = C::lifecycle},
                                                            &Handler::enrollInitialController, {})},
        {S::adoptLegacyProductContinuation,
         tableRow<PolicyLegacyProductContinuationV2, Result>(
             {.roles = lifecycle, .signingIdentifiers = {guardian}, .rate = C::lifecycle},
             &Handler::adoptLegacyProductContinuation, {})},
        {S::claimProductMaintenanceTicket,
         tableRow<PolicyProductMaintenanceClaimV2, ProductResult>(
             {.roles = lifecycle, .signingIdentifiers = {productLifecycle}, .rate = C::maintenance},
             &Handler::claimProductMaintenanceTicket, claimShape)},
        {S::claimSettingsMaintenanceTicket,
         tableRow<PolicySettingsMaintenanceClaimV1, Result>({.roles = lifecycle, .rate = C::maintenance},
                                                            &Handler::claimSettingsMaintenanceTicket, {})},
        {S::advanceServiceMaintenance, tableRow<Service, Result>({.roles = lifecycle, .rate = C::maintenance},
                                                                 &Handler::advanceServiceMaintenance, {})},
        {S::finishServiceMaintenance, tableRow<Service, Result>({.roles = lifecycle, .rate = C::maintenance},
                                                                &Handler::finishServiceMaintenance, {})},
        {S::requestControllerShutdown, tableRow<Lease, Result>({.roles = lifecycle,
                                                                .signingIdentifiers = {productLifecycle, guardian},
                                                                .needs = N::claimedProductTicket,
                                                                .rate = C::lifecycle},
                                                               &Handler::requestControllerShutdown, {})},
        // A user's own programs (a bridge host too) about that user's other processes.
        {S::checkUserPeer, tableRow<PolicyPeerCheckRequestV1, PeerResult>(
                               {.roles = userPrograms, .standing = St::userLevel, .rate = C::peerCheck},
                               &Handler::checkUserPeer, peerShape)},
        {S::checkInstalledCode, tableRow<PolicyInstalledCodeRequestV1, PeerResult>(
                                    {.roles = userPrograms, .standing = St::userLevel, .rate = C::peerCheck},
                                    &Handler::checkInstalledCode, installedShape)},
    };
    return entries;
}

const PolicyRequestRule* PolicyConnectionHandler::rule(std::string_view selector) {
    const auto& entries = table();
    const auto found = entries.find(selector);
    return found == entries.end() ? nullptr : &found->second.rule;
}

// ---- Calls ----------------------------------------------------------------------------------------

void PolicyConnectionHandler::handleCall(const platform::xpc::MethodDescription& method, ArchiveValue argument,
                                         platform::xpc::ReplyBlock reply) {
    call(method.selector, std::move(argument),
         PolicyCallAnswer{[reply](ArchiveValue value) { reply(std::move(value)); },
                          [reply](int code, std::string_view message) { reply.fail(code, message); }});
}

void PolicyConnectionHandler::call(std::string_view selector, ArchiveValue argument, PolicyCallAnswer answer) {
    const double now = uptime();
    const auto note = [&] {
        std::lock_guard lock(lock_);
        callArrived_ = true;
        lastMessage_ = std::max(lastMessage_, now);
        ++callsInFlight_;
    };
    const bool admitted = services_->exitGate ? services_->exitGate->admit(note) : (note(), true);
    if (!admitted) {
        answer.fail(platform::xpc::error_code::interrupted, "the service is ending; ask it again");
        return;
    }
    // Counted until it is answered; the early refusals below answer it as they return.
    const auto inFlight = std::make_shared<CallInFlight>(weak_from_this());
    const auto& entries = table();
    const auto found = entries.find(selector);
    if (found == entries.end()) {
        answer.fail(platform::xpc::error_code::replyInvalid, "unknown operation");
        return;
    }
    const auto& entry = found->second;
    // A bridge host only greets and asks about the runtime agent it relays to.
    if (hasRole(PolicyPeerRole::bridgeHost) && !entry.rule.roles.contains(PolicyPeerRole::bridgeHost)) {
        answer.fail(platform::xpc::error_code::replyInvalid, "not an operation of a bridge host");
        return;
    }
    entry.serve(*this, entry.rule, argument, std::move(answer), inFlight);
}

} // namespace quenlith::policyd
