#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/peer.hpp"
#include "platform/xpc/peer_threads.hpp"

namespace quenlith::platform::xpc {

// Whether the process at the other end of a Unix stream socket may be trusted: the one piece every
// socket of the product goes through (the IPC transport's connections, and sockets with a framing of
// their own, such as framed JSON). On Linux the kernel names only the process that called connect()
// (SO_PEERCRED), and that process may fork or exec since; so trust rests on the credentials the kernel
// attaches to every chunk of bytes, on a handle of the verified process itself, and on checks that no
// code was injected into it.
//
// Usage, on either end of a connected Unix stream socket:
//
//   // 1. Before anything can arrive: a client before connect(), a server on its listening socket and
//   //    again on each accepted one.
//   enablePassCredentials(fd);
//   // 2. Identify the peer: the process that connected (or listened), by SO_PEERPIDFD where the kernel
//   //    has it; a client of a service that a service manager started takes the credentials of the
//   //    service's first bytes instead (receiveGreeting).
//   auto peer = peerOfConnectedSocket(fd);              // an errno on failure: close the socket
//   PeerTrust trust(std::move(*peer));
//   // 3. Before reading anything of the peer: check its code and its process. The code check answers
//   //    where the verified code lives (a bundle folder or a single executable) or why it refused.
//   auto verified = trust.verify(fd, [&](const PeerIdentity& who) -> VerifiedCode { ... });
//   if (!verified) { log(toString(verified.error().reason)); close; }
//   // 4. Read only through trust.receive(): bytes written by any process other than the verified one
//   //    are a refusal. After each whole message, trust.checkMessage() (still alive, same image, not
//   //    traced). On any refusal, close the connection without acting on what was read.
//   auto got = trust.receive(fd, buffer);
//
// A root verifier reads everything it checks. A verifier that is not root and cannot read what a check
// needs refuses the peer, except for a root peer (a service): only root can change a root process, and
// the kernel vouches for its uid; for it the checks that need its /proc files are skipped. For the same
// reason such a verifier reads a root peer's threads at verification only: no process of a user can
// attach to a root process, so a tracer found on a later message could only be root's.
//
// A peer that is not dumpable (platform/proc/non_dumpable.hpp; every program of the product makes
// itself so) cannot be attached to or written into by its user. For such a peer that does not run as
// root, each message's check is that it still is not dumpable (one fstatat) instead of reading the
// status of every thread for a tracer: a tracer of the user can attach only to a dumpable process, and
// the verification read every thread once after the peer was seen not dumpable. A peer that makes
// itself dumpable again is refused at its next message. A verifier that is not root may not read such a
// peer's image, memory map or environment at all: it verifies it through Guardian instead (the sealed
// check of verify()), which does the process checks below on its behalf, and then holds it to being
// alive and not dumpable on each message (an exec would make it dumpable).

// Why a peer is refused; each has a short name for log lines (toString).
enum class PeerRefusal {
    notIdentified,  // "not_identified": the kernel named no process (no pidfd could be held)
    gone,           // "gone": the process has exited
    code,           // "code": the code check refused it (detail: why)
    unreadable,     // "unreadable": what a check needs cannot be read by this process
    otherNamespace, // "other_namespace": a pid or user namespace other than ours
    traced,         // "traced": a tracer is attached to one of its threads (TracerPid not 0)
    writable,       // "writable": it made itself dumpable again since it was verified
    loaderVariable, // "loader_variable": an environment variable makes the loader or libc load code
    foreignCode,    // "foreign_code": an executable mapping of a file that is neither platform code nor its own
    imageChanged,   // "image_changed": it runs another image than the one verified
    earlyData,      // "early_data": bytes arrived before it was verified
    otherSender,    // "other_sender": bytes written by another process than the peer
    noCredentials,  // "no_credentials": bytes without the writer's credentials
};
std::string_view toString(PeerRefusal reason);

struct PeerTrustError {
    PeerRefusal reason = PeerRefusal::notIdentified;
    std::string detail;
    friend bool operator==(const PeerTrustError&, const PeerTrustError&) = default;
};

// The code check of a verification: accepts the peer's code and answers where it lives, or refuses.
using PeerCodeCheck = std::function<VerifiedCode(const PeerIdentity& peer)>;

// Makes the kernel attach the writer's credentials to every chunk received on `socket` (SO_PASSCRED).
// False with errno set when the socket refuses.
bool enablePassCredentials(int socket);

// The credentials the kernel attached to received bytes.
struct SenderCredentials {
    pid_t pid = 0; // 0: the bytes were written while nobody asked for credentials
    uid_t uid = 0;
    gid_t gid = 0;
    friend bool operator==(const SenderCredentials&, const SenderCredentials&) = default;
};

// One recvmsg(2) of at most `buffer.size()` bytes with the writer's credentials. The kernel never
// joins bytes of two writers in one receive. 0 bytes: the stream ended. Descriptors the writer sent
// along are closed, never kept. Fails with the errno (EAGAIN, EINTR, ...).
struct Received {
    std::size_t bytes = 0;
    std::optional<SenderCredentials> sender;
};
std::expected<Received, int> receiveWithCredentials(int socket, std::span<std::uint8_t> buffer, int flags = 0);

// What a receive through PeerTrust ended with, when it did not give bytes.
struct ReceiveFailure {
    int error = 0;                         // recvmsg's errno; 0 when refused
    std::optional<PeerTrustError> refusal; // the bytes are not the peer's
};

// The trust in one connection's peer. Identified (made from a Peer the kernel named) it already checks
// that every chunk of bytes comes from that process; verified (verify()) it also holds the peer to the
// image that was verified and checks it on each message.
class PeerTrust {
public:
    PeerTrust() = default;
    explicit PeerTrust(Peer peer);
    PeerTrust(PeerTrust&&) noexcept = default;
    PeerTrust& operator=(PeerTrust&&) noexcept = default;

