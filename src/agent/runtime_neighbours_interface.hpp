#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "neighbours/api_response.hpp"
#include "policy_clients/policy_client_error.hpp"
#include "policy_clients/policy_controller_status.hpp"

namespace quenlith::agent {

// What the runtime agent uses of its daemon client, session manager and session operations. The
// agent's entry composes the real ones (ComposedRuntimeNeighbours); tests use fakes. Every member may
// block the calling thread; none is called under the agent's lock.
class RuntimeNeighbours {
public:
    virtual ~RuntimeNeighbours() = default;

    // The daemon's status (with its health snapshot when advertised), or why it could not be had.
    virtual std::expected<clients::PolicyControllerStatus, clients::PolicyClientError> daemonStatus() = 0;

    // The session manager.
    virtual void refreshPolicyStatusFromBackgroundOwner() = 0;
    virtual void refreshPolicyStatusBeforeTermination() = 0;
    virtual bool snapshotRunning() = 0;
    // A session start was sent and no newer daemon status has been adopted since.
    virtual bool hasUnresolvedAdmission() = 0;
    virtual platform::json::Value sessionStatus() = 0;
    // The error's text form on failure.
    virtual std::expected<void, std::string> addSessionBlockedApp(const std::string& name) = 0;
    virtual void acknowledgeBlocked() = 0;

    // The session operations (agent_api/), each a complete answer, with the body as the request frame
    // carried it.
    virtual neighbours::APIResponse handleStart(const platform::json::Value& body) = 0;
    virtual neighbours::APIResponse handleStop() = 0;
    virtual neighbours::APIResponse handleJustify(const platform::json::Value& body) = 0;
    // Starts one model warm-up at a time and returns at once.
    virtual void preloadAndWarmModels() = 0;
};

} // namespace quenlith::agent
