/*
 * Runs the product's session manager inside a test peer and reduces its results to small JSON
 * replies. handle first gets the manager, which the first request of whatever kind creates and
 * later ones share, and then maps "call" to a manager method. Errors from starting and stopping go
 * through failure. lock_ covers the creation and lookup of the manager, not the calls made on it.
 */
#include "peer_session_commands.hpp"

#include <unistd.h>

#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_xpc_transport.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "storage/quenlith_state_store.hpp"

namespace quenlith::testing::guardian {
namespace {

using platform::json::Value;

// A policy client's error gives its description, and its code is added only when the kind is
// rejected. Whatever else the variant holds is answered as "focus_lock_active".
Value failure(const session::SessionError& error) {
    if (const auto* client = std::get_if<clients::PolicyClientError>(&error)) {
        Value answer{{"error", "client"}, {"description", client->description()}};
        if (client->kind == clients::PolicyClientError::Kind::rejected) {
            answer["rejected"] = std::string(policy::toString(client->code));
        }
        return answer;
    }
    return Value{{"error", "focus_lock_active"}};
}

} // namespace

std::shared_ptr<session::SessionManager> PeerSessionCommands::manager(const Value& request) {
    // The lock is held while the manager is made, so two first requests arriving together get the
    // same one. "role" is read only then: a later request that names another role still gets the
    // existing manager.
    std::lock_guard guard(lock_);
    if (!manager_) {
        session::SessionManagerDependencies dependencies;
        dependencies.role = request.value("role", "") == "application" ? session::SessionManagerRole::application
                                                                        : session::SessionManagerRole::runtimeAgent;
        dependencies.policy = std::make_shared<clients::PolicyClient>(
            std::make_shared<clients::PolicyXPCTransport>(layout_, clients::PolicyXPCTransport::defaultOptions()),
            clients::PolicyClientEnvironment::ofThisProcess(layout_));
        dependencies.stateStore =
            std::make_shared<storage::QuenlithStateStore>(storage::QuenlithSafeStorage(layout_));
        dependencies.uid = ::getuid();
        // The callback holds its own copy of the layout, so it does not depend on how long this
        // object lives.
        dependencies.readProjection = [layout = layout_] {
            return policy::PolicySessionProjectionFiles(layout).read(::getuid());
        };
        dependencies.canonicalPageURL = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        manager_ = session::SessionManager::create(std::move(dependencies));
    }
    return manager_;
}

Value PeerSessionCommands::handle(const Value& request) {
    const std::string call = request.value("call", "");
    const auto sessions = manager(request);
    if (call == "start") {
        session::SessionStartRequest start;
        start.goal = request.value("goal", "");
        start.durationMinutes = request.value("duration_minutes", std::int64_t{1});
        start.blockedList = request.value("blocked", std::vector<std::string>{});
        start.appListMode = "blocklist";
        start.timingMode = "pause_while_powered_off";
        start.askBeforeBlocking = false;
        const auto started = sessions->startSession(start);
        return started ? Value::object() : failure(started.error());
    }
    if (call == "stop") {
        const auto stopped = sessions->stopSession();
        return stopped ? Value::object() : failure(stopped.error());
    }
    if (call == "status") {
        const auto status = sessions->getStatus();
        // Each field has a fallback, so the reply holds all three even when the manager's status
        // leaves some out.
        return Value{{"status",
                      {{"is_running", status.value("is_running", false)},
                       {"policy_phase", status.value("policy_phase", "")},
                       {"policy_session_id", status.value("policy_session_id", "")}}}};
    }
    if (call == "import") {
        return Value{{"imported", sessions->importPendingPolicyCompletion()}};
    }
    if (call == "completed") {
        // Session ids only: the records carry fractional times, which the peer protocol does not.
        Value ids = Value::array();
        for (const auto& record : sessions->completedSessionsSnapshot()) {
            ids.push_back(record.value("policy_session_id", ""));
        }
        return Value{{"completed", ids}};
    }
    return Value{{"error", "unknown_call"}};
}

} // namespace quenlith::testing::guardian
