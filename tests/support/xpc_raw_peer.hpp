#pragma once

// A peer that speaks the transport by hand on a plain socket, for test programs that must keep one
// connection across an exec: the service has to tell the new image from the one it verified.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "platform/xpc/frame.hpp"
#include "platform/xpc/greeting.hpp"

namespace quenlith::testing::xpc_raw_peer {

// Sends call `id` of "echo:withReply:" with `text`.
inline bool sendEcho(int fd, std::uint64_t id, const std::string& text) {
    namespace x = platform::xpc;
    const auto frame = *x::encodeFrame(x::Envelope{x::Envelope::Kind::call, id, "echo:withReply:", text});
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// The next envelope on `fd`; no value when the stream ends or breaks first.
inline std::optional<platform::xpc::Envelope> readEnvelope(int fd) {
    namespace x = platform::xpc;
    x::FrameReader reader;
    std::uint8_t buffer[4096];
    for (;;) {
        auto payload = reader.next();
        if (!payload) {
            return std::nullopt;
        }
        if (*payload) {
            auto envelope = x::decodeEnvelope(**payload);
            return envelope ? std::optional(std::move(*envelope)) : std::nullopt;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        reader.append(std::span(buffer, static_cast<std::size_t>(n)));
    }
}

// Connects to the service listening at `socket` (passing credentials), takes its greeting and has one
// echo answered. The descriptor stays open across exec on purpose. -1 when any step fails.
inline int connectAndEcho(const std::string& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !platform::xpc::receiveGreeting(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
        return -1;
    }
    const auto reply = sendEcho(fd, 1, "verified") ? readEnvelope(fd) : std::nullopt;
    if (!reply || reply->kind != platform::xpc::Envelope::Kind::reply) {
        return -1;
    }
    return fd;
}

// In the image that took the connection over: sends one more echo on `fd` and prints "closed" when
// the service closes instead of answering (exit status 0), "answered" otherwise (1).
inline int echoAfterExec(int fd) {
    if (!sendEcho(fd, 2, "after exec")) {
        std::printf("closed\n");
        return 0;
    }
    const auto reply = readEnvelope(fd);
    std::printf(reply ? "answered\n" : "closed\n");
    return reply ? 1 : 0;
}

} // namespace quenlith::testing::xpc_raw_peer
