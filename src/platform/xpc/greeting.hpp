#pragma once

#include <chrono>
#include <expected>

#include "platform/xpc/peer.hpp"

namespace quenlith::platform::xpc {

// A service speaks first: right after it accepts a connection it sends 8 bytes, "QXPC" and the
// protocol version 1 as 4 little-endian bytes, with its credentials attached (SCM_CREDENTIALS). The
// kernel vouches for those credentials, so the client learns which process serves it even when the
// listening socket was created by a service manager (whose credentials SO_PEERCRED would report).
// Frames follow. A refused client is closed before the greeting and sees the connection end.
inline constexpr std::size_t kGreetingBytes = 8;

// Sends the greeting with this process's pid, effective uid and effective gid.
bool sendGreeting(int socket);

// Waits until `deadline` for the greeting on a socket that had SO_PASSCRED (and, where the kernel has
// it, SO_PASSPIDFD) set before it connected, and answers the serving process: the exact sender when a
// pidfd came with the greeting, else the process holding the greeting's pid. Fails with the errno: ETIMEDOUT, ECONNRESET (closed first), EPROTO
// (not a greeting, or no credentials), ESRCH (the server has already gone).
std::expected<Peer, int> receiveGreeting(int socket, std::chrono::steady_clock::time_point deadline);

} // namespace quenlith::platform::xpc
