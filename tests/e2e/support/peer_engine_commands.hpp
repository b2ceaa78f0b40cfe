#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <mutex>

#include "engine/engine_client.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::testing::guardian {

// The application's engine client inside a test peer, driven over PeerProtocol with
// {"op": "engine", "path", "body"} -> {"status": HTTP status, "body": text}: the "/api" request as the
// backend forwards it ({"op": "engine", "prepare": true, "body"}: the runtime's preparation). The
// client is made on first use with the product's defaults (the agent's control socket, the daemon's
// connection as the product makes it, this user's projection and state).
// One `prepare:withReply:` straight to the runtime agent of `uid` (no daemon preparation first), as
// whatever process calls it: {"reply": the reply envelope's text} or {"failure": connect or call
// failure}.
platform::json::Value callAgentPreparation(const platform::layout::Layout& layout, uid_t uid, const std::string& body);

class PeerEngineCommands {
public:
    explicit PeerEngineCommands(platform::layout::Layout layout) : layout_(std::move(layout)) {}

    platform::json::Value handle(const platform::json::Value& request);

private:
    platform::layout::Layout layout_;
    std::mutex lock_;
    std::shared_ptr<engine::EngineClient> client_;
};

} // namespace quenlith::testing::guardian
