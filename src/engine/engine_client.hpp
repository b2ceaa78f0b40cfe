#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_control_socket.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/service_client.hpp"
#include "neighbours/engine_client_interface.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_shared/domain/policy_session_projection.hpp"

namespace quenlith::engine {

// What the engine client works with. The program entry composes the real ones; tests point them at
// a scripted daemon, an agent of their own and a temporary root.
struct EngineClientEnvironment {
    platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
    std::shared_ptr<clients::PolicyClient> daemon; // required
    std::shared_ptr<platform::clock::Clock> clock; // none: the system clocks
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher; // background refreshes; none: the process's
    // The control socket; its defaults are the product's (the agent's socket, its signature, 15 s).
    EngineControlSocket::ClientOptions control;
    // The agent's preparation service, suspended; none: the per-user service "com.quenlith.runtime"
    // with the agent's signature and this user's uid.
    std::function<std::expected<std::shared_ptr<platform::xpc::Connection>, platform::xpc::ConnectError>()>
        connectPreparation;
    std::chrono::milliseconds preparationReplyDeadline{15000};
    // The daemon's projection for this user; none: the status file through the Layout.
    std::function<std::optional<policy::PolicySessionProjection>()> readProjection;
    // Edits the application's state file; none: the process's state store.
    std::function<bool(const std::function<void(platform::json::Value&)>&)> mutateState;
};

// The application's client of the runtime agent: forwards "/api" requests over the control socket,
// prepares the agent (the daemon's runtime preparation, then `prepare:withReply:`), keeps the agent's
// session status, refreshed in the background at most once a second and overlaid on each read with
// the daemon's projection, saves a theme change the agent holds for the application, and stops a
// normal session through the daemon alone. Thread-safe; one lock guards the fields and is never held
// while the daemon, the agent or the state file is asked (the projection is read under it). A
// background refresh may still be running after any call returns: the destructor waits for one that
// runs, and one that starts later does nothing.
class EngineClient final : public neighbours::EngineClientInterface {
public:
    explicit EngineClient(EngineClientEnvironment environment);
    ~EngineClient() override;
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    neighbours::APIResponse request(std::string_view path, std::string_view body) override;
    neighbours::APIResponse forward(std::string_view path, const platform::json::Value& carried) override;
    neighbours::APIResponse passiveResponse(std::string_view path, std::string_view body) override;
    neighbours::APIResponse prepare(std::string_view body) override;
    void refreshInBackground() override;
    platform::json::Value cachedStatus() override;

    std::string preparationGeneration() const;

    // The reply envelope {"status": integer, "payload": object} as the backend's answer; anything else
    // is 503 "Invalid engine response.".
    static neighbours::APIResponse response(std::string_view replyBody);
    // A failed answer: `status` with {"status": "error", "error": message}.
    static neighbours::APIResponse failure(std::string_view message, int status);
    // The answer to a stop whose outcome is unknown (see PolicyClientError::outcomeUnknown): 202
    // {"status": "pending", "error_code": "stop_outcome_unknown", "error": what to tell the person}.
    // The session status then shows the daemon's real state once it is known.
    static neighbours::APIResponse stopOutcomeUnknown();

private:
    std::string beginPreparation();
    bool finishPreparation(const std::string& generation, bool confirmedIdle);
    neighbours::APIResponse stopNormalSession();
    neighbours::APIResponse callAgent(std::string_view body);
    // One control request with the body in its carried form, without bookkeeping.
    neighbours::APIResponse exchange(std::string_view path, const platform::json::Value& carried);
    void refresh(std::string generation);
    double uptime() const;
    std::optional<std::uint64_t> continuousNow() const;

    EngineClientEnvironment environment_;

    // What the background refreshes share with the client, which may be gone before they run.
    struct Background {
        platform::locks::CheckedMutex mutex;
        std::condition_variable_any idle; // `running` fell to 0
        EngineClient* client GUARDED_BY(mutex) = nullptr;
        std::size_t running GUARDED_BY(mutex) = 0;
    };
    std::shared_ptr<Background> background_ = std::make_shared<Background>();

    mutable platform::locks::CheckedMutex lock_;
    platform::json::Value status_ GUARDED_BY(lock_) = platform::json::Value::object();
    bool refreshing_ GUARDED_BY(lock_) = false;
    double refreshedAt_ GUARDED_BY(lock_) = 0;
    std::optional<std::uint64_t> statusObservedAt_ GUARDED_BY(lock_);
    std::optional<policy::PolicySessionProjection> projection_ GUARDED_BY(lock_);
    std::string preparationGeneration_ GUARDED_BY(lock_);
    std::optional<std::string> preparationOwner_ GUARDED_BY(lock_);
    bool preparationCancelled_ GUARDED_BY(lock_) = false;
    bool admissionAttempted_ GUARDED_BY(lock_) = false;
    std::optional<std::string> lastSavedThemeRequestID_ GUARDED_BY(lock_);
};

} // namespace quenlith::engine
