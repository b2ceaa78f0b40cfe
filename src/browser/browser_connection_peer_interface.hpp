#pragma once

#include <cstddef>
#include <cstdint>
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

} // namespace quenlith::browser
