/*
 * Opens the stalled connections in the constructor, then hands them to a keeper thread that polls
 * them and tries to replace those the other end closes, until the destructor stops it.
 */
#include "stalled_connections.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/fs/socket_address.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace quenlith::testing::guardian {

// The caller owns the returned descriptor; a failure after the socket exists closes it first.
int StalledConnections::stall(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // The greeting first: bytes written before the agent checked this process would be refused.
    if (!platform::xpc::enablePassCredentials(fd) || !platform::fs::connectToSocketFile(fd, socket) ||
        !platform::xpc::receiveGreeting(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10)) ||
        ::send(fd, "\x10\x00", 2, MSG_NOSIGNAL) != 2) {
        ::close(fd);
        return -1;
    }
    return fd;
}

StalledConnections::StalledConnections(std::filesystem::path socket, std::size_t count) : socket_(std::move(socket)) {
    for (std::size_t i = 0; i < count; ++i) {
        if (const int fd = stall(socket_); fd >= 0) {
            open_.push_back(fd);
        }
    }
    greeted_ = open_.size();
    // Started last, once open_ is filled, since the two threads share it without a lock.
    keeper_ = std::thread([this] { keep(); });
}

StalledConnections::~StalledConnections() {
    done_ = true;
    // The keeper may still be swapping descriptors, so open_ is read only after it ends.
    keeper_.join();
    for (const int fd : open_) {
        ::close(fd);
    }
}

void StalledConnections::keep() {
    while (!done_) {
        std::vector<pollfd> watched;
        for (const int fd : open_) {
            watched.push_back(pollfd{fd, POLLIN, 0});
        }
        // The 10 ms limit bounds how long an idle keeper takes to notice done_.
        if (::poll(watched.data(), watched.size(), 10) <= 0) {
            continue;
        }
        // The agent sends nothing on a stalled connection: anything readable is its end.
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents != 0) {
                ::close(open_[i]);
                ++closed_;
                // A failure stores -1, keeping indexes matched with watched until the erase below.
                open_[i] = stall(socket_);
            }
        }
        std::erase(open_, -1);
    }
}

} // namespace quenlith::testing::guardian
