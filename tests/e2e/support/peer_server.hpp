#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon_connection.hpp"
#include "peer_client_commands.hpp"
#include "peer_engine_commands.hpp"
#include "peer_session_commands.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/listener.hpp"

namespace quenlith::testing::guardian {

// The serving side of a test peer: keeps the daemon connections it was asked to open and carries out
// the requests of PeerProtocol on them. Requests (each a JSON object with "op"):
//   {"op":"connect", "deadline_ms", "verify", "maintenance_answer": true|false|null}
//       -> {"connection": n} | {"error": text, "code": n}
//   {"op":"call", "connection", "selector", "argument", "timeout_ms"}
//       -> {"value": v} | {"error": kind, "code": n}
//   {"op":"close"|"valid"|"callbacks", "connection"} -> {} | {"valid": b} | {"transactions": [...]}
//   {"op":"pid"} -> {"pid": n}
//   {"op":"dumpable", "value": b} -> {} (prctl PR_SET_DUMPABLE)
//   {"op":"threads", "at_least"} -> {"threads": n} (idle threads started first, up to `at_least`)
//   {"op":"timed_calls", "connection", "pause_ms", "calls": [{"selector", "argument"}...]}
//       -> {"elapsed_ns": n} (after the pause, the calls timed here) | the failed call's outcome
//   {"op":"client", "call", ...} -> the product's daemon client in this peer (peer_client_commands.hpp)
//   {"op":"session", "call", ...} -> the product's session manager in this peer (peer_session_commands.hpp)
//   {"op":"engine", "path", "body"} -> the application's engine client in this peer (peer_engine_commands.hpp)
// Further operations come from `extension` (the agent's "begin"), which answers none for ops it does
// not know.
class PeerServer : public std::enable_shared_from_this<PeerServer> {
public:
    using Extension = std::function<std::optional<platform::json::Value>(PeerServer&, const platform::json::Value&)>;

    explicit PeerServer(platform::layout::Layout layout, Extension extension = nullptr)
        : layout_(std::move(layout)), extension_(std::move(extension)), client_(layout_), session_(layout_), engine_(layout_) {}

    // Serves on `listener`, admitting only root and this process's own user.
    void serve(const std::shared_ptr<platform::xpc::Listener>& listener);

    platform::json::Value handle(const platform::json::Value& request);

    // Opens a daemon connection and keeps it under a new number.
    std::expected<int, platform::xpc::ConnectError> open(const DaemonConnectOptions& options);
    std::shared_ptr<DaemonConnection> connection(int id);
    // The call's outcome in the protocol's reply form.
    static platform::json::Value outcome(const platform::xpc::CallResult& result);
    const platform::layout::Layout& layout() const { return layout_; }

private:
    platform::layout::Layout layout_;
    Extension extension_;
    PeerClientCommands client_;
    PeerSessionCommands session_;
    PeerEngineCommands engine_;
    std::mutex lock_;
    std::map<int, std::shared_ptr<DaemonConnection>> connections_;
    int next_ = 1;
};

} // namespace quenlith::testing::guardian
