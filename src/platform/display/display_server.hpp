#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace quenlith::platform::display {

// One client connection of a display server, as the server knows it: the base of the resources it
// creates (which names it to the server) and the process that opened it, as the server read it from
// the connection's credentials (none when the server cannot tell, such as a client over TCP).
struct DisplayClient {
    std::uint32_t resourceBase = 0;
    std::optional<pid_t> pid;
    friend bool operator==(const DisplayClient&, const DisplayClient&) = default;
};

enum class DisplayError {
    unreachable,     // no connection, or the server refused it (authentication)
    noClientList,    // the server does not say which process opened each client
    protocol,        // the connection failed while it was asked
};

// A display server asked about its clients.
class DisplayServer {
public:
    virtual ~DisplayServer() = default;

    // Every client connection the server has, but its own (resource base 0).
    virtual std::expected<std::vector<DisplayClient>, DisplayError> clients() = 0;

    // Closes the client `client` names (its windows and other resources go with it) while the server
    // still gives that client the same process (or still none): a client that left and whose base a new
    // one took is not touched. True when it was closed; false when it was no longer that client, or
    // when it has made nothing yet (no window either): the server closes a client only by naming one of
    // its resources.
    virtual std::expected<bool, DisplayError> disconnect(const DisplayClient& client) = 0;
};

} // namespace quenlith::platform::display
