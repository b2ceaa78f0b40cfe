#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "policy_identity/policy_verified_peer.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policyd/service/policy_connection_handler_rules.hpp"

namespace quenlith::policyd {

// What a need (PolicyRequestNeed) found held when its request was admitted.
template <PolicyRequestNeed Need>
struct PolicyHeld {
    friend bool operator==(const PolicyHeld&, const PolicyHeld&) = default;
};
// The asker's own process still runs: its start identity, which binds a data removal to it.
template <>
struct PolicyHeld<PolicyRequestNeed::liveProcess> {
    std::uint64_t ownerStart = 0;
    friend bool operator==(const PolicyHeld&, const PolicyHeld&) = default;
};
// The lifecycle client's claimed product ticket: the controller whose application it may have quit.
template <>
struct PolicyHeld<PolicyRequestNeed::claimedProductTicket> {
    std::uint32_t shutdownUID = 0;
    friend bool operator==(const PolicyHeld&, const PolicyHeld&) = default;
};
// The open removal ticket of the asker's user: its transaction.
template <>
struct PolicyHeld<PolicyRequestNeed::ownRemovalTicket> {
    std::string transactionID;
    friend bool operator==(const PolicyHeld&, const PolicyHeld&) = default;
};

// Why the admission step refused a request: the reply's code, or a once-per-ticket request asked again
// (each reply class says that in its own way).
struct PolicyAdmissionRefusal {
    policy::PolicyResultCode code = policy::PolicyResultCode::unauthorizedPeer;
    bool spent = false;
    friend bool operator==(const PolicyAdmissionRefusal&, const PolicyAdmissionRefusal&) = default;
};

// What the admission step asks of the connection it admits for: who the asker is now and what its
// request's need finds held. The connection handler answers it.
class PolicyAdmissionFacts {
public:
    virtual ~PolicyAdmissionFacts() = default;
    // What is known of the asker now; the record is read only when `rule` asks about it.
    virtual PolicyAsker asker(const PolicyRequestRule& rule) const = 0;
    // The start identity of the asker's process while it still runs as the asker's user.
    virtual std::optional<std::uint64_t> startIdentity(const PolicyVerifiedPeer& peer) const = 0;
    // The controller whose application a claimed product ticket's lifecycle client may have quit.
    virtual std::expected<std::uint32_t, policy::PolicyResultCode>
    shutdownAuthorization(const policy::PolicyLeaseActionRequestV1& request, const PolicyVerifiedPeer& peer) = 0;
    // The open removal ticket's transaction when the ticket is the asker's user's.
    virtual std::expected<std::string, policy::PolicyResultCode> ownRemovalTicket(const PolicyVerifiedPeer& peer) = 0;
    // Takes the one use a once-per-ticket request has of `transactionID`: false when it was taken.
    virtual bool spendTicket(const std::string& transactionID) = 0;
    // Takes a place in the rate window of `category`.
    virtual bool permit(PolicyRequestCategory category) = 0;
};

// The checks of a request's fields in front of its need: what they prove of the request (Fields), or
// the refusal's code. A row without checks proves nothing (std::monostate).
template <class Request, class Fields = std::monostate>
using PolicyFieldCheck = std::function<std::expected<Fields, policy::PolicyResultCode>(const Request&)>;

// What a request's row proved when its admission let it in: the greeted, verified asker, what its need
// found held and what its field checks proved. Only `admit`, the admission step, makes one, so a
// handler that receives it has nothing of it to check again.
template <PolicyRequestNeed Need, class Fields = std::monostate>
class PolicyAdmitted {
public:
    const PolicyVerifiedPeer& peer() const { return peer_; }
    const PolicyHeld<Need>& held() const { return held_; }
    const Fields& fields() const { return fields_; }
    friend bool operator==(const PolicyAdmitted&, const PolicyAdmitted&) = default;

    // Enforces `rule` on `request`, in this order: who asks, the request's fields (`check`), what its
    // need finds held, its rate window, and its one use of a ticket. A refused request takes no place in
    // the window and uses no ticket.
    template <class Request>
    static std::expected<PolicyAdmitted, PolicyAdmissionRefusal> admit(const PolicyRequestRule& rule,
                                                                      const Request& request,
                                                                      const PolicyFieldCheck<Request, Fields>& check,
                                                                      bool asksForRepair, PolicyAdmissionFacts& facts) {
        const auto refuse = [](policy::PolicyResultCode code) {
            return std::unexpected(PolicyAdmissionRefusal{code, false});
        };
        const auto asker = facts.asker(rule);
        if (judgeAsker(rule, asker, asksForRepair) != PolicyAskerVerdict::admitted || !asker.peer) {
            return refuse(policy::PolicyResultCode::unauthorizedPeer);
        }
        std::optional<Fields> fields;
        if (check) {
            auto checked = check(request);
            if (!checked) {
                return refuse(checked.error());
            }
            fields.emplace(std::move(*checked));
        } else if constexpr (std::is_same_v<Fields, std::monostate>) {
            fields.emplace();
        } else {
            // What a row's checks prove comes only from its checks: a row without them proves nothing.
            return refuse(policy::PolicyResultCode::unauthorizedPeer);
        }
        auto held = hold(request, *asker.peer, facts);
        if (!held) {
            return refuse(held.error());
        }
        if (rule.rate && !facts.permit(*rule.rate)) {
            return refuse(policy::PolicyResultCode::rateLimited);
        }
        if constexpr (Need == PolicyRequestNeed::ownRemovalTicket) {
            if (rule.oncePerTicket && !facts.spendTicket(held->transactionID)) {
                return std::unexpected(PolicyAdmissionRefusal{policy::PolicyResultCode::ok, true});
            }
        }
        return PolicyAdmitted(*asker.peer, std::move(*held), std::move(*fields));
    }

private:
    PolicyAdmitted(PolicyVerifiedPeer peer, PolicyHeld<Need> held, Fields fields)
        : peer_(std::move(peer)), held_(std::move(held)), fields_(std::move(fields)) {}

    template <class Request>
    static std::expected<PolicyHeld<Need>, policy::PolicyResultCode> hold(const Request& request,
                                                                          const PolicyVerifiedPeer& peer,
                                                                          PolicyAdmissionFacts& facts) {
        if constexpr (Need == PolicyRequestNeed::none) {
            return PolicyHeld<Need>{};
        } else if constexpr (Need == PolicyRequestNeed::liveProcess) {
            const auto start = facts.startIdentity(peer);
            if (!start) {
                return std::unexpected(policy::PolicyResultCode::unauthorizedPeer);
            }
            return PolicyHeld<Need>{*start};
        } else if constexpr (Need == PolicyRequestNeed::claimedProductTicket) {
            static_assert(std::is_same_v<Request, policy::PolicyLeaseActionRequestV1>,
                          "a claimed product ticket is named by a lease action");
            const auto uid = facts.shutdownAuthorization(request, peer);
            if (!uid) {
                return std::unexpected(uid.error());
            }
            return PolicyHeld<Need>{*uid};
        } else {
            static_assert(Need == PolicyRequestNeed::ownRemovalTicket);
            auto ticket = facts.ownRemovalTicket(peer);
            if (!ticket) {
                return std::unexpected(ticket.error());
            }
            return PolicyHeld<Need>{std::move(*ticket)};
        }
    }

    PolicyVerifiedPeer peer_;
    PolicyHeld<Need> held_;
    Fields fields_;
};

} // namespace quenlith::policyd
