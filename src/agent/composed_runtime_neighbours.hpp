/*
 * Declares the adapter through which the runtime reaches the daemon, the session and the session
 * operations behind a single interface. The runtime depends only on that interface, so a different
 * implementation can be passed in its options.
 */
#pragma once

#include <functional>
#include <memory>

#include "agent_api/agent_session_operations.hpp"
#include "policy_clients/policy_client.hpp"
#include "agent/runtime_neighbours_interface.hpp"
#include "session/session_manager.hpp"

namespace quenlith::agent {

// The agent's neighbours as its entry composes them: the daemon client, the session manager (agent
// role) and the session operations, with the model warm-up the entry supplies.
class ComposedRuntimeNeighbours final : public RuntimeNeighbours {
public:
    ComposedRuntimeNeighbours(std::shared_ptr<clients::PolicyClient> policy,
                              std::shared_ptr<session::SessionManager> session,
                              std::shared_ptr<app::AgentSessionOperations> operations, std::function<void()> warmModels);

    // The calls that can fail return std::expected, while the API handlers carry a failure inside
    // their response.
    std::expected<clients::PolicyControllerStatus, clients::PolicyClientError> daemonStatus() override;
    void refreshPolicyStatusFromBackgroundOwner() override;
    void refreshPolicyStatusBeforeTermination() override;
    bool snapshotRunning() override;
    bool hasUnresolvedAdmission() override;
    platform::json::Value sessionStatus() override;
    std::expected<void, std::string> addSessionBlockedApp(const std::string& name) override;
    void acknowledgeBlocked() override;
    neighbours::APIResponse handleStart(const platform::json::Value& body) override;
    neighbours::APIResponse handleStop() override;
    neighbours::APIResponse handleJustify(const platform::json::Value& body) override;
    void preloadAndWarmModels() override;

private:
    // Shared ownership keeps these three alive for as long as the adapter, even if the code that
    // built it drops its own references.
    std::shared_ptr<clients::PolicyClient> policy_;
    std::shared_ptr<session::SessionManager> session_;
    std::shared_ptr<app::AgentSessionOperations> operations_;
    // May be empty; preloadAndWarmModels() then does nothing.
    std::function<void()> warmModels_;
};

} // namespace quenlith::agent
