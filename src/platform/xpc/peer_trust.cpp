#include "platform/xpc/peer_trust.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/proc/non_dumpable.hpp"
#include "platform/xpc/peer_process_checks.hpp"
#include "platform/xpc/peer_refusal.hpp"
#include "platform/xpc/peer_threads.hpp"

namespace quenlith::platform::xpc {

std::string_view toString(PeerRefusal reason) {
    switch (reason) {
    case PeerRefusal::notIdentified:
        return "not_identified";
    case PeerRefusal::gone:
        return "gone";
    case PeerRefusal::code:
        return "code";
    case PeerRefusal::unreadable:
        return "unreadable";
    case PeerRefusal::otherNamespace:
        return "other_namespace";
    case PeerRefusal::traced:
        return "traced";
    case PeerRefusal::writable:
        return "writable";
    case PeerRefusal::loaderVariable:
        return "loader_variable";
    case PeerRefusal::foreignCode:
        return "foreign_code";
    case PeerRefusal::imageChanged:
        return "image_changed";
    case PeerRefusal::earlyData:
        return "early_data";
    case PeerRefusal::otherSender:
        return "other_sender";
    case PeerRefusal::noCredentials:
        return "no_credentials";
    }
    return "unknown";
}

bool enablePassCredentials(int socket) {
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

std::expected<Received, int> receiveWithCredentials(int socket, std::span<std::uint8_t> buffer, int flags) {
    iovec data{.iov_base = buffer.data(), .iov_len = buffer.size()};
    // Room for the credentials alone: descriptors a writer sends along do not fit and are closed by
    // the kernel rather than installed here.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        return std::unexpected(errno);
    }
    Received received;
    received.bytes = static_cast<std::size_t>(n);
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS && h->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred c{};
            std::memcpy(&c, CMSG_DATA(h), sizeof c);
            received.sender = SenderCredentials{c.pid, c.uid, c.gid};
        }
    }
    return received;
}

PeerTrust::PeerTrust(Peer peer) : peer_(std::move(peer)) {}

