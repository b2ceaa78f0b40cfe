#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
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

// The peer identity together with what holds on to that very process for the connection's life: a
// pidfd (it tells when the peer has exited, so its pid cannot silently name another process) and its
// /proc/<pid> folder (reads through it fail once the process is gone, even when the pid is reused).
// A peer made from an identity alone (tests, in-process pairs) is not identified: it has neither.
class Peer {
public:
    Peer() = default;
    Peer(PeerIdentity identity, fs::UniqueFd pidfd, fs::UniqueFd processDirectory = {})
        : identity_(identity), pidfd_(std::move(pidfd)), processDirectory_(std::move(processDirectory)) {}

    const PeerIdentity& identity() const { return identity_; }
    int pidfd() const { return pidfd_.get(); }
    // The peer's /proc/<pid> folder; -1 when the peer is not identified.
    int processDirectory() const { return processDirectory_.get(); }
    // The kernel named this process (a pidfd and its /proc folder are held).
    bool isIdentified() const { return pidfd_.valid() && processDirectory_.valid(); }
    // False once the peer process has exited.
    bool isAlive() const;

private:
    PeerIdentity identity_;
    fs::UniqueFd pidfd_;
    fs::UniqueFd processDirectory_;
};

// The peer of a connected Unix socket (the process that called connect() as the accepting side sees
// it, or the process that listened as a client sees it): SO_PEERPIDFD where the kernel has it (the
// exact process, even if its pid was reused since), else SO_PEERCRED's pid and a pidfd opened on it.
// Fails with the errno (ESRCH when the peer has already gone).
std::expected<Peer, int> peerOfConnectedSocket(int socket);

// A peer named by credentials the kernel vouched for (SCM_CREDENTIALS), with its pidfd and start
// identity. `pidfd`, when the kernel sent one with the credentials (SCM_PIDFD), names the exact
// sender; otherwise one is opened on the pid.
std::expected<Peer, int> peerFromCredentials(pid_t pid, uid_t uid, gid_t gid, fs::UniqueFd pidfd = {});

// The verified code of a peer: where it lives (a bundle folder, or a single executable), so that the
// peer's process may map the files of its own code. Fails with the reason the code was refused.
using VerifiedCode = std::expected<std::filesystem::path, std::string>;

// Checks a peer's code against a code requirement (in the requirement language's text form).
// Injected, so the transport can be tested with fakes; the code-signing stand-in supplies the real
// one (codeSigningPeerVerifier).
using PeerVerifier = std::function<VerifiedCode(const PeerIdentity& peer, std::string_view requirement)>;

// What Guardian vouches for when it verified a process on behalf of a process of the same user that
// may not look into it (the peer is not dumpable, so its image, memory map and environment are root's
// to read): the process is the one named (pid and start identity), runs the product's code of
// `signingIdentifier`, strictly valid, with no tracer, no loader variable and no foreign executable
// mapping, and cannot be written into by its user.
struct VouchedCode {
    std::string signingIdentifier;
    std::string cdHash;                 // the running code's code-directory hash, lowercase hexadecimal
    std::filesystem::path executable;   // the running image's main executable (" (deleted)" after it once removed)
    std::filesystem::path code;         // where its verified code lives (a bundle folder or the executable)
    friend bool operator==(const VouchedCode&, const VouchedCode&) = default;
};

// Asks Guardian to verify `peer` as the product's program `signingIdentifier` (one round trip). Fails
// with why it refused, and also when Guardian did not answer: an unanswered question is a refusal.
using PeerVoucher =
    std::function<std::expected<VouchedCode, std::string>(const PeerIdentity& peer, std::string_view signingIdentifier)>;

// Asks Guardian to check the installed code of the product's program `signingIdentifier` (at its
// installed place, which a user may not read: the programs a user runs are execute-only) strictly and
// against `requirement`, in its text form. What the installed code is, or why it was refused, also when
// Guardian did not answer.
using InstalledCodeCheck = std::function<std::expected<VouchedCode, std::string>(std::string_view signingIdentifier,
                                                                                 std::string_view requirement)>;

// The identity of a peer's running image (/proc/<pid>/exe): device and inode. A process that execs
// another program changes it; pinned connections compare it before delivering each message.
struct ImageIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
};

} // namespace quenlith::platform::xpc
