#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_api/api_router.hpp"
#include "engine/engine_control_socket.hpp"
#include "platform/clock/clock.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"
#include "neighbours/api_response.hpp"
#include "neighbours/browser_coordinator_interface.hpp"
#include "neighbours/engine_runtime_interface.hpp"
#include "neighbours/llama_engine_interface.hpp"
#include "agent/runtime_neighbours_interface.hpp"
#include "storage/quenlith_state_store.hpp"

namespace quenlith::agent {

// Why the agent could not start: its control socket, or its preparation service.
using EngineRuntimeStartError = std::variant<engine::EngineSocketError, platform::xpc::ListenerError>;

// The one log line of a failed start: "event=startup_failed code=<code> errno=<errno>".
struct EngineRuntimeStartFailure {
    std::string code;
    int error = 0;
    static EngineRuntimeStartFailure of(const EngineRuntimeStartError& error);
    friend bool operator==(const EngineRuntimeStartFailure&, const EngineRuntimeStartFailure&) = default;
};

struct EngineRuntimeOptions {
    std::shared_ptr<RuntimeNeighbours> neighbours;          // required
    std::shared_ptr<neighbours::BrowserCoordinatorInterface> browsers;  // required
    std::shared_ptr<neighbours::LlamaEngineInterface> engine;           // required
    std::shared_ptr<storage::QuenlithStateStore> stateStore; // required: the shared browser theme
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher; // none: the process's
    std::shared_ptr<platform::clock::Clock> clock;              // uptime; none: the system clocks
    platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
    uid_t uid = 0; // the agent's user: only this user's application may prepare it

    // The control socket; an empty path is the product's, a missing check the application's.
    engine::EngineControlSocket::Options control;
    // Makes the preparation service's listener (suspended); none: the agent serves no preparation
    // service (tests call prepare() directly).
    std::function<std::expected<std::shared_ptr<platform::xpc::Listener>, platform::xpc::ListenerError>()> makeListener;
    // The check that pins an accepted connection to the application's code; none: the code-signing
    // verifier with the application's requirement.
    platform::xpc::PeerCodeCheck applicationCodeCheck;
    // Guardian, which checks the application (not dumpable, so this process may not read it) on the
    // agent's behalf, on the preparation service and on the control socket (unless `control` has a
    // check or voucher of its own); none: such an application is refused.
    platform::xpc::PeerVoucher voucher;

    // Ends the process at once with a status, without exit handlers; none: ProgramEnd::exitAtOnce. A
    // test's version returns, and the agent then does nothing more.
    std::function<void(int status)> endProcess;

    std::chrono::milliseconds supervisionPeriod{2000};
    double recoveryWindowSeconds = 15;
};

// The runtime agent: it hosts the control socket, the preparation service, the browser coordinator
// and the model while a session is prepared or runs, and ends its own process when it is no longer
// needed: status 0 after an orderly shutdown, 1 after a failure (a model that fails or is not ready in
// time during a session, a session start left unresolved, a hung model run).
//
// Threads: the start-up task and its supervision loop run on one serial queue, re-queued every period
// (never sleeping a thread); each control request and preparation runs as its own work item on the
// global queue, which grows past requests that wait; SIGTERM, the exit watchdogs and the exits asked
// for by a request or a signal run on the dispatcher's watchdog queue, which no request work can
// occupy. One lock guards every flag and the deadline; it is never held across a call to a neighbour
// that waits, only around the session manager's quick reads (its own lock may be taken inside this
// one, never the reverse).
class EngineRuntime final : public neighbours::EngineRuntimeInterface, public std::enable_shared_from_this<EngineRuntime> {
public:
    using Reply = std::function<void(std::string envelope)>;

    static std::shared_ptr<EngineRuntime> create(EngineRuntimeOptions options);
    ~EngineRuntime() override;
    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;

    // Watches SIGTERM, starts the control socket, makes the (suspended) preparation service and
    // queues the start-up task. Returns once the task is queued.
    std::expected<void, EngineRuntimeStartError> run();

    // The single orderly exit (see the .cpp); later and concurrent callers return at once.
    void shutdown(bool reconciledTermination) override EXCLUDES(lock_);
    // Ends the process at once with status 1 (the model watchdog's exit).
    void inferenceFailed();
    // For the end of a failed agent's program: SIGTERM is no longer watched, and the preparation
    // service and the control socket take nothing more.
    void stopServing();

