#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/display/display_server.hpp"
#include "platform/display/x_authority.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::display {

// A connection to the socket of an X server that root can trust to tell the truth about its clients.
struct XServerSocket {
    fs::UniqueFd connection;
    pid_t serverPid = 0; // the server's process, in this process's pid namespace
};

// Connects to the X server socket file `socket` when the server is root's: the socket file is owned
// by root (in /tmp/.X11-unix, a sticky folder, nobody else can then replace it), the process at the
// other end runs as root and in this process's pid namespace (the pids it gives of its clients are
// then this process's too). A server a user runs could answer anything and is unreachable here.
std::expected<XServerSocket, DisplayError> connectToRootXServer(const std::filesystem::path& socket);

// The X server at the other end of `socket`, reached with `credential` (none: without one). It must
// serve the X-Resource extension's client ids (version 1.2), which Xorg, Xwayland and Xvfb do.
std::expected<std::unique_ptr<DisplayServer>, DisplayError> openXDisplay(XServerSocket socket,
                                                                         const std::optional<XCredential>& credential);

} // namespace quenlith::platform::display
