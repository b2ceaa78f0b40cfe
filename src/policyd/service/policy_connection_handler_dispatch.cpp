/*
 * Admits calls on one connection and supplies the facts that a request's row is checked against. A
 * call is first noted and let through the idle-exit gate, then looked up by selector in the
 * request table, and finally handed to the row's serve step. The fact methods read the runtime and
 * the shared removal ledger, while the connection's own lock covers just the short bookkeeping at
 * arrival.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <string_view>

#include "platform/xpc/archive.hpp"
#include "policy_shared/protocol/policy_maintenance_owner.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policyd/service/policy_connection_handler_row.hpp"

namespace quenlith::policyd {

using namespace connection_rows;

// ---- Admission ------------------------------------------------------------------------------------

PolicyAsker PolicyConnectionHandler::asker(const PolicyRequestRule& rule) const {
    PolicyAsker asker{peer_, negotiated(), false, false};
    // The runtime is asked only for rows whose standing depends on the controller of record; for
    // other rows both flags stay false.
    if (peer_ && (rule.standing == PolicyStanding::controllerOfRecord ||
                  rule.standing == PolicyStanding::controllerOfRecordOrRepair)) {
        // One snapshot feeds both flags, so they can't contradict each other: with a record for
        // uid 501, a peer of uid 501 is the controller and repair is closed; with no record and
        // health setupRequired, repair alone is open.
        const auto snapshot = runtime().snapshot();
        asker.controllerOfRecord = snapshot.record && snapshot.record->controllerUID == peer_->uid;
        asker.repairOpen = !snapshot.record && (snapshot.health == policy::PolicyServiceHealth::recoveryRequired ||
                                                snapshot.health == policy::PolicyServiceHealth::setupRequired);
    }
    return asker;
}

std::optional<std::uint64_t> PolicyConnectionHandler::startIdentity(const PolicyVerifiedPeer& peer) const {
    return policy::PolicyMaintenanceOwner::startIdentity(peer.pid, peer.uid);
}

std::expected<std::uint32_t, PolicyResultCode>
PolicyConnectionHandler::shutdownAuthorization(const policy::PolicyLeaseActionRequestV1& request,
                                               const PolicyVerifiedPeer& peer) {
    return runtime().controllerShutdownAuthorization(request, peer.cdHash);
}

std::expected<std::string, PolicyResultCode> PolicyConnectionHandler::ownRemovalTicket(const PolicyVerifiedPeer& peer) {
    const auto ticket = runtime().openRemovalTicket();
    if (!ticket) {
        return std::unexpected(ticket.error());
    }
    // An open ticket of another user is refused here, so the transaction ID reaches only a peer
    // with the ticket's own uid.
    if (ticket->controllerUID != peer.uid) {
        return std::unexpected(PolicyResultCode::settingsTicketMismatch);
    }
    return ticket->transactionID;
}

bool PolicyConnectionHandler::spendTicket(const std::string& transactionID) {
    // The ledger belongs to the shared services, so a ticket's use counts across connections and
    // reconnecting doesn't renew it.
    return services_->removalStages->take(transactionID);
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
        platform::locks::LockGuard lock(lock_);
        callArrived_ = true;
        // The time was read before the lock, so a concurrent call may already have stored a later
        // one; max keeps the value from going back.
        lastMessage_ = std::max(lastMessage_, now);
        ++callsInFlight_;
    };
    // Without a gate the comma expression still runs the note, then admits the call.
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
    // The in-flight token is passed along because the answer may come after this function returns.
    entry.serve(*this, entry.rule, argument, std::move(answer), inFlight);
}

} // namespace quenlith::policyd
