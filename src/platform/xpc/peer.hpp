#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::xpc {

// Who is at the other end of a connection: pid, uid and gid as the kernel reported them, and the
// process's start identity (quenlith::platform::proc::startIdentity), which with the pid names one run
// of one process.
struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::int64_t startIdentity = 0;
    friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// The peer identity together with a pidfd held for the connection's life: while the pidfd is open the
// pid cannot name another process, and it tells when the peer has exited.
class Peer {
public:
    Peer() = default;
    Peer(PeerIdentity identity, fs::UniqueFd pidfd) : identity_(identity), pidfd_(std::move(pidfd)) {}

    const PeerIdentity& identity() const { return identity_; }
    int pidfd() const { return pidfd_.get(); }
    // False once the peer process has exited.
    bool isAlive() const;

private:
    PeerIdentity identity_;
    fs::UniqueFd pidfd_;
};

// The peer of a connected Unix socket from SO_PEERCRED (the process that called connect(); the
// accepting side reads its clients with it), its pidfd and its start identity. Fails with the errno
// (ESRCH when the peer has already gone).
std::expected<Peer, int> peerOfConnectedSocket(int socket);

// A peer named by credentials the kernel vouched for (SCM_CREDENTIALS), with its pidfd and start
// identity.
std::expected<Peer, int> peerFromCredentials(pid_t pid, uid_t uid, gid_t gid);

// Checks a peer's code against a code requirement (its text, as the Parts write it). Injected, so the
// transport can be tested with fakes; the code-signing stand-in supplies the real one
// (codeSigningPeerVerifier).
using PeerVerifier = std::function<bool(const PeerIdentity& peer, std::string_view requirement)>;

// The identity of a peer's running image (/proc/<pid>/exe): device and inode. A process that execs
// another program changes it; pinned connections compare it before delivering each message.
struct ImageIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
};
std::expected<ImageIdentity, int> imageIdentity(pid_t pid);

} // namespace quenlith::platform::xpc
