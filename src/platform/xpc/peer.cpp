#include "platform/xpc/peer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/proc/pidfd.hpp"
#include "platform/proc/start_identity.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77 // Linux 6.5
#endif

namespace quenlith::platform::xpc {

bool Peer::isAlive() const {
    return pidfd_ && !proc::pidfdProcessEnded(pidfd_.get());
}

std::expected<Peer, int> peerFromCredentials(pid_t pid, uid_t uid, gid_t gid, fs::UniqueFd pidfd) {
    if (pid <= 0) {
        return std::unexpected(ESRCH);
    }
    if (!pidfd) {
        auto opened = proc::openPidfd(pid);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        pidfd = std::move(*opened);
    }
    // Everything below is read while the held pidfd shows the process alive, so the pid still names it
    // (checked again at the end).
    const std::string folder = "/proc/" + std::to_string(pid);
    fs::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        return std::unexpected(errno == ENOENT ? ESRCH : errno);
    }
    const auto start = proc::startIdentity(pid);
    Peer peer(PeerIdentity{pid, uid, gid, start.value_or(0)}, std::move(pidfd), std::move(directory));
    if (!start || !peer.isAlive()) {
        return std::unexpected(ESRCH);
    }
    return peer;
}

std::expected<Peer, int> peerOfConnectedSocket(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::unexpected(errno);
    }
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
        if (errno != ENOPROTOOPT) {
            return std::unexpected(errno == EINVAL ? ESRCH : errno); // the peer has already gone
        }
        pidfd = -1; // an older kernel: a pidfd opened on the pid instead
    }
    return peerFromCredentials(credentials.pid, credentials.uid, credentials.gid, fs::UniqueFd(pidfd));
}

} // namespace quenlith::platform::xpc
