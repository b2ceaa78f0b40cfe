#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/layout/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/service_client.hpp"

namespace quenlith::clients {

// What the application, the runtime agent and the lifecycle client demand of the daemon before they
// use a connection: the service runs as root, its socket lives in a root-owned folder, and its code
// meets the daemon's code requirement (checked on its running image, or on the installed program when
// this process may not read a root process's image).
platform::xpc::ServerRequirement daemonServerRequirement(const platform::layout::Layout& layout);

// Why no connection to the daemon was made: the transport's code and, where known, what the connection
// met ("cannot connect to ...: Connection refused", "the service closed the connection"), so that a
// message can tell nobody listening from a connection closed. Made from a bare code as well.
struct DaemonConnectFailure {
    DaemonConnectFailure(int code, std::string cause = {}) : code(code), cause(std::move(cause)) {}
    int code = platform::xpc::error_code::invalid;
    std::string cause;
    // The cause, or the code when none is known.
    std::string text() const { return cause.empty() ? "transport error " + std::to_string(code) : cause; }
};

// A new connection to the daemon's service "com.quenlith.policyd", verified as above and pinned to the
// verified process; suspended, client side. `deadline` bounds connecting and the service's greeting.
std::expected<std::shared_ptr<platform::xpc::Connection>, platform::xpc::ConnectError> connectToDaemon(
    const platform::layout::Layout& layout, std::chrono::milliseconds deadline = std::chrono::seconds(5));

} // namespace quenlith::clients