namespace {

// The peer's running image through its held /proc folder; none for a root peer whose image this
// process may not see.
std::expected<std::optional<ImageIdentity>, PeerTrustError> readImage(const Peer& peer) {
    struct stat st {};
    if (::fstatat(peer.processDirectory(), "exe", &st, 0) != 0) {
        const int error = errno;
        if (denied(error) && peer.identity().uid == 0) {
            return std::nullopt;
        }
        return readFailure(error, "image");
    }
    return ImageIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether `peer` is not dumpable, so that no process of its user can attach to it or write into it.
// Always false for a root peer: its files are root's whether it is dumpable or not.
std::expected<bool, PeerTrustError> nonDumpable(const Peer& peer) {
    if (peer.identity().uid == 0) {
        return false;
    }
    const auto seen = proc::isNonDumpable(peer.processDirectory());
    if (!seen) {
        return readFailure(seen.error(), "memory");
    }
    return *seen;
}

// Whether `peer` runs as root while this process does not. No process of a user can attach to such a
// peer or write its memory (/proc/<pid>/mem and process_vm_writev ask the kernel what an attach asks):
// the kernel lets a process do so only when it runs as the peer's user in every one of the peer's ids
// and holds every capability the peer holds, or when it holds CAP_SYS_PTRACE. The bytes of a root peer
// carry uid 0 (checkSender), which the kernel grants only a process with a root id or CAP_SETUID; so
// whatever could attach to it runs as root or holds CAP_SYS_PTRACE, and root owns everything this
// process rests on (its programs and libraries, the peer's program on disk, and, with CAP_SYS_PTRACE,
// this process's memory). No check of this process stands against such a tracer, so the peer's
// threads are read at verification alone, as every peer's are, and not again on each message. A root
// process verifying a root peer keeps the reads of each message.
bool rootPeerOfUser(const Peer& peer) { return peer.identity().uid == 0 && ::geteuid() != 0; }

} // namespace

std::expected<void, PeerTrustError> PeerTrust::verify(int socket, const PeerCodeCheck& codeCheck, QueuedBytes queued,
                                                      const PeerCodeCheck& sealedCheck) {
    if (!peer_.isIdentified()) {
        return refuse(PeerRefusal::notIdentified, "no process was named by the kernel");
    }
    const auto sealed = nonDumpable(peer_);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    // Only root may read what the checks need of a peer that is not dumpable.
    const auto checked = *sealed && ::geteuid() != 0 ? checkSealed(sealedCheck) : checkProcess(codeCheck, *sealed);
    if (!checked) {
        return checked;
    }
    if (queued == QueuedBytes::refuse) {
        int waiting = 0;
        if (::ioctl(socket, FIONREAD, &waiting) != 0) {
            return refuse(PeerRefusal::unreadable,
                          std::string("the connection cannot be inspected: ") + std::strerror(errno));
        }
        if (waiting > 0) {
            return refuse(PeerRefusal::earlyData, std::to_string(waiting) + " bytes arrived before it was verified");
        }
    }
    verified_ = true;
    return {};
}

std::expected<void, PeerTrustError> PeerTrust::verifyProcess(const PeerCodeCheck& codeCheck) {
    if (!peer_.isIdentified()) {
        return refuse(PeerRefusal::notIdentified, "no process was named by the kernel");
    }
    const auto sealed = nonDumpable(peer_);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    if (auto checked = checkProcess(codeCheck, *sealed); !checked) {
        return checked;
    }
    verified_ = true;
    return {};
}

std::expected<void, PeerTrustError> PeerTrust::checkProcess(const PeerCodeCheck& codeCheck, bool sealed) {
    const auto before = readImage(peer_);
    if (!before) {
        return std::unexpected(before.error());
    }
    // The cheap checks of the process first, then its code, then what it maps beside its code. The
    // threads are read after the peer was seen not dumpable: a tracer not attached by then can no longer
    // attach while it stays so.
    if (auto checked = checkPeerProcess(peer_); !checked) {
        return checked;
    }
    const auto code = codeCheck ? codeCheck(identity()) : VerifiedCode(std::unexpected("no code check"));
    if (!code) {
        return refuseCode(code.error());
    }
    if (auto checked = checkPeerMappings(peer_, *code); !checked) {
        return checked;
    }
    if (!peer_.isAlive()) {
        return refuse(PeerRefusal::gone, "the process has ended");
    }
    const auto after = readImage(peer_);
    if (!after) {
        return std::unexpected(after.error());
    }
    if (*after != *before) {
        return refuse(PeerRefusal::imageChanged, "it started another program while it was checked");
    }
    if (sealed) {
        // Not dumpable from before its threads were read until now: no tracer of its user since.
        const auto still = nonDumpable(peer_);
        if (!still) {
            return std::unexpected(still.error());
        }
        if (!*still) {
            return refuse(PeerRefusal::writable, "it made itself dumpable while it was checked");
        }
    } else if (rootPeerOfUser(peer_)) {
        // Read once more as for any peer, but not held: its messages are not checked for a tracer.
        if (auto threads = checkNoThreadTraced(peer_); !threads) {
            return threads;
        }
    } else {
        auto threads = PeerThreads::watch(peer_);
        if (!threads) {
            return std::unexpected(threads.error());
        }
        threads_ = std::move(*threads);
    }
    if (!peer_.isAlive()) {
        return refuse(PeerRefusal::gone, "the process has ended");
    }
    nonDumpable_ = sealed;
    rootPeerOfUser_ = !sealed && rootPeerOfUser(peer_);
    image_ = *before;
    return {};
}

std::unexpected<PeerTrustError> PeerTrust::refuseCode(std::string why) const {
    if (!peer_.isAlive()) {
        return refuse(PeerRefusal::gone, "the process ended while its code was checked");
    }
    return refuse(PeerRefusal::code, std::move(why));
}

std::expected<void, PeerTrustError> PeerTrust::checkSealed(const PeerCodeCheck& sealedCheck) {
    if (!sealedCheck) {
        return refuse(PeerRefusal::unreadable, "it is not dumpable, and nothing may ask Guardian to verify it");
    }
    // Guardian verifies the process and its code and reads each of its threads once.
    const auto code = sealedCheck(identity());
    if (!code) {
        return refuseCode(code.error());
    }
    const auto still = nonDumpable(peer_);
    if (!still) {
        return std::unexpected(still.error());
    }
    if (!*still) {
        return refuse(PeerRefusal::writable, "it made itself dumpable while it was checked");
    }
    if (!peer_.isAlive()) {
        return refuse(PeerRefusal::gone, "the process has ended");
    }
    nonDumpable_ = true;
    vouched_ = true;
    image_.reset();
    return {};
}

std::expected<void, PeerTrustError> PeerTrust::checkSender(const std::optional<SenderCredentials>& sender) const {
    if (!peer_.isIdentified()) {
        return {};
    }
    if (!sender || sender->pid == 0) {
        return refuse(PeerRefusal::noCredentials, "bytes arrived without their writer's credentials");
    }
    if (sender->pid != identity().pid || sender->uid != identity().uid) {
        return refuse(PeerRefusal::otherSender, "bytes written by process " + std::to_string(sender->pid) + " of uid " +
                                                    std::to_string(sender->uid));
    }
    // While the peer lives its pid names nobody else; after it ended, another process may hold it.
    if (!peer_.isAlive()) {
        return refuse(PeerRefusal::gone, "the process has ended");
    }
    return {};
}

std::expected<std::size_t, ReceiveFailure> PeerTrust::receive(int socket, std::span<std::uint8_t> buffer,
                                                              int flags) const {
    const auto received = receiveWithCredentials(socket, buffer, flags);
    if (!received) {
        return std::unexpected(ReceiveFailure{received.error(), std::nullopt});
    }
    if (received->bytes == 0) {
        return 0;
    }
    if (auto sender = checkSender(received->sender); !sender) {
        return std::unexpected(ReceiveFailure{0, sender.error()});
    }
    return received->bytes;
}

std::expected<void, PeerTrustError> PeerTrust::checkMessage() const {
    if (!verified_) {
        return {};
    }
    if (!peer_.isAlive()) {
        return refuse(PeerRefusal::gone, "the process has ended");
    }
    if (!vouched_) {
        struct stat st {};
        const bool seen = ::fstatat(peer_.processDirectory(), "exe", &st, 0) == 0;
        const int error = errno;
        if (image_) {
            if (!seen) {
                return readFailure(error, "image");
            }
            if (ImageIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} !=
                *image_) {
                return refuse(PeerRefusal::imageChanged, "it runs another program than the one verified");
            }
        } else if (seen || !denied(error)) {
            // A root peer whose image could not be seen: anything else now means another process or image.
            return refuse(PeerRefusal::imageChanged, "it no longer runs as the process verified");
        }
    }
    if (rootPeerOfUser_) {
        return {}; // only root can attach to it (rootPeerOfUser)
    }
    if (!nonDumpable_) {
        return threads_.check(peer_);
    }
    // Where its image cannot be seen (a vouched peer), this stands for it too: an exec makes a process
    // dumpable.
    const auto still = nonDumpable(peer_);
    if (!still) {
        return std::unexpected(still.error());
    }
    if (!*still) {
        return refuse(PeerRefusal::writable, "it made itself dumpable: its user may write into it");
    }
    return {};
}

} // namespace quenlith::platform::xpc
