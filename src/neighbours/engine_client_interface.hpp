#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "neighbours/api_response.hpp"

namespace quenlith::neighbours {

// The application's client of the runtime agent (its control socket and its preparation service).
// The model engine's control channel implements it; the backend and the application shell call it.
// Every member answers; none fails: an unreachable agent is an answer of its own (503).
class EngineClientInterface {
public:
    virtual ~EngineClientInterface() = default;

    // Forwards one "/api" request to the agent and answers the agent's reply unchanged, status
    // included. Blocks the calling thread until the answer is there. The stop and start paths and the
    // preparation cancellation carry bookkeeping of their own.
    virtual APIResponse request(std::string_view path, std::string_view body) = 0;
    // The same for a body the caller has already read: `carried` is the body as it goes to the agent
    // (EngineContract::carriedBody of its bytes), sent as it is.
    virtual APIResponse forward(std::string_view path, const platform::json::Value& carried) = 0;

    // The same as one direct request, without any preparation bookkeeping.
    virtual APIResponse passiveResponse(std::string_view path, std::string_view body) = 0;

    // Begins a new preparation: the daemon prepares and verifies the agent, then the agent receives
    // `body` (the encoded preparation body). Blocks until the answer is there.
    virtual APIResponse prepare(std::string_view body) = 0;

    // Starts a background fetch of the agent's session status and returns at once.
    virtual void refreshInBackground() = 0;

    // The last status fetched from the agent, completed with the preparation state and the daemon's
    // status projection (a JSON object).
    virtual platform::json::Value cachedStatus() = 0;
};

} // namespace quenlith::neighbours
