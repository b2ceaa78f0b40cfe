#include "platform/xpc/peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/proc/start_identity.hpp"

namespace quenlith::platform::xpc {

bool Peer::isAlive() const {
    if (!pidfd_) {
        return false;
    }
    pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 0;
}

std::expected<Peer, int> peerFromCredentials(pid_t pid, uid_t uid, gid_t gid) {
    if (pid <= 0) {
        return std::unexpected(ESRCH);
    }
    fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        return std::unexpected(errno);
    }
    // Read through the held pidfd's pid: it cannot be recycled now, and a process that exited in
    // between shows as gone.
    const auto start = proc::startIdentity(pid);
    Peer peer(PeerIdentity{pid, uid, gid, start.value_or(0)}, std::move(pidfd));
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
    return peerFromCredentials(credentials.pid, credentials.uid, credentials.gid);
}

std::expected<ImageIdentity, int> imageIdentity(pid_t pid) {
    struct stat st {};
    const std::string path = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(errno);
    }
    return ImageIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

} // namespace quenlith::platform::xpc
