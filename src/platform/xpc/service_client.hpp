#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/peer.hpp"

namespace quenlith::platform::xpc {

// What a client demands of the service before it uses a connection.
struct ServerRequirement {
    std::optional<uid_t> uid;     // the serving process must run as this user (the daemon: 0)
    bool rootOwnedFolder = false; // the socket's folder must be owned by root and writable by nobody else
    std::string codeRequirement;  // empty: no code check; else `verifier` must accept the server
    PeerVerifier verifier;        // required with a code requirement
    // A server of this user that is not dumpable, which only Guardian may look into, passes the code
    // check when this accepts it (vouchedCheck in code_signing_peer.hpp); empty: it is refused.
    PeerCodeCheck sealedCheck;
};

struct ConnectOptions {
    std::chrono::milliseconds deadline{5000}; // for connecting and the service's greeting
    std::optional<ServerRequirement> server;
};

struct ConnectError {
    int code = error_code::invalid; // error_code::invalid, timedOut or codeSigningRequirementFailure
    std::string message;
    friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

// Connects to the service socket at `path`, waits for the service's greeting (greeting.hpp), checks
// the server requirement and pins the connection to the verified server. The connection comes back
// suspended, client side: set its interfaces and handlers, then resume it. A missing socket, or one
// nobody listens on, fails at once (invalid); a full backlog is retried until the deadline. A server
// that fails the requirement is refused (codeSigningRequirementFailure); one that ended before its
// check was done is invalid, as one that closed the connection.
std::expected<std::shared_ptr<Connection>, ConnectError> connectToService(const std::filesystem::path& path,
                                                                         const ConnectOptions& options);
// By service name: Layout::serviceSocket, and Layout::userServiceSocket for a per-user service.
std::expected<std::shared_ptr<Connection>, ConnectError> connectToService(const layout::Layout& layout,
                                                                         std::string_view serviceName,
                                                                         const ConnectOptions& options);
std::expected<std::shared_ptr<Connection>, ConnectError> connectToUserService(const layout::Layout& layout,
                                                                             uid_t uid,
                                                                             std::string_view serviceName,
                                                                             const ConnectOptions& options);

} // namespace quenlith::platform::xpc
