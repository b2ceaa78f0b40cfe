/*
 * Plays a policy service for tests by answering calls that arrive over a socket from scripts or
 * built-in defaults. An accepted connection gets a Served object, which passes each call through
 * the gate to serve(); that asks answer() what to do, then replies, delays, holds, refuses or
 * drops. Calls and test code may run on different threads, so scripts, recorded arguments,
 * connections and counters are guarded by one mutex, which is released while a script runs.
 * Destruction must close the gate before anything else is taken down.
 */
#include "support/scripted_daemon/scripted_daemon.hpp"

#include "platform/xpc/service_client.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::testing {
namespace xpc = platform::xpc;
namespace S = policy::PolicyXPCSelectors;

// Invalidating a connection does not wait for a call its worker is delivering, so a call (a client's
// parting cancel, say) can arrive while the daemon is being destroyed. Calls and accepts enter through
// this gate; the destructor closes it and waits for those inside before the daemon's members go.
struct ScriptedDaemon::Gate {
    std::mutex mutex;
    std::condition_variable left;
    ScriptedDaemon* daemon = nullptr;
    // Callers between enter() and leave(). An enter() that returned null was not counted, so it
    // must not be paired with a leave().
    int inside = 0;

    // The daemon, counted in, or none once closed.
    ScriptedDaemon* enter() {
        std::lock_guard guard(mutex);
        if (daemon != nullptr) {
            ++inside;
        }
        return daemon;
    }
    void leave() {
        {
            std::lock_guard guard(mutex);
            --inside;
        }
        // This can run after close() has seen zero and the daemon is going away. The gate outlives
        // that because the accept hook and the Served objects share its ownership.
        left.notify_all();
    }
    void close() {
        std::unique_lock guard(mutex);
        // Cleared before the wait, so the count can only fall from here on. The wait releases the
        // mutex, which lets leave() get in.
        daemon = nullptr;
        left.wait(guard, [this] { return inside == 0; });
    }
};

struct ScriptedDaemon::Served final : xpc::ExportedObject {
    std::shared_ptr<Gate> gate;
    // Weak, because the connection is handed this object and a strong pointer back could keep both
    // alive.
    std::weak_ptr<xpc::Connection> connection;

    void handleCall(const xpc::MethodDescription& method, xpc::ArchiveValue argument, xpc::ReplyBlock reply) override {
        ScriptedDaemon* daemon = gate->enter();
        if (daemon == nullptr) {
            return; // the daemon is gone: the call goes unanswered, as with a daemon that exited
        }
        daemon->serve(method.selector, argument, std::move(reply), connection.lock());
        gate->leave();
    }
};

void ScriptedDaemon::serve(const std::string& selector, const xpc::ArchiveValue& argument, xpc::ReplyBlock reply,
                           const std::shared_ptr<xpc::Connection>& connection) {
    // Asked before mutex_ is taken below, since answer() locks the same non-recursive mutex.
    auto answer = this->answer(selector, argument);
    // Tested first, so an answer that sets several fields is refused before a drop or a value is
    // considered.
    if (answer.ending) {
        reply.fail(xpc::error_code::interrupted, "the service is ending; ask it again");
        return;
    }
    if (answer.dropConnection) {
        if (connection) {
            connection->invalidate();
        }
        return;
    }
    std::lock_guard guard(mutex_);
    if (!answer.value) {
        // Kept unanswered for as long as the daemon lives.
        held_.push_back(std::move(reply));
        return;
    }
    if (answer.delay.count() > 0) {
        // The reply and value are copied or moved into the thread because this call returns at
        // once. The destructor joins the thread, which keeps `this` valid inside it.
        delayed_.emplace_back([this, reply, value = std::move(*answer.value), delay = answer.delay] {
            std::this_thread::sleep_for(delay);
            reply(value);
            std::lock_guard sent(mutex_);
            // Counted only after the reply call has returned, so a test that sees the count rise
            // knows that reply was already handed over.
            ++delayedSent_;
        });
        return;
    }
    reply(std::move(*answer.value));
}

