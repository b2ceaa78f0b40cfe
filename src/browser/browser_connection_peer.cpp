/*
 * Wraps an accepted socket in a peer whose identity answers come from a caller-supplied function,
 * asked afresh on each verify and reverify, while receive reads the socket directly.
 * plainPeerCheck returns a factory that copies that function into each new peer. The descriptor is
 * borrowed, so closing it stays with the caller.
 */
#include "browser/browser_connection_peer.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace quenlith::browser {
namespace {

class PlainPeer final : public BrowserConnectionPeer {
public:
    PlainPeer(int socket, std::function<std::optional<BrowserPeerIdentity>(int)> verify)
        : socket_(socket), verify_(std::move(verify)) {}

    std::optional<BrowserPeerIdentity> verify() override { return verify_(socket_); }
    std::optional<BrowserPeerIdentity> reverify() override { return verify_(socket_); }
    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer) override {
        for (;;) {
            const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            // A signal that interrupts the read is retried; other errors give none, unlike 0 at
            // stream end.
            if (errno != EINTR) {
                return std::nullopt;
            }
        }
    }

private:
    int socket_;
    std::function<std::optional<BrowserPeerIdentity>(int)> verify_;
};

} // namespace

BrowserPeerCheck plainPeerCheck(std::function<std::optional<BrowserPeerIdentity>(int socket)> verify) {
    return [verify = std::move(verify)](int socket) -> std::unique_ptr<BrowserConnectionPeer> {
        return std::make_unique<PlainPeer>(socket, verify);
    };
}

} // namespace quenlith::browser