    // One control request frame in, its reply envelope out; blocks for the routes that wait.
    std::string handle(std::string_view request) EXCLUDES(lock_);
    // The preparation service's one method: exactly one call of `reply` with the envelope, now or
    // later from the global queue.
    void prepare(std::string_view body, Reply reply) EXCLUDES(lock_);
    // {"status": response status, "payload": the body as an object, or {}}.
    static std::string encode(const neighbours::APIResponse& response);

    // Stores the browser theme ("light" or "dark") for the application: true when it is stored or
    // already in effect. While it waits for the application's window to let go of the state file, the
    // change is visible in the session status.
    bool setSharedTheme(const std::string& theme) EXCLUDES(lock_);

    // The preparation service's acceptance of a new connection: this user's process, running the
    // application's signed code, to which the connection is then pinned.
    bool acceptConnection(const std::shared_ptr<platform::xpc::Connection>& connection);

    // For diagnostics and tests: seconds of uptime now and the current deadline.
    double uptime() const;
    double preparationDeadline() const EXCLUDES(lock_);

    static constexpr int themeAttempts = 30;
    static constexpr std::chrono::milliseconds themeRetryDelay{100};
    static constexpr std::size_t maximumGoalBytes = 16384;
    static constexpr std::chrono::milliseconds shutdownWatchdog{2000};
    static constexpr std::chrono::milliseconds terminationWatchdog{1400};
    static constexpr std::chrono::milliseconds cancellationDelay{100};
    // Control requests that may wait (on the daemon, the model, a start) holding their connection at
    // once; one more is answered at once with 503. Half the socket's slots stay for checking new
    // connections and the reads answered from memory (statuses, decisions), so those always get through.
    static constexpr std::size_t waitingRequestBudget = engine::EngineControlSocket::maximumClients / 2;

private:
    explicit EngineRuntime(EngineRuntimeOptions options);

    struct Flags {
        double preparationDeadline = 0;
        bool preparing = false;
        bool starting = false;
        bool recoveryResolved = false;
        bool validatingPreparation = false;
        bool browserStarted = false;
        bool shutdownStarted = false;
        bool terminationRequested = false;
        bool hadCommitment = false;
        std::optional<std::pair<std::string, std::string>> pendingTheme; // (id, theme)
    };

    void endProcess(int status) EXCLUDES(lock_);
    bool ended() const EXCLUDES(lock_);
    void installTerminationHandler();
    void reconcileBeforeTermination() EXCLUDES(lock_);
    void startUp() EXCLUDES(lock_);
    void superviseOnce() EXCLUDES(lock_);
    void scheduleNextCheck();
    std::optional<neighbours::APIResponse> prepareAfterValidation(const platform::json::Value& request) EXCLUDES(lock_);
    void applyPreparation(const platform::json::Value& request);
    bool preparationPossible() REQUIRES(lock_);

    // The agent's "/api" table (agent_routes.cpp): the routes its control socket serves, each answered
    // with the body the request frame carried.
    using Answer = std::optional<neighbours::APIResponse>;
    using Route = app::ApiRoute<EngineRuntime, const platform::json::Value&>;
    static const Route agentRoutes[];
    static bool answeredAtOnce(std::string_view path);
    neighbours::APIResponse route(std::string_view path, const platform::json::Value& body);
    Answer sessionStatus(const platform::json::Value&) EXCLUDES(lock_);
    Answer modelsStatus(const platform::json::Value&);
    Answer browserStatus(const platform::json::Value&);
    Answer browserDebug(const platform::json::Value&);
    Answer decisions(const platform::json::Value&);
    Answer preload(const platform::json::Value& body) EXCLUDES(lock_);
    Answer start(const platform::json::Value& body) EXCLUDES(lock_);
    Answer cancelPreparation(const platform::json::Value&) EXCLUDES(lock_);
    Answer stop(const platform::json::Value&);
    Answer justify(const platform::json::Value& body);
    Answer blockApp(const platform::json::Value& body);
    Answer acknowledgeBlocked(const platform::json::Value&);

    EngineRuntimeOptions o_;
    std::shared_ptr<platform::dispatch::Queue> supervision_;
    std::shared_ptr<platform::dispatch::Queue> global_;
    std::shared_ptr<platform::dispatch::Queue> watchdog_;
    engine::EngineControlSocket control_;

    mutable platform::locks::CheckedMutex lock_;
    Flags f_ GUARDED_BY(lock_);
    bool ended_ GUARDED_BY(lock_) = false; // a test's endProcess returned: do nothing more
    std::size_t waitingRequests_ GUARDED_BY(lock_) = 0; // control requests of the routes that may wait, being handled
    std::shared_ptr<platform::dispatch::SignalSource> terminationSignal_;
    std::shared_ptr<platform::xpc::Listener> listener_;
};

} // namespace quenlith::agent
