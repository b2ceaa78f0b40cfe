#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <expected>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::policyd {

// Which processes are display clients: they hold a Unix socket connected to the socket of an X11
// server ("/tmp/.X11-unix/X<n>", also under that abstract name) or of a Wayland compositor
// ("/run/user/<uid>/wayland-<name>"), both under the Layout's root; or they reach such a connection
// through a relay.
//
// The kernel's table of Unix sockets (/proc/net/unix) names the servers' sockets but not who is at the
// other end; the socket-diagnostics interface (NETLINK_SOCK_DIAG, the table `ss` reads) gives both:
// each connection the server accepted carries the server's socket name and the inode of the client's
// end. A process is a display client when one of its descriptors (/proc/<pid>/fd, "socket:[inode]")
// is such a client end. The tables are per network namespace; each namespace a process uses is read.
// One reading of the tables serves a whole scan.
//
// A relay (a forwarder such as one an X11 forwarding session starts, or any program passing bytes
// between two sockets) holds a display connection itself and hands it on over another connection; the
// display server only ever sees the relay. So a process of the same user holding the other end of a
// Unix or loopback TCP connection of a process that holds a display connection is a display client as
// well. One hop only: a peer of such a peer is not counted (a session bus would otherwise make every
// program on it a display client). What ends every shape of relay at once (pipes, datagrams, chains,
// socket pairs) is judging the relay itself, which holds the display connection.
//
// A display connection whose client end no process holds (passed over a socket and not yet received,
// or kept by nothing this system sees) tells nothing about which program has the window: the users of
// such connections are named, so that a scan says it could not judge them rather than "no window".
class PolicyDisplayConnections {
public:
    // Reads the tables once. The errno when they cannot be read.
    static std::expected<PolicyDisplayConnections, int> read(const platform::layout::Layout& layout);

    // Whether the socket name (as the table gives it; an abstract name starts with NUL) is a display
    // server's socket under `layout`.
    static bool isDisplaySocketName(const platform::layout::Layout& layout, std::string_view name);

    // Whether process `pid` holds the client end of a display connection, or the peer end of a
    // connection held by a process of its user that holds one. False for a process whose descriptors
    // cannot be read (it ended).
    bool isDisplayClient(pid_t pid) const;

    // The ends process `pid` holds that make it a display client (as isDisplayClient): the client ends
    // of its display connections and its ends of connections to a relay of its user, by socket inode.
    std::set<std::uint64_t> displayEndsOf(pid_t pid) const;

    // The X11 display number of a display socket's name (as isDisplaySocketName takes it); none for a
    // Wayland socket or anything else.
    static std::optional<unsigned> x11DisplayNumber(const platform::layout::Layout& layout, std::string_view name);

    // One use of a display: the X11 display connected to (none: a Wayland compositor), the user of the
    // connection's client end (`unknownUser` when it cannot be read), and whether no process holds that
    // end (confirmed once more with the display server's end still connected: a client that has just
    // closed its end is none).
    static constexpr uid_t unknownUser = static_cast<uid_t>(-1);
    struct DisplayUse {
        std::optional<unsigned> x11Display;
        uid_t user = unknownUser;
        bool unheld = false;
        friend auto operator<=>(const DisplayUse&, const DisplayUse&) = default;
    };
    // Every display connection's use, each once.
    std::set<DisplayUse> displayUses() const;

private:
    struct Holders;
    struct Channels;
    // A display connection as the server's end shows it.
    struct Connection {
        std::uint64_t server = 0; // the inode of the display server's end
        std::size_t channel = 0;  // the diagnostics channel of the server end's network namespace
        std::optional<unsigned> x11Display; // none: a Wayland compositor's
    };

    // Adds the Unix and TCP sockets of the network namespace whose diagnostics channel is `channel`.
    std::expected<void, int> readNamespace(std::size_t channel, const platform::layout::Layout& layout);
    // Who holds which display connection, read at the first question that needs it.
    const Holders& holders() const;
    // Whether the display server's end `connection` still names `client` as its peer and is not shut down.
    bool stillConnected(std::uint64_t client, const Connection& connection) const;

    std::unordered_map<std::uint64_t, Connection> clients_;  // by the inode of the client's end
    std::unordered_map<std::uint64_t, std::uint64_t> peers_; // each connected socket's peer, by inode
    std::unordered_map<std::uint64_t, uid_t> owners_;        // each Unix socket's user, by inode
    std::shared_ptr<Channels> channels_;
    std::shared_ptr<Holders> holders_;
};

} // namespace quenlith::policyd
