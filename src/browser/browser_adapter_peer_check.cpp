#include "browser/browser_adapter_peer_check.hpp"

#include <cerrno>
#include <utility>

namespace quenlith::browser {
namespace {

// One connection's peer, held by the shared peer trust once verified: every chunk read must carry the
// verified process's credentials, and before each request the process must still be untraced (or not
// dumpable), run the verified image and pass the adapter check. For a peer Guardian vouched for, the
// adapter check holds Guardian's answer to the installed file and the browser parent again, without a
// round trip per request.
class TrustedAdapterPeer final : public BrowserConnectionPeer {
public:
    TrustedAdapterPeer(int socket, std::shared_ptr<const BrowserPeerAuthentication> authentication)
        : socket_(socket), authentication_(std::move(authentication)) {}

    std::optional<BrowserPeerIdentity> verify() override {
        auto adapter = authentication_->trustAdapter(socket_);
        if (!adapter) {
            return std::nullopt;
        }
        trust_ = std::move(adapter->trust);
        vouched_ = std::move(adapter->vouched);
        return adapter->identity;
    }

    std::optional<BrowserPeerIdentity> reverify() override {
        if (!trust_.isVerified() || !trust_.checkMessage()) {
            return std::nullopt;
        }
        const auto adapter = vouched_ ? authentication_->recheckSealedAdapterPeer(trust_.identity(), *vouched_)
                                      : authentication_->verifyAdapterPeer(trust_.identity());
        if (!adapter) {
            return std::nullopt;
        }
        return adapter->identity;
    }

    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer) override {
        if (!trust_.isVerified()) {
            return std::nullopt;
        }
        for (;;) {
            const auto got = trust_.receive(socket_, buffer);
            if (got) {
                return *got;
            }
            if (got.error().refusal || got.error().error != EINTR) {
                return std::nullopt;
            }
        }
    }

private:
    int socket_;
    std::shared_ptr<const BrowserPeerAuthentication> authentication_;
    platform::xpc::PeerTrust trust_;
    std::optional<platform::xpc::VouchedCode> vouched_;
};

} // namespace

BrowserPeerCheck adapterPeerCheck(std::shared_ptr<const BrowserPeerAuthentication> authentication) {
    return [authentication = std::move(authentication)](int socket) -> std::unique_ptr<BrowserConnectionPeer> {
        return std::make_unique<TrustedAdapterPeer>(socket, authentication);
    };
}

} // namespace quenlith::browser
