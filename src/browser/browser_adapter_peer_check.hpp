#pragma once

#include <memory>

#include "browser/browser_connection_peer.hpp"
#include "browser/browser_peer_authentication.hpp"

namespace quenlith::browser {

// The browser socket server's check of its peers: the peer is an installed product adapter that runs
// no injected code (BrowserPeerAuthentication::trustAdapter), before its first frame is read and again
// before each request, and every chunk of bytes read was written by that very process.
BrowserPeerCheck adapterPeerCheck(std::shared_ptr<const BrowserPeerAuthentication> authentication);

} // namespace quenlith::browser
