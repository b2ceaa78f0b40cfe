/*
 * Opens a client connection to a service over a Unix stream socket and hands it back only once the
 * checks the caller asked for have passed. The two name-based functions turn a name into a socket
 * path and leave the rest to the path overload. That one runs in a fixed order: judge the folder,
 * connect, read the greeting, wrap the socket in a Connection, then compare the uid and the code
 * requirement. The greeting supplies the peer identity that the last two checks rely on, so
 * neither can move ahead of it. The connection is returned without being resumed here.
 */
#include "platform/xpc/service_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/fs/socket_address.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/peer_trust.hpp"

#ifndef SO_PASSPIDFD
// Lets the code build against system headers that lack the option. A kernel that does not know the
// number fails the setsockopt below, and the connection goes on without a pidfd.
#define SO_PASSPIDFD 76 // Linux 6.5
#endif

namespace quenlith::platform::xpc {
namespace {

using Clock = std::chrono::steady_clock;

ConnectError invalid(std::string message) { return ConnectError{error_code::invalid, std::move(message)}; }

// For a demand of the caller that was not met, as opposed to a service that could not be reached.
// Callers tell the two apart by the code, not the message.
ConnectError refused(std::string message) {
    return ConnectError{error_code::codeSigningRequirementFailure, std::move(message)};
}

} // namespace

std::expected<std::shared_ptr<Connection>, ConnectError> connectToService(const std::filesystem::path& path,
                                                                         const ConnectOptions& options) {
    // One absolute point in time shared by the connect loop and the greeting: with 5000 ms, a
    // connect that took 2000 ms leaves 3000 ms for the greeting. The code check further down is
    // not bounded by it.
    const auto deadline = Clock::now() + options.deadline;
    const std::string text = path.string();
    // The socket file is reached through a descriptor of its folder, so any path length works; a
    // folder that must be root's is judged as opened, without following a link at its name.
    auto folder = fs::openSocketFileFolder(path);
    // Runs before the plain check for a failed open, so with this demand a folder that cannot be
    // opened is refused rather than invalid. A link at the name has its own inode and so differs
    // from the opened folder. Mode 0755 passes the 022 mask, 0775 does not.
    if (options.server && options.server->rootOwnedFolder) {
        struct stat named {};
        struct stat opened {};
        if (!folder || ::lstat(path.parent_path().c_str(), &named) != 0 ||
            ::fstat(folder->folder.get(), &opened) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino || !S_ISDIR(opened.st_mode) || opened.st_uid != 0 ||
            (opened.st_mode & 022) != 0) {
            return std::unexpected(refused("the service's socket folder is not owned by root"));
        }
    }
    if (!folder) {
        return std::unexpected(invalid("cannot connect to " + text + ": " + std::strerror(folder.error())));
    }
    // The address leads through the folder's descriptor, so `folder` has to stay open until
    // connect has succeeded.
    const auto address = fs::addressInFolder(folder->folder.get(), folder->name);
    if (!address) {
        return std::unexpected(invalid("service socket name too long"));
    }

    // Non-blocking so that a full backlog comes back as EAGAIN instead of holding connect past the
    // deadline.
    fs::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return std::unexpected(invalid(std::string("socket: ") + std::strerror(errno)));
    }
    // Credentials on every chunk of the service's bytes, and with its greeting a pidfd of its sender
    // where the kernel offers one.
    enablePassCredentials(socket.get());
    const int on = 1;
    // Set before connect, because the greeting may be sent as soon as the connection exists. The
    // result is kept so that the option is switched off later only if it was switched on.
    const bool passPidfd = ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            break;
        }
        const int e = errno;
        if (e == EINTR) {
            continue;
        }
        // EAGAIN is the one error worth waiting on; a missing socket or one without a listener
        // ends the call at once.
        if (e != EAGAIN) {
            return std::unexpected(invalid("cannot connect to " + text + ": " + std::strerror(e)));
        }
        // Tested after a failed attempt, so even a deadline of zero gets one try. The sleep may
        // overrun the deadline by about 10 ms.
        if (Clock::now() >= deadline) {
            return std::unexpected(ConnectError{error_code::timedOut, "the service did not accept in time"});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only the connect loop needed non-blocking mode. Reading the flags first keeps the other ones
    // as they were.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);

    auto peer = receiveGreeting(socket.get(), deadline);
    if (!peer) {
        // Just ETIMEDOUT counts as a timeout; any other failure to get a greeting is reported as a
        // closed connection.
        if (peer.error() == ETIMEDOUT) {
            return std::unexpected(ConnectError{error_code::timedOut, "the service did not answer in time"});
        }
        return std::unexpected(invalid("the service closed the connection"));
    }
    // Left on, the option would attach a further pidfd, an open descriptor, to later receives as
    // well.
    if (passPidfd) {
        const int off = 0;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSPIDFD, &off, sizeof off);
    }

    // The socket and the peer identity now belong to the connection, so the failure paths from
    // here on invalidate it before returning.
    auto connection = Connection::make(std::move(socket), std::move(*peer), Connection::Side::client);
    if (options.server) {
        const ServerRequirement& requirement = *options.server;
        // Tests whether a uid was given, not its value, so a demand for uid 0 is still compared.
        if (requirement.uid && connection->peer().uid != *requirement.uid) {
            connection->invalidate();
            return std::unexpected(refused("the service runs as uid " + std::to_string(connection->peer().uid)));
        }
        if (!requirement.codeRequirement.empty()) {
            const auto verified = connection->verifyAndPinPeer([&](const PeerIdentity& server) -> VerifiedCode {
                // A code requirement without a verifier fails the check instead of passing
                // unchecked.
                if (!requirement.verifier) {
                    return std::unexpected("no code verifier");
                }
                return requirement.verifier(server, requirement.codeRequirement);
            }, requirement.sealedCheck);
            if (!verified) {
                connection->invalidate();
                // A service that ended while it was checked (one started on demand that ended itself
                // as it took the connection) has not been found to be another program: like one that
                // closed the connection, it left the connection unserved.
                if (verified.error().reason == PeerRefusal::gone) {
                    return std::unexpected(invalid("the service ended before it could be checked (" +
                                                   verified.error().detail + ")"));
                }
                return std::unexpected(refused("the service does not meet its code requirement (" +
                                               std::string(toString(verified.error().reason)) + ": " +
                                               verified.error().detail + ")"));
            }
        }
    }
    return connection;
}

std::expected<std::shared_ptr<Connection>, ConnectError> connectToService(const layout::Layout& layout,
                                                                         std::string_view serviceName,
                                                                         const ConnectOptions& options) {
    return connectToService(layout.serviceSocket(serviceName), options);
}

// The uid only selects the socket path. Whoever serves that socket is held to a uid only when
// `options.server` names one.
std::expected<std::shared_ptr<Connection>, ConnectError> connectToUserService(const layout::Layout& layout,
                                                                             uid_t uid,
                                                                             std::string_view serviceName,
                                                                             const ConnectOptions& options) {
    return connectToService(layout.userServiceSocket(uid, serviceName), options);
}

} // namespace quenlith::platform::xpc