ScriptedDaemon::ScriptedDaemon(std::filesystem::path socket)
    : socket_(std::move(socket)), capabilities_(allCapabilities()), gate_(std::make_shared<Gate>()) {
    gate_->daemon = this;
    auto listener = xpc::Listener::atPath(socket_, 0755);
    if (!listener) {
        throw std::runtime_error("the scripted daemon cannot listen: " + listener.error().message);
    }
    listener_ = std::move(*listener);
    // Captures the gate and not `this`, so an accept that comes during destruction finds a null
    // daemon and is turned away.
    listener_->setAcceptHook([gate = gate_](const std::shared_ptr<xpc::Connection>& connection) {
        ScriptedDaemon* daemon = gate->enter();
        if (daemon == nullptr) {
            return false;
        }
        auto served = std::make_shared<Served>();
        served->gate = gate;
        served->connection = connection;
        connection->setExportedInterface(policy::PolicyXPCInterfaces::operational());
        connection->setRemoteInterface(policy::PolicyXPCInterfaces::controller());
        connection->setExportedObject(served);
        {
            std::lock_guard guard(daemon->mutex_);
            // Recorded before the hook accepts the connection, so dropConnections() and the
            // destructor can reach it. Entries are not removed when a connection closes.
            daemon->connections_.push_back(connection);
        }
        gate->leave();
        return true;
    });
    // Resumed last, when the hook and the daemon's members are all in place.
    listener_->resume();
}

ScriptedDaemon::~ScriptedDaemon() {
    // Once this returns, no accept or call can add a connection or a delayed thread, so the lists
    // taken below are complete.
    gate_->close();
    listener_->invalidate();
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    {
        std::lock_guard guard(mutex_);
        connections = connections_;
    }
    for (const auto& connection : connections) {
        connection->invalidate();
    }
    std::vector<std::thread> delayed;
    {
        std::lock_guard guard(mutex_);
        // Swapped out and joined without the lock, because each thread takes mutex_ after sending
        // and a join under it would deadlock. Sleeps are not cut short: an answer delayed by 2 s
        // just before destruction holds the destructor for about 2 s.
        delayed.swap(delayed_);
        held_.clear();
    }
    for (auto& thread : delayed) {
        thread.join();
    }
}

std::vector<std::string> ScriptedDaemon::allCapabilities() {
    return {"health_snapshot_v2",     "begin_v2",        "block_disabling_apps_v1", "timer_modes_v1",
            "background_runtime_v1", "browser_health_v2", "runtime_preparation_v1", "data_removal_v1",
            "product_maintenance_v2"};
}

void ScriptedDaemon::setCapabilities(std::vector<std::string> capabilities) {
    std::lock_guard guard(mutex_);
    capabilities_ = std::move(capabilities);
}

policy::PolicyServiceHelloV1 ScriptedDaemon::hello() const {
    std::lock_guard guard(mutex_);
    return policy::PolicyServiceHelloV1(0, "1.1", 47, {1}, {1}, capabilities_, "idle", std::nullopt, 0, 1, "ready",
                                        policy::PolicyResultCode::ok);
}

void ScriptedDaemon::on(std::string_view selector, Script script) {
    std::lock_guard guard(mutex_);
    // Replaces an earlier script for the selector. A call already being answered keeps the copy it
    // took.
    scripts_[std::string(selector)] = std::move(script);
}

void ScriptedDaemon::sequence(std::string_view selector, std::vector<Answer> answers) {
    auto shared = std::make_shared<std::vector<Answer>>(std::move(answers));
    auto next = std::make_shared<std::size_t>(0);
    // answer() copies the script for every call, so the list and position sit behind shared
    // pointers; a position stored in the lambda itself would start again at 0 each time. With
    // answers A and B, calls see indexes min(0,1), min(1,1), min(2,1), which gives A, B, B. The
    // list must hold at least one answer.
    on(selector, [shared, next](const xpc::ArchiveValue&) {
        const std::size_t index = std::min(*next, shared->size() - 1);
        ++*next;
        return (*shared)[index];
    });
}

policy::PolicyStatusResponseV1 ScriptedDaemon::idleStatus(bool detailsAuthorized) {
    return policy::PolicyStatusResponseV1(policy::PolicyResultCode::ok, policy::PolicyPhase::idle, std::nullopt,
                                          std::nullopt, 0, 1, 47, policy::PolicyServiceHealth::ready, 0, 0,
                                          detailsAuthorized, std::nullopt, std::nullopt, 0, std::nullopt);
}

