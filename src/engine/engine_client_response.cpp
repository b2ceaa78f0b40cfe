// The application's answer from the agent's reply, read from nothing but the reply, and the shape of a
// failed answer.
#include "engine/engine_client.hpp"

#include "engine/engine_contract.hpp"

namespace quenlith::engine {

neighbours::APIResponse EngineClient::response(std::string_view replyBody) {
    auto reply = EngineContract::replyEnvelope(replyBody);
    if (!reply) {
        return failure("Invalid engine response.", 503);
    }
    return neighbours::APIResponse::json(reply->second, reply->first);
}

neighbours::APIResponse EngineClient::failure(std::string_view message, int status) {
    return neighbours::APIResponse::json(platform::json::Value{{"status", "error"}, {"error", message}}, status);
}

} // namespace quenlith::engine
