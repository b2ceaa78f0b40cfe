/*
 * Asks the daemon to vouch for code this process cannot check itself, either a running peer or an
 * installed program. Both questions take the same path: a message with a fresh UUID, a read-only
 * request that names the needed capability, then one shared judgement of the reply that yields the
 * vouched code or a line for the log. The factories at the end wrap the questions as callbacks,
 * either around a client that somebody else owns or around one built for each question.
 */
#include "platform/crypto/random.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_shared/protocol/policy_peer_check_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::clients {

namespace {

// These names must match what the daemon announces, letter for letter. They go into the request as
// required capabilities, and a missing capability ends as an `incompatible` error.
constexpr const char* kUserPeerCheck = "user_peer_check_v1";
constexpr const char* kInstalledCodeCheck = "installed_code_check_v1";

// Separates a daemon that answered with a refusing code from every other failure. A result text
// unknown to requireOK comes back as `unavailable`, so it is logged as "the daemon did not answer:
// Guardian is unavailable."
std::string whyNot(const PolicyClientError& error) {
    if (error.kind == PolicyClientError::Kind::rejected) {
        return "the daemon answered " + std::string(policy::toString(error.code));
    }
    return "the daemon did not answer: " + error.description();
}

// The daemon's answer to a check of code named `signingIdentifier`: what it vouched for, or why not.
std::expected<platform::xpc::VouchedCode, std::string> vouchedBy(
    const std::expected<policy::PolicyPeerCheckResultV1, PolicyClientError>& reply, std::string_view signingIdentifier) {
    if (!reply) {
        return std::unexpected(whyNot(reply.error()));
    }
    // The order of the checks matters: the transport's error comes first because there is no reply
    // to read then, next the result code, and only after an "ok" the verdict itself.
    if (auto answered = requireOK(reply->result()); !answered) {
        return std::unexpected(whyNot(answered.error()));
    }
    // An "ok" result means the question was answered, not that the code passed. The refusal text
    // is optional, so a fixed phrase stands in when it is absent.
    if (!reply->vouched()) {
        return std::unexpected("the daemon refused it: " + reply->refusal().value_or("no reason"));
    }
    // A positive verdict counts only with all four facts present and for the very program that was
    // asked about. The presence tests come first in the chain, so the comparison and the values
    // read below never touch an empty optional.
    if (!reply->signingIdentifier() || !reply->cdHash() || !reply->executable() || !reply->codePath() ||
        *reply->signingIdentifier() != signingIdentifier) {
        return std::unexpected(std::string("the daemon's answer does not hold together"));
    }
    return platform::xpc::VouchedCode{*reply->signingIdentifier(), *reply->cdHash(), *reply->executable(),
                                      *reply->codePath()};
}

} // namespace

std::expected<platform::xpc::VouchedCode, std::string> PolicyClient::checkUserPeer(
    const platform::xpc::PeerIdentity& peer, std::string_view signingIdentifier) {
    // A pid can be reused once its process has ended, so the start identity travels with it to
    // tell the two processes apart.
    const policy::PolicyPeerCheckRequestV1 message(platform::crypto::randomUUID(), static_cast<std::int32_t>(peer.pid),
                                                   peer.startIdentity, std::string(signingIdentifier));
    auto request = ordinary({kUserPeerCheck});
    request.readOnly = true;
    // The message is built once, outside the callback, so a second try sends the same UUID and
    // contents again. The callback borrows it by reference, which holds because the reply is
    // awaited here.
    const auto reply = transport_->request<policy::PolicyPeerCheckResultV1>(
        request, [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyPeerCheckResultV1>(policy::PolicyXPCSelectors::checkUserPeer, message);
        });
    return vouchedBy(reply, signingIdentifier);
}

std::expected<platform::xpc::VouchedCode, std::string> PolicyClient::checkInstalledCode(
    std::string_view signingIdentifier, std::string_view requirement) {
    // The requirement is passed on as given, for the daemon to apply; vouchedBy then compares the
    // identifier in the answer.
    const policy::PolicyInstalledCodeRequestV1 message(platform::crypto::randomUUID(), std::string(signingIdentifier),
                                                       std::string(requirement));
    auto request = ordinary({kInstalledCodeCheck});
    request.readOnly = true;
    const auto reply = transport_->request<policy::PolicyPeerCheckResultV1>(
        request, [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyPeerCheckResultV1>(policy::PolicyXPCSelectors::checkInstalledCode, message);
        });
    return vouchedBy(reply, signingIdentifier);
}

platform::xpc::InstalledCodeCheck installedCodeCheck(std::weak_ptr<PolicyClient> client) {
    return [client = std::move(client)](std::string_view signingIdentifier, std::string_view requirement)
               -> std::expected<platform::xpc::VouchedCode, std::string> {
        // The locked pointer is held until the call returns, so the client cannot be destroyed in
        // the middle of a question, even if its last other owner lets go.
        const auto held = client.lock();
        if (!held) {
            return std::unexpected(std::string("the daemon cannot be asked any more"));
        }
        return held->checkInstalledCode(signingIdentifier, requirement);
    };
}

platform::xpc::InstalledCodeCheck daemonInstalledCodeCheck(platform::layout::Layout layout) {
    return [layout = std::move(layout)](std::string_view signingIdentifier, std::string_view requirement) {
        // The layout is copied, not moved, because the callback may be called again and needs it
        // for the next client. The client and this reference to its transport end with the call;
        // the answer is returned by value.
        PolicyClient client(std::make_shared<PolicyXPCTransport>(layout, PolicyXPCTransport::defaultOptions()),
                            PolicyClientEnvironment::ofThisProcess(layout));
        return client.checkInstalledCode(signingIdentifier, requirement);
    };
}

platform::xpc::PeerVoucher peerVoucher(std::weak_ptr<PolicyClient> client) {
    // Held weakly on purpose: a client owns its transport, so a voucher stored in that transport
    // with a strong reference would keep both alive for good.
    return [client = std::move(client)](const platform::xpc::PeerIdentity& peer, std::string_view signingIdentifier)
               -> std::expected<platform::xpc::VouchedCode, std::string> {
        const auto held = client.lock();
        if (!held) {
            return std::unexpected(std::string("the daemon cannot be asked any more"));
        }
        return held->checkUserPeer(peer, signingIdentifier);
    };
}

platform::xpc::PeerVoucher daemonPeerVoucher(platform::layout::Layout layout) {
    return [layout = std::move(layout)](const platform::xpc::PeerIdentity& peer, std::string_view signingIdentifier) {
        PolicyClient client(std::make_shared<PolicyXPCTransport>(layout, PolicyXPCTransport::defaultOptions()),
                            PolicyClientEnvironment::ofThisProcess(layout));
        return client.checkUserPeer(peer, signingIdentifier);
    };
}

} // namespace quenlith::clients