policy::PolicyOperationResultV1 ScriptedDaemon::result(std::string_view code, std::int64_t sessionRevision,
                                                       std::optional<std::string> transactionID) {
    // Built through the archive so any text (an unknown code too) can be the result.
    auto value = xpc::archive(policy::PolicyOperationResultV1(policy::PolicyResultCode::ok, std::nullopt, sessionRevision, 1,
                                                              std::move(transactionID), 0));
    value["keys"]["result"] = std::string(code);
    return *xpc::unarchive<policy::PolicyOperationResultV1>(value);
}

policy::PolicyOperationResultV1 ScriptedDaemon::result(policy::PolicyResultCode code, std::int64_t sessionRevision,
                                                       std::optional<std::string> transactionID) {
    return policy::PolicyOperationResultV1(code, std::nullopt, sessionRevision, 1, std::move(transactionID), 0);
}

ScriptedDaemon::Answer ScriptedDaemon::answer(const std::string& selector, const xpc::ArchiveValue& argument) {
    Script script;
    {
        std::lock_guard guard(mutex_);
        // Recorded before the script runs, so a script that asks calls() for its own selector
        // finds the current call included. Hellos are likewise counted whether scripted or not.
        arguments_[selector].push_back(argument);
        if (selector == S::negotiate) {
            ++hellos_;
        }
        if (const auto it = scripts_.find(selector); it != scripts_.end()) {
            script = it->second;
        }
    }
    if (script) {
        // Run on a copy with mutex_ released, so a script may use hello(), on() or the counters,
        // which lock it themselves.
        return script(argument);
    }
    if (selector == S::negotiate) {
        return reply(hello());
    }
    if (selector == S::status) {
        return reply(idleStatus());
    }
    if (selector == S::healthSnapshot) {
        return reply(policy::PolicyHealthSnapshotV2(idleStatus(), std::nullopt, 100, true, 0, true, true, 0, std::nullopt,
                                                    {}, {}, std::nullopt));
    }
    if (selector == S::fetchCompletionReceipt) {
        // A default-constructed value stands for the answer here, not an operation result like the
        // one below.
        return reply(xpc::ArchiveValue());
    }
    return reply(result(policy::PolicyResultCode::ok));
}

int ScriptedDaemon::connections() const {
    std::lock_guard guard(mutex_);
    // Counts connections accepted so far, including those closed since.
    return static_cast<int>(connections_.size());
}

int ScriptedDaemon::hellos() const {
    std::lock_guard guard(mutex_);
    return hellos_;
}

int ScriptedDaemon::delayedRepliesSent() const {
    std::lock_guard guard(mutex_);
    return delayedSent_;
}

int ScriptedDaemon::calls(std::string_view selector) const {
    std::lock_guard guard(mutex_);
    // The transparent comparator lets a string_view be looked up directly, and find() adds no
    // entry for a selector that was not called.
    const auto it = arguments_.find(selector);
    return it == arguments_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<xpc::ArchiveValue> ScriptedDaemon::arguments(std::string_view selector) const {
    std::lock_guard guard(mutex_);
    const auto it = arguments_.find(selector);
    return it == arguments_.end() ? std::vector<xpc::ArchiveValue>{} : it->second;
}

void ScriptedDaemon::dropConnections() {
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    {
        std::lock_guard guard(mutex_);
        // Copied so that mutex_ is free while connections are invalidated.
        connections = connections_;
    }
    for (const auto& connection : connections) {
        connection->invalidate();
    }
}

xpc::CallResult ScriptedDaemon::callController(const std::string& transactionID, std::chrono::milliseconds timeout) {
    std::shared_ptr<xpc::Connection> newest;
    {
        std::lock_guard guard(mutex_);
        if (!connections_.empty()) {
            newest = connections_.back();
        }
    }
    if (!newest) {
        // Reported in the same form as a failed call, so the test has one result type to examine.
        return std::unexpected(xpc::CallError{xpc::CallError::Kind::invalidated, xpc::error_code::invalid, "no connection"});
    }
    // Called without mutex_, because the client may call this daemon while it handles the request
    // and serve() needs that lock.
    return newest->callSync(S::prepareForProductMaintenance, xpc::ArchiveValue(transactionID), timeout);
}

std::expected<std::shared_ptr<xpc::Connection>, int> ScriptedDaemon::connect() const {
    xpc::ConnectOptions options;
    options.deadline = std::chrono::seconds(5);
    auto connection = xpc::connectToService(socket_, options);
    if (!connection) {
        return std::unexpected(connection.error().code);
    }
    return std::move(*connection);
}

} // namespace quenlith::testing
