/*
 * Exchanges the eight bytes that open a connection and learns from their ancillary data which
 * process serves it. The sending half passes the bytes and its own ids in one sendmsg. The
 * receiving half may need several recvmsg calls, keeps the credentials and pidfd of the first
 * chunk, and hands them to peerFromCredentials only once all the bytes match kGreeting.
 */
#include "platform/xpc/greeting.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04 // Linux 6.5
#endif

namespace quenlith::platform::xpc {
namespace {

constexpr unsigned char kGreeting[kGreetingBytes] = {'Q', 'X', 'P', 'C', 1, 0, 0, 0};

} // namespace

bool sendGreeting(int socket) {
    iovec data{.iov_base = const_cast<unsigned char*>(kGreeting), .iov_len = sizeof kGreeting};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    // The kernel checks these ids when the message is sent: an unprivileged process may state only
    // its own.
    const ucred own{.pid = ::getpid(), .uid = ::geteuid(), .gid = ::getegid()};
    std::memcpy(CMSG_DATA(header), &own, sizeof own);
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE would by default end
        // the process.
        n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof kGreeting);
}

std::expected<Peer, int> receiveGreeting(int socket, std::chrono::steady_clock::time_point deadline) {
    unsigned char bytes[kGreetingBytes];
    std::size_t have = 0;
    std::optional<ucred> credentials;
    fs::UniqueFd pidfd; // the sender itself, when the socket asked for it (SO_PASSPIDFD)
    while (have < sizeof bytes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{.fd = socket, .events = POLLIN, .revents = 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
            return std::unexpected(ETIMEDOUT);
        }
        // Asks for no more than the missing bytes, so frames that follow the greeting stay in the
        // socket for later reads.
        iovec data{.iov_base = bytes + have, .iov_len = sizeof bytes - have};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(ECONNRESET);
        }
        for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS &&
                h->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred c{};
                std::memcpy(&c, CMSG_DATA(h), sizeof c);
                // The first chunk fixes the sender. If 3 bytes arrive and then 5, the second
                // chunk's pid and uid must equal the first's, or the greeting is refused with
                // EPROTO.
                if (have == 0) {
                    credentials = c;
                } else if (!credentials || credentials->pid != c.pid || credentials->uid != c.uid) {
                    return std::unexpected(EPROTO);
                }
            } else if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_PIDFD && h->cmsg_len == CMSG_LEN(sizeof(int))) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
                // Owned at once, so a pidfd from a later chunk is closed at the end of this block
                // and not leaked.
                fs::UniqueFd received(fd);
                if (have == 0) {
                    pidfd = std::move(received);
                }
            }
        }
        have += static_cast<std::size_t>(n);
    }
    // A pid of 0 is what the kernel reports for a sender outside this process's pid namespace, so
    // it identifies nobody here.
    if (std::memcmp(bytes, kGreeting, sizeof bytes) != 0 || !credentials || credentials->pid <= 0) {
        return std::unexpected(EPROTO);
    }
    return peerFromCredentials(credentials->pid, credentials->uid, credentials->gid, std::move(pidfd));
}

} // namespace quenlith::platform::xpc
