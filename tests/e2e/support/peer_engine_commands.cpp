#include "peer_engine_commands.hpp"

#include <unistd.h>

#include "engine/engine_contract.hpp"
#include "engine/quenlith_engine_xpc.hpp"
#include "platform/xpc/code_signing_peer.hpp"
#include "platform/xpc/service_client.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_xpc_transport.hpp"

namespace quenlith::testing::guardian {

platform::json::Value callAgentPreparation(const platform::layout::Layout& layout, uid_t uid, const std::string& body) {
    platform::xpc::ConnectOptions options;
    // The agent is not dumpable: this process, unless root, has Guardian check it.
    options.server = platform::xpc::ServerRequirement{
        uid, false, engine::EngineContract::requirement(engine::EngineContract::service),
        platform::xpc::codeSigningPeerVerifier(layout),
        platform::xpc::vouchedCheck(clients::daemonPeerVoucher(layout), std::string(engine::EngineContract::service))};
    auto connected = platform::xpc::connectToUserService(layout, uid, engine::EngineContract::service, options);
    if (!connected) {
        return platform::json::Value{{"failure", "connect: " + connected.error().message}};
    }
    const auto connection = *connected;
    connection->setRemoteInterface(engine::QuenlithEngineXPC::interface());
    connection->resume();
    const auto result = connection->remoteObjectProxy()->callSync(
        engine::QuenlithEngineXPC::prepareSelector,
        platform::json::Value::binary(std::vector<std::uint8_t>(body.begin(), body.end())), std::chrono::seconds(15));
    connection->invalidate();
    if (!result || !result->is_binary()) {
        static constexpr const char* kinds[] = {"remote", "invalid_argument", "invalid_reply",
                                                "interrupted",  "invalidated",      "timed_out"};
        return platform::json::Value{{"failure", result ? std::string("not bytes") : kinds[static_cast<int>(result.error().kind)]}};
    }
    return platform::json::Value{{"reply", std::string(result->get_binary().begin(), result->get_binary().end())}};
}

platform::json::Value PeerEngineCommands::handle(const platform::json::Value& request) {
    if (request.value("agent_only", false)) {
        return callAgentPreparation(layout_, ::getuid(), request.value("body", ""));
    }
    std::shared_ptr<engine::EngineClient> client;
    {
        std::lock_guard guard(lock_);
        if (!client_) {
            engine::EngineClientEnvironment environment;
            environment.layout = layout_;
            environment.daemon = std::make_shared<clients::PolicyClient>(
                std::make_shared<clients::PolicyXPCTransport>(layout_, clients::PolicyXPCTransport::defaultOptions()),
                clients::PolicyClientEnvironment::ofThisProcess(layout_));
            client_ = std::make_shared<engine::EngineClient>(std::move(environment));
        }
        client = client_;
    }
    // {"op": "engine", "prepare": true, "body"}: the preparation (the daemon's, then the agent's).
    const auto answer = request.value("prepare", false) ? client->prepare(request.value("body", ""))
                                                        : client->request(request.value("path", ""), request.value("body", ""));
    return platform::json::Value{{"status", answer.status}, {"body", answer.body}};
}

} // namespace quenlith::testing::guardian
