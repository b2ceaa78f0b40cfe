#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/engine_control_socket.hpp"
#include "platform/xpc/peer.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace quenlith::engine::test {

// A check that names the peer the kernel reports and verifies no code: every byte must still come
// from that process. For in-process pairs, whose code is the test program's.
inline EnginePeerCheck identifiedPeer() {
    return [](int socket) -> std::optional<platform::xpc::PeerTrust> {
        auto peer = platform::xpc::peerOfConnectedSocket(socket);
        if (!peer) {
            return std::nullopt;
        }
        return platform::xpc::PeerTrust(std::move(*peer));
    };
}

inline EnginePeerCheck refuseEveryPeer() {
    return [](int) -> std::optional<platform::xpc::PeerTrust> { return std::nullopt; };
}

// A client that speaks the frames by hand.
class RawClient {
public:
    explicit RawClient(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        platform::xpc::enablePassCredentials(fd_);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int fd() const { return fd_; }
    bool connected() const { return connected_; }

    // The server's 8-byte greeting; false when the connection ended first.
    bool greeted() {
        const auto got = readBytes(8);
        return got && got->substr(0, 4) == "QXPC";
    }
    bool sendAll(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool sendFrame(const std::string& body) { return sendAll(header(body.size()) + body); }
    // The reply frame's body, or nothing when the connection ended without one.
    std::optional<std::string> reply() {
        const auto head = readBytes(4);
        if (!head) {
            return std::nullopt;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(head->data());
        const std::size_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (std::size_t(b[3]) << 24);
        return readBytes(length);
    }
    // True when the server closed the connection (end of stream) within the receive time-out.
    bool closedByServer() {
        char byte = 0;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

    static std::string header(std::size_t length) {
        std::string h(4, '\0');
        for (int i = 0; i < 4; ++i) {
            h[i] = static_cast<char>((length >> (8 * i)) & 0xff);
        }
        return h;
    }

private:
    std::optional<std::string> readBytes(std::size_t count) {
        std::string out(count, '\0');
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::recv(fd_, out.data() + done, count - done, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            done += static_cast<std::size_t>(n);
        }
        return out;
    }

    int fd_ = -1;
    bool connected_ = false;
};

} // namespace quenlith::engine::test
