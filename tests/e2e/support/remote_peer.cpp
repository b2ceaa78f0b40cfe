#include "remote_peer.hpp"

#include <algorithm>
#include <thread>

#include "peer_protocol.hpp"
#include "platform/xpc/service_client.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::testing::guardian {

using platform::json::Value;
namespace S = policy::PolicyXPCSelectors;

std::shared_ptr<RemotePeer> RemotePeer::attach(const std::filesystem::path& socket, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        platform::xpc::ConnectOptions options;
        options.deadline = std::chrono::milliseconds(2000);
        auto connection = platform::xpc::connectToService(socket, options);
        if (connection) {
            (*connection)->setRemoteInterface(PeerProtocol::interface());
            (*connection)->resume();
            return std::shared_ptr<RemotePeer>(new RemotePeer(std::move(*connection)));
        }
        if (std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error("cannot reach the peer at " + socket.string() + ": " + connection.error().message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Value RemotePeer::request(const Value& request) {
    // A daemon call inside the peer may take its own time limit; the peer answers after it.
    const auto reply = connection_->callSync(PeerProtocol::requestSelector, PeerProtocol::encode(request),
                                             std::chrono::seconds(60));
    if (!reply || !reply->is_string()) {
        throw std::runtime_error("the peer did not answer " + request.value("op", std::string("?")));
    }
    auto decoded = PeerProtocol::decode(reply->get<std::string>());
    if (!decoded) {
        throw std::runtime_error("the peer answered something unreadable");
    }
    return std::move(*decoded);
}

pid_t RemotePeer::pid() { return static_cast<pid_t>(request(Value{{"op", "pid"}}).value("pid", 0)); }

std::expected<DaemonLink, RemotePeer::ConnectFailure> RemotePeer::connect(std::chrono::milliseconds deadline,
                                                                          std::optional<bool> maintenanceAnswer) {
    Value request{{"op", "connect"}, {"deadline_ms", deadline.count()}};
    request["maintenance_answer"] = maintenanceAnswer ? Value(*maintenanceAnswer) : Value(nullptr);
    const auto reply = this->request(request);
    if (!reply.contains("connection")) {
        return std::unexpected(ConnectFailure{reply.value("error", std::string()), reply.value("code", 0)});
    }
    return DaemonLink(shared_from_this(), reply["connection"].get<int>());
}

DaemonLink RemotePeer::link(std::chrono::milliseconds deadline) {
    // An idle daemon may be ending just as a connection arrives; like the product's clients, connect
    // again (the service manager starts the daemon anew).
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto linked = connect(deadline);
        if (linked) {
            return std::move(*linked);
        }
        if (std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error("the peer could not connect to the daemon: " + linked.error().message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

CallOutcome DaemonLink::call(std::string_view selector, const platform::xpc::ArchiveValue& argument,
                             std::chrono::milliseconds timeout) {
    const auto reply = peer_->request(Value{{"op", "call"},
                                            {"connection", id_},
                                            {"selector", std::string(selector)},
                                            {"argument", argument},
                                            {"timeout_ms", timeout.count()}});
    if (reply.contains("value")) {
        return reply["value"];
    }
    return std::unexpected(CallFailure{reply.value("error", std::string()), reply.value("code", 0)});
}

bool DaemonLink::valid() { return peer_->request(Value{{"op", "valid"}, {"connection", id_}}).value("valid", false); }

void DaemonLink::close() { peer_->request(Value{{"op", "close"}, {"connection", id_}}); }

std::vector<std::string> DaemonLink::maintenanceRequests() {
    const auto reply = peer_->request(Value{{"op", "callbacks"}, {"connection", id_}});
    return reply.value("transactions", std::vector<std::string>{});
}

policy::PolicyServiceHelloV1 DaemonLink::hello(const policy::PolicyClientHelloV1& message) {
    return send<policy::PolicyServiceHelloV1>(S::negotiate, message);
}

policy::PolicyStatusResponseV1 DaemonLink::status() {
    return send<policy::PolicyStatusResponseV1>(S::status, Messages::statusRequest());
}

policy::PolicyHealthSnapshotV2 DaemonLink::health() {
    return send<policy::PolicyHealthSnapshotV2>(S::healthSnapshot, Messages::statusRequest());
}

policy::PolicyOperationResultV1 DaemonLink::prepareRuntime(std::chrono::milliseconds timeout) {
    return send<policy::PolicyOperationResultV1>(S::prepareRuntime, Messages::statusRequest(), timeout);
}

namespace {

// The daemon answers "busy" while its store is writing (a record or a status projection); a session
// mutation is then tried again, paced to stay inside the mutation rate window. With `rateLimited`, a
// mutation refused for the connection's rate window (which takes no place in it) is tried again too.
template <class Send>
policy::PolicyOperationResultV1 retryingBusy(Send send, bool rateLimited = false) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto result = send();
        const bool again = result.result() == "busy" || (rateLimited && result.result() == "rate_limited");
        if (!again || std::chrono::steady_clock::now() >= until) {
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
}

} // namespace

policy::PolicyOperationResultV1 DaemonLink::begin(const policy::PolicyBeginRequestV2& request,
                                                  std::chrono::milliseconds timeout) {
    // A begin that meets the store writing changes nothing; the same request is sent again.
    return retryingBusy([&] { return send<policy::PolicyOperationResultV1>(S::begin, request, timeout); });
}

policy::PolicyOperationResultV1 DaemonLink::stopNormal(const std::string& sessionID, std::int64_t revision) {
    // A stop answered "busy" and asked again takes a second place in the connection's rate window, which
    // the preparation before it may share: the window's answer is waited out too.
    return retryingBusy(
        [&] {
            return send<policy::PolicyOperationResultV1>(S::stopNormalSession,
                                                         Messages::stopNormal(sessionID, revision));
        },
        true);
}

std::optional<policy::PolicyCompletionReceiptV1> DaemonLink::fetchReceipt() {
    const auto outcome = call(S::fetchCompletionReceipt, platform::xpc::archive(Messages::statusRequest()));
    if (!outcome) {
        throw std::runtime_error("fetchCompletionReceipt failed: " + outcome.error().kind);
    }
    if (outcome->is_null()) {
        return std::nullopt;
    }
    auto receipt = platform::xpc::unarchive<policy::PolicyCompletionReceiptV1>(*outcome);
    if (!receipt) {
        throw std::runtime_error("fetchCompletionReceipt answered an unexpected value");
    }
    return receipt;
}

policy::PolicyOperationResultV1 DaemonLink::acknowledge(const policy::PolicyCompletionReceiptV1& receipt) {
    // It follows the stop closely: the stop and its retries may still fill the rate window.
    return retryingBusy(
        [&] {
            return send<policy::PolicyOperationResultV1>(S::acknowledgeCompletionReceipt,
                                                         Messages::acknowledge(receipt.sessionID(),
                                                                               receipt.completionSequence()));
        },
        true);
}

bool DaemonLink::reconnectIfGone(std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    // A call fails as the connection ends; the connection reads as invalid a moment later.
    const auto settled = std::min(until, Clock::now() + std::chrono::seconds(1));
    while (valid()) {
        if (Clock::now() >= settled) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
        return false;
    }
    close();
    id_ = peer_->link(left).id();
    if (hello().result() != "ok") {
        throw std::runtime_error("the restarted daemon refused the hello");
    }
    return true;
}

} // namespace quenlith::testing::guardian
