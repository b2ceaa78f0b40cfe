#include "browser/browser_adapter_peer_check.hpp"

namespace quenlith::browser {

BrowserPeerCheck adapterPeerCheck(std::shared_ptr<const BrowserPeerAuthentication> authentication) {
    return plainPeerCheck([authentication = std::move(authentication)](int socket) {
        return authentication->verifyAdapter(socket);
    });
}

} // namespace quenlith::browser
