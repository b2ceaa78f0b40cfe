#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "browser/browser_connection_peer_interface.hpp"
#include "browser/browser_peer_identity.hpp"

namespace quenlith::browser {

// Makes the checks of an accepted connection; `socket` stays owned by the caller and outlives them.
using BrowserPeerCheck = std::function<std::unique_ptr<BrowserConnectionPeer>(int socket)>;

// A check that asks `verify` about the socket before the first read and before each request, and
// reads the socket as it is (no check of who wrote the bytes). For tests, and for callers that verify
// the sender of each frame themselves.
BrowserPeerCheck plainPeerCheck(std::function<std::optional<BrowserPeerIdentity>(int socket)> verify);

} // namespace quenlith::browser
