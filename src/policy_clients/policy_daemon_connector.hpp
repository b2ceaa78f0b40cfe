#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "platform/layout/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/service_client.hpp"

namespace quenlith::clients {

// What the application, the runtime agent and the lifecycle client demand of the daemon before they
// use a connection: the service runs as root, its socket lives in a root-owned folder, and its code
// meets the daemon's code requirement (checked on its running image, or on the installed program when
// this process may not read a root process's image).
platform::xpc::ServerRequirement daemonServerRequirement(const platform::layout::Layout& layout);

// A new connection to the daemon's service "com.quenlith.policyd", verified as above and pinned to the
// verified process; suspended, client side. `deadline` bounds connecting and the service's greeting.
std::expected<std::shared_ptr<platform::xpc::Connection>, platform::xpc::ConnectError> connectToDaemon(
    const platform::layout::Layout& layout, std::chrono::milliseconds deadline = std::chrono::seconds(5));

} // namespace quenlith::clients
