#include "peer_engine_commands.hpp"

#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_xpc_transport.hpp"

namespace quenlith::testing::guardian {

platform::json::Value PeerEngineCommands::handle(const platform::json::Value& request) {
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
    const auto answer = client->request(request.value("path", ""), request.value("body", ""));
    return platform::json::Value{{"status", answer.status}, {"body", answer.body}};
}

} // namespace quenlith::testing::guardian
