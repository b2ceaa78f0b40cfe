#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "browser/browser_peer_identity.hpp"

namespace quenlith::browser {

// The peer checks of one browser-socket connection, made when it is accepted.
class BrowserConnectionPeer {
public:
    virtual ~BrowserConnectionPeer() = default;
    // The first verification, before anything of the peer is read.
    virtual std::optional<BrowserPeerIdentity> verify() = 0;
    // Before each request: who the peer is now (the server compares it with the first answer).
    virtual std::optional<BrowserPeerIdentity> reverify() = 0;
    // One read of the peer's bytes: how many arrived (0: the stream ended), or none when the read
    // failed or the bytes are not the verified peer's.
    virtual std::optional<std::size_t> receive(std::span<std::uint8_t> buffer) = 0;
};

// Makes the checks of an accepted connection; `socket` stays owned by the caller and outlives them.
using BrowserPeerCheck = std::function<std::unique_ptr<BrowserConnectionPeer>(int socket)>;

// A check that asks `verify` about the socket before the first read and before each request, and
// reads the socket as it is (no check of who wrote the bytes). For tests, and for callers that verify
// the sender of each frame themselves.
BrowserPeerCheck plainPeerCheck(std::function<std::optional<BrowserPeerIdentity>(int socket)> verify);

} // namespace quenlith::browser
