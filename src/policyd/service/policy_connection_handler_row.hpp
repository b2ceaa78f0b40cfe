#pragma once

// How a row of Guardian's request table decodes its request, has it admitted and serves it: shared by
// the table (policy_connection_handler_table.cpp) and the dispatch of calls.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/xpc/archive.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policyd/service/policy_connection_handler.hpp"

namespace quenlith::policyd {

namespace connection_rows {

using platform::xpc::ArchiveValue;
using policy::PolicyResultCode;
using Handler = PolicyConnectionHandler;
using Call = std::shared_ptr<Handler::CallInFlight>;

} // namespace connection_rows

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
            platform::locks::LockGuard lock(handler->lock_);
            --handler->callsInFlight_;
            handler->lastMessage_ = std::max(handler->lastMessage_, now);
        }
    }

private:
    std::weak_ptr<PolicyConnectionHandler> handler_;
    std::atomic<bool> done_{false};
};

namespace connection_rows {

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

// Whether a request asks for a corrupt-state repair, which a controller may ask before it is the
// controller of record.
template <class Request>
bool asksForRepair(const Request&) {
    return false;
}
inline bool asksForRepair(const policy::PolicySettingsMaintenanceRequestV1& request) {
    return request.kind() == "corrupt_state_repair";
}

} // namespace connection_rows

struct PolicyConnectionHandler::TableEntry {
    PolicyRequestRule rule;
    // Decodes the argument, enforces `rule` and runs the operation.
    std::function<void(PolicyConnectionHandler&, const PolicyRequestRule&, const platform::xpc::ArchiveValue&, PolicyCallAnswer, connection_rows::Call)> serve;
};

// ---- The refusal of each reply class ----------------------------------------------------------------

template <>
inline policy::PolicyOperationResultV1 PolicyConnectionHandler::refusal(policy::PolicyResultCode code) const {
    return result(code);
}
template <>
inline policy::PolicyProductMaintenanceResultV2 PolicyConnectionHandler::refusal(policy::PolicyResultCode code) const {
    return policy::PolicyProductMaintenanceResultV2(result(code), std::nullopt);
}
template <>
inline policy::PolicyServiceHelloV1 PolicyConnectionHandler::refusal(policy::PolicyResultCode code) const {
    return hello(runtime().snapshot(), code, -1);
}
template <>
inline policy::PolicyStatusResponseV1 PolicyConnectionHandler::refusal(policy::PolicyResultCode code) const {
    return statusResponse(code);
}
template <>
inline policy::PolicyHealthSnapshotV2 PolicyConnectionHandler::refusal(policy::PolicyResultCode code) const {
    return healthSnapshotReply(code);
}
template <>
inline std::optional<policy::PolicyCompletionReceiptV1> PolicyConnectionHandler::refusal(policy::PolicyResultCode) const {
    return std::nullopt;
}
template <>
inline policy::PolicyPeerCheckResultV1 PolicyConnectionHandler::refusal(policy::PolicyResultCode code) const {
    return policy::PolicyPeerCheckResultV1(code);
}
template <>
inline policy::PolicyRemovalHelperStageResultV1 PolicyConnectionHandler::refusal(policy::PolicyResultCode code) const {
    return policy::PolicyRemovalHelperStageResultV1(code);
}

// A request asked again once its ticket's one use is spent. Only the removal stage is served once per
// ticket, and its reply says so in words: a row of another reply class that declares it fails to link.
template <>
inline policy::PolicyRemovalHelperStageResultV1 PolicyConnectionHandler::spentRefusal() const {
    return policy::PolicyRemovalHelperStageResultV1(policy::PolicyResultCode::ok,
                                                    std::string(PolicyRemovalHelperStage::ticketUsed));
}

// A row: the request's rule, the checks of its fields, and its operation. The admission step
// (PolicyAdmitted::admit) enforces the rule; each refusal is the request's own reply with its code.
template <class Request, class Reply, PolicyRequestNeed Need, class Fields>
PolicyConnectionHandler::TableEntry PolicyConnectionHandler::tableRow(
    PolicyRequestRule rule,
    void (PolicyConnectionHandler::*operation)(const Request&, const PolicyAdmitted<Need, Fields>&, std::function<void(Reply)>),
    std::type_identity_t<PolicyFieldCheck<Request, Fields>> check) {
    // The row's declared need is the one its operation receives proof of, only a ticket is spent, and
    // what the operation takes of the request's fields has checks that prove it.
    if (rule.needs != Need || rule.standing == PolicyStanding::anyone ||
        (rule.oncePerTicket && Need != PolicyRequestNeed::ownRemovalTicket) ||
        (!std::is_same_v<Fields, std::monostate> && !check)) {
        std::abort();
    }
    return {std::move(rule), [operation, check = std::move(check)](PolicyConnectionHandler& handler, const PolicyRequestRule& rule,
                                                                   const platform::xpc::ArchiveValue& argument,
                                                                   PolicyCallAnswer answer, connection_rows::Call call) {
                auto request = platform::xpc::unarchive<Request>(argument);
                if (!request) {
                    answer.fail(platform::xpc::error_code::replyInvalid, "the request could not be decoded");
                    return;
                }
                auto reply = connection_rows::archiving<Reply>(std::move(answer), std::move(call));
                const auto admitted = PolicyAdmitted<Need, Fields>::admit(rule, *request, check,
                                                                          connection_rows::asksForRepair(*request), handler);
                if (!admitted) {
                    if constexpr (Need == PolicyRequestNeed::ownRemovalTicket) {
                        if (admitted.error().spent) {
                            reply(handler.spentRefusal<Reply>());
                            return;
                        }
                    }
                    reply(handler.refusal<Reply>(admitted.error().code));
                    return;
                }
                (handler.*operation)(*request, *admitted, std::move(reply));
            }};
}

template <class Request, class Reply>
PolicyConnectionHandler::TableEntry PolicyConnectionHandler::openRow(PolicyRequestRule rule,
                                                     void (PolicyConnectionHandler::*operation)(const Request&,
                                                                                std::function<void(Reply)>)) {
    if (rule.standing != PolicyStanding::anyone || rule.needs != PolicyRequestNeed::none || rule.rate ||
        rule.oncePerTicket) {
        std::abort();
    }
    return {std::move(rule), [operation](PolicyConnectionHandler& handler, const PolicyRequestRule&, const platform::xpc::ArchiveValue& argument,
                                         PolicyCallAnswer answer, connection_rows::Call call) {
                auto request = platform::xpc::unarchive<Request>(argument);
                if (!request) {
                    answer.fail(platform::xpc::error_code::replyInvalid, "the request could not be decoded");
                    return;
                }
                (handler.*operation)(*request, connection_rows::archiving<Reply>(std::move(answer), std::move(call)));
            }};
}

} // namespace quenlith::policyd
