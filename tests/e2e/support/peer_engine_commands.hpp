#pragma once

#include <sys/types.h>

#include <filesystem>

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
// connection as the product makes it, this user's projection and state). {"op": "engine", "load": {...}}
// runs engineLoad with that client.
// Short requests to the agent from many clients at once, as the application's engine client makes
// them, while `stalls` connections hold their greeting and stall in the middle of a request frame (one
// the agent closes is stalled again at once): `clients` threads each make `requests` requests, cycling
// through `paths`. {"answered": requests answered 200, "failed": the others, "p50_us", "p95_us" (the
// transport carries no fractions), "stalls_closed": stalled connections the agent closed meanwhile}.
platform::json::Value engineLoad(const std::shared_ptr<engine::EngineClient>& client, const std::filesystem::path& socket,
                                 const platform::json::Value& load);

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