    const PeerIdentity& identity() const { return peer_.identity(); }
    const Peer& peer() const { return peer_; }
    bool isVerified() const { return verified_; }

    // What verify() makes of bytes that arrived on the socket before it.
    enum class QueuedBytes {
        // Refused (early_data): on a protocol where the serving side speaks first, nothing of the peer
        // can be there yet, and bytes queued before verification may have been written by the image
        // the process ran before an exec.
        refuse,
        // Left for receive(), which checks each chunk's writer like any other: for a peer that speaks
        // first right after it connects (a bridge host). Bytes its own pid wrote before an exec cannot
        // be told apart by the credentials; the protocol must not let such a frame do more than the
        // verified program's frames may.
        checkEachChunk,
    };

    // Verifies the peer, once, before anything of it is read: its image is read, the process checks
    // pass (checkPeerProcess), `codeCheck` accepts its code, its executable mappings are its own code
    // or platform code (checkPeerMappings), the image is the same afterwards, the process is still
    // alive, and bytes already on `socket` are handled as `queued` says.
    //
    // A peer of this process's user that is not dumpable, while this process is not root, cannot be
    // read so: `sealedCheck` verifies it instead, through Guardian (vouchedCheck() in
    // code_signing_peer.hpp), and the peer must still be alive and not dumpable afterwards. Without a
    // sealed check such a peer is refused (unreadable).
    std::expected<void, PeerTrustError> verify(int socket, const PeerCodeCheck& codeCheck,
                                               QueuedBytes queued = QueuedBytes::refuse,
                                               const PeerCodeCheck& sealedCheck = {});
    // The same checks of the process alone, for a process no socket names: Guardian's verification of
    // a user's peer on that user's behalf. This process must be able to read the peer (root).
    std::expected<void, PeerTrustError> verifyProcess(const PeerCodeCheck& codeCheck);

    // One receive. For an identified peer, the bytes must carry the credentials of the peer's pid and
    // uid while the peer is alive; otherwise the receive fails with the refusal.
    std::expected<std::size_t, ReceiveFailure> receive(int socket, std::span<std::uint8_t> buffer,
                                                       int flags = 0) const;
    // The sender check of receive() alone.
    std::expected<void, PeerTrustError> checkSender(const std::optional<SenderCredentials>& sender) const;

    // The checks of each message of a verified peer: alive, the verified image (where this process may
    // see it), and for a peer that was not dumpable when verified still not dumpable, else no thread
    // traced (checkNoThreadTraced) unless it is a root peer and this process is not root. It reads
    // through descriptors held since verification (the /proc folder, PeerThreads). Nothing for a peer
    // that is not verified.
    std::expected<void, PeerTrustError> checkMessage() const;

    // The verified peer was not dumpable (and does not run as root): its messages are checked so.
    bool isNonDumpable() const { return nonDumpable_; }
    // The verified peer runs as root and this process does not: only root can attach to it or write
    // into it, so its messages are not checked for a tracer (its threads were read at verification).
    bool isRootPeerOfUser() const { return rootPeerOfUser_; }
    // It was verified through Guardian (the sealed check).
    bool isVouched() const { return vouched_; }

private:
    // The process checks of verify() and verifyProcess(); `nonDumpable` is what was seen before them.
    std::expected<void, PeerTrustError> checkProcess(const PeerCodeCheck& codeCheck, bool nonDumpable);
    std::expected<void, PeerTrustError> checkSealed(const PeerCodeCheck& sealedCheck);
    // The refusal of code the code check did not accept: gone when the process has ended meanwhile, for
    // the code of a process that is no longer there cannot be read (whoever asks may ask its next
    // instance), code otherwise.
    std::unexpected<PeerTrustError> refuseCode(std::string why) const;

    Peer peer_;
    bool verified_ = false;
    bool nonDumpable_ = false;
    bool rootPeerOfUser_ = false;
    bool vouched_ = false;
    std::optional<ImageIdentity> image_; // none: a root peer whose image this process may not see, or a vouched peer
    PeerThreads threads_;                // the threads of a dumpable peer, for a tracer on any of them
};

} // namespace quenlith::platform::xpc
