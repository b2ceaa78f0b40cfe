/*
 * Forwards each call of the runtime to the one object that answers it: daemon status to the policy
 * client, session state and refreshes to the session manager, and start, stop and justify to the
 * session operations. It holds no lock and caches nothing, so waiting and thread safety are those
 * of the object called.
 */
#include "agent/composed_runtime_neighbours.hpp"

#include <utility>

namespace quenlith::agent {

// The three pointers are dereferenced later without a check, so they must not be null; only
// warmModels may be empty.
ComposedRuntimeNeighbours::ComposedRuntimeNeighbours(std::shared_ptr<clients::PolicyClient> policy,
                                                     std::shared_ptr<session::SessionManager> session,
                                                     std::shared_ptr<app::AgentSessionOperations> operations,
                                                     std::function<void()> warmModels)
    : policy_(std::move(policy)), session_(std::move(session)), operations_(std::move(operations)),
      warmModels_(std::move(warmModels)) {}

std::expected<clients::PolicyControllerStatus, clients::PolicyClientError> ComposedRuntimeNeighbours::daemonStatus() {
    return policy_->status();
}

void ComposedRuntimeNeighbours::refreshPolicyStatusFromBackgroundOwner() { session_->refreshPolicyStatusFromBackgroundOwner(); }

void ComposedRuntimeNeighbours::refreshPolicyStatusBeforeTermination() { session_->refreshPolicyStatusBeforeTermination(); }

bool ComposedRuntimeNeighbours::snapshotRunning() { return session_->snapshotRunning(); }

// Read from the session manager's current state on each call, so a refresh made just before is
// taken into account.
bool ComposedRuntimeNeighbours::hasUnresolvedAdmission() { return session_->state().admissionUncertain; }

platform::json::Value ComposedRuntimeNeighbours::sessionStatus() { return session_->getStatus(); }

std::expected<void, std::string> ComposedRuntimeNeighbours::addSessionBlockedApp(const std::string& name) {
    if (auto added = session_->addSessionBlockedApp(name); !added) {
        // The caller gets only the error's description, which the block-app route sends back as
        // text.
        return std::unexpected(added.error().description());
    }
    return {};
}

void ComposedRuntimeNeighbours::acknowledgeBlocked() { session_->acknowledgeBlocked(); }

neighbours::APIResponse ComposedRuntimeNeighbours::handleStart(const platform::json::Value& body) {
    return operations_->handleStartRequest(body);
}

neighbours::APIResponse ComposedRuntimeNeighbours::handleStop() { return operations_->handleStop(); }

neighbours::APIResponse ComposedRuntimeNeighbours::handleJustify(const platform::json::Value& body) {
    return operations_->handleJustifyRequest(body);
}

void ComposedRuntimeNeighbours::preloadAndWarmModels() {
    // Calling an empty std::function throws, so without a warm-up this does nothing.
    if (warmModels_) {
        warmModels_();
    }
}

} // namespace quenlith::agent
