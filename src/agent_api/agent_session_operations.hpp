#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent_api/model_warmup.hpp"
#include "neighbours/api_response.hpp"
#include "neighbours/browser_coordinator_interface.hpp"
#include "neighbours/llama_engine_interface.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/json/value.hpp"
#include "platform/log/logger.hpp"
#include "session/session_manager.hpp"

namespace quenlith::app {

// What the agent's session operations are composed with. Without browser protection and a model,
// start and justification answer as paths this process does not serve.
struct AgentSessionNeighbours {
    std::shared_ptr<neighbours::BrowserCoordinatorInterface> browsers;
    std::shared_ptr<neighbours::LlamaEngineInterface> engine;
    // Where the model warm-up runs and logs, and the bundle resources holding its image; none: the
    // process's dispatcher, the system clocks, the system log and the running bundle.
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;
    std::shared_ptr<platform::clock::Clock> clock;
    std::shared_ptr<platform::log::Sink> logSink;
    std::function<std::optional<std::filesystem::path>()> resourcesFolder;
    // After a successful warm-up pass (the runtime agent's availability announcement); none: nothing.
    std::function<void()> modelWarmedUp;
};

// The answers behind the "/api" routes the runtime agent serves on its control socket
// (agent/agent_routes.cpp): the session's start, stop and justification, and the model's warm-up.
// The application forwards these routes to the agent and never answers them itself.
class AgentSessionOperations {
public:
    AgentSessionOperations(std::shared_ptr<session::SessionManager> session, AgentSessionNeighbours neighbours);
    AgentSessionOperations(const AgentSessionOperations&) = delete;
    AgentSessionOperations& operator=(const AgentSessionOperations&) = delete;

    // A body as bytes is read as the agent receives it from the application (EngineContract::carriedBody);
    // the agent's handler hands over the body it has read.
    neighbours::APIResponse handleStart(std::string_view body);
    neighbours::APIResponse handleStartRequest(const platform::json::Value& body);
    neighbours::APIResponse handleStop();
    neighbours::APIResponse handleJustify(std::string_view body);
    neighbours::APIResponse handleJustifyRequest(const platform::json::Value& body);

    // Starts the model's warm-up in the background unless one is in flight; returns at once.
    void preloadAndWarmModels();

private:
    std::shared_ptr<session::SessionManager> session_;
    AgentSessionNeighbours n_;
    std::shared_ptr<ModelWarmup> warmup_; // none without a model
};

} // namespace quenlith::app
