/*
 * Answers a test's requests inside a peer process. The listener's hook gives each admitted
 * connection a RequestAnswer, which decodes the text, passes the value to PeerServer::handle and
 * encodes what comes back. handle picks a branch by "op": some act on this process, three pass the
 * whole request to a command object, and the connection operations look up a DaemonConnection by
 * the number an earlier "connect" returned. Requests share the map of connections and its counter,
 * which lock_ guards.
 */
#include "peer_server.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "peer_protocol.hpp"

namespace quenlith::testing::guardian {

namespace {

using platform::json::Value;

// These names go out as the reply's "error". The switch has no default, so a compiler can warn
// about a kind left unnamed; such a value reads "unknown".
const char* kindName(platform::xpc::CallError::Kind kind) {
    using K = platform::xpc::CallError::Kind;
    switch (kind) {
    case K::remote:
        return "remote";
    case K::invalidArgument:
        return "invalid_argument";
    case K::invalidReply:
        return "invalid_reply";
    case K::interrupted:
        return "interrupted";
    case K::invalidated:
        return "invalidated";
    case K::timedOut:
        return "timed_out";
    }
    return "unknown";
}

// Serves one request at a time per test connection.
class RequestAnswer final : public platform::xpc::ExportedObject {
public:
    explicit RequestAnswer(std::weak_ptr<PeerServer> server) : server_(std::move(server)) {}
    void handleCall(const platform::xpc::MethodDescription&, platform::xpc::ArchiveValue argument,
                    platform::xpc::ReplyBlock reply) override {
        // The weak reference is locked for the length of the call, so the server cannot go away
        // while handle runs. If it is already gone, or the argument is not text that decodes, the
        // caller still gets a reply.
        const auto server = server_.lock();
        const auto request = argument.is_string() ? PeerProtocol::decode(argument.get<std::string>()) : std::nullopt;
        if (!server || !request) {
            reply(PeerProtocol::encode(Value{{"error", "bad_request"}}));
            return;
        }
        reply(PeerProtocol::encode(server->handle(*request)));
    }

private:
    std::weak_ptr<PeerServer> server_;
};

} // namespace

// The server must already be owned by a shared_ptr: otherwise weak_from_this gives an empty
// reference and each request is answered "bad_request". The hook is set before resume, so that the
// user check is in place when the listener starts.
void PeerServer::serve(const std::shared_ptr<platform::xpc::Listener>& listener) {
    std::weak_ptr<PeerServer> weak = weak_from_this();
    listener->setAcceptHook([weak](const std::shared_ptr<platform::xpc::Connection>& connection) {
        const uid_t uid = connection->peer().uid;
        if (uid != 0 && uid != ::geteuid()) {
            return false;
        }
        connection->setExportedInterface(PeerProtocol::interface());
        connection->setExportedObject(std::make_shared<RequestAnswer>(weak));
        return true;
    });
    listener->resume();
}

std::expected<int, platform::xpc::ConnectError> PeerServer::open(const DaemonConnectOptions& options) {
    auto connection = DaemonConnection::open(layout_, options);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    // The connection is opened before the lock is taken, so a slow open does not hold up requests
    // on other connections. Numbers start at 1 and are not reused after a close, so a request
    // without "connection" (read as 0) finds nothing.
    std::lock_guard guard(lock_);
    const int id = next_++;
    connections_.emplace(id, std::move(*connection));
    return id;
}

std::shared_ptr<DaemonConnection> PeerServer::connection(int id) {
    std::lock_guard guard(lock_);
    const auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second;
}

Value PeerServer::outcome(const platform::xpc::CallResult& result) {
    if (result) {
        return Value{{"value", *result}};
    }
    return Value{{"error", kindName(result.error().kind)}, {"code", result.error().code},
                 {"message", result.error().message}};
}

Value PeerServer::handle(const Value& request) {
    const std::string op = request.value("op", "");
    if (op == "pid") {
        return Value{{"pid", static_cast<std::int64_t>(::getpid())}};
    }
    if (op == "dumpable") {
        // As a product program makes itself (false), and as code injected into one could undo it (true).
        const bool dumpable = request.value("value", false);
        if (::prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0, 0, 0, 0) != 0) {
            return Value{{"error", "prctl"}};
        }
        return Value::object();
    }
    if (op == "client") {
        return client_.handle(request);
    }
    if (op == "session") {
        return session_.handle(request);
    }
    if (op == "engine") {
        return engine_.handle(request);
    }
    if (op == "connect") {
        DaemonConnectOptions options;
        options.deadline = std::chrono::milliseconds(request.value("deadline_ms", 5000));
        options.verifyServer = request.value("verify", true);
        const auto answer = request.find("maintenance_answer");
        if (answer != request.end()) {
            // A boolean is the answer to give; null or another type clears it to nullopt. Without
            // the key the option keeps its own default.
            options.maintenanceAnswer = answer->is_boolean() ? std::optional<bool>(answer->get<bool>()) : std::nullopt;
        }
        const auto opened = open(options);
        if (!opened) {
            return Value{{"error", opened.error().message}, {"code", opened.error().code}};
        }
        return Value{{"connection", *opened}};
    }
    if (op == "threads") {
        const auto count = [] {
            // The count follows the eight characters of "Threads:", and stol skips the white space
            // between. 0 means that no such line was found, and then the loop below starts
            // nothing.
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("Threads:")) {
                    return std::stol(line.substr(8));
                }
            }
            return 0L;
        };
        // Idle threads that stay for the process's life, so that it has as many as a product program.
        for (long n = count(), wanted = request.value("at_least", 0L); n > 0 && n < wanted; ++n) {
            // With 3 threads now and "at_least" 8, n runs from 3 to 7 and five are started. They
            // are detached because they never end and so could not be joined.
            std::thread([] {
                for (;;) {
                    ::pause();
                }
            }).detach();
        }
        return Value{{"threads", count()}};
    }
    if (op == "timed_calls") {
        // Idle first, as a real client is between its calls; then the calls one after the other, timed
        // here. Each call's selector and argument are taken out of the request before the timing, as a
        // client has its message in hand when it calls: the timing holds the call alone (its encoding,
        // the transport, the daemon and the reply's decoding), not copies of this request.
        const auto target = connection(request.value("connection", 0));
        if (!target) {
            return Value{{"error", "no_such_connection"}};
        }
        std::vector<std::pair<std::string, Value>> calls;
        for (const auto& call : request.value("calls", Value::array())) {
            calls.emplace_back(call.value("selector", ""), call.value("argument", Value()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(request.value("pause_ms", 0)));
        const auto start = std::chrono::steady_clock::now();
        // Each argument is used once, so it is moved into its call. The first failure ends the
        // run, and its outcome is returned in place of a time.
        for (auto& [selector, argument] : calls) {
            const auto result = target->call(selector, std::move(argument), std::chrono::milliseconds(5000));
            if (!result) {
                return outcome(result);
            }
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        return Value{{"elapsed_ns", static_cast<std::int64_t>(elapsed.count())}};
    }
    if (op == "call" || op == "close" || op == "valid" || op == "callbacks") {
        const auto target = connection(request.value("connection", 0));
        if (!target) {
            return Value{{"error", "no_such_connection"}};
        }
        if (op == "call") {
            return outcome(target->call(request.value("selector", ""), request.value("argument", Value()),
                                        std::chrono::milliseconds(request.value("timeout_ms", 5000))));
        }
        if (op == "close") {
            target->close();
            // Only the map needs the lock, so the connection is closed before it is taken. target
            // holds its own reference, which keeps the object alive past the erase.
            std::lock_guard guard(lock_);
            connections_.erase(request.value("connection", 0));
            return Value::object();
        }
        if (op == "valid") {
            return Value{{"valid", target->isValid()}};
        }
        return Value{{"transactions", target->maintenanceRequests()}};
    }
    // The extension is asked last, so it cannot replace an operation handled above; nullopt from
    // it leads to "unknown_op".
    if (extension_) {
        if (auto answer = extension_(*this, request)) {
            return std::move(*answer);
        }
    }
    return Value{{"error", "unknown_op"}};
}

} // namespace quenlith::testing::guardian
