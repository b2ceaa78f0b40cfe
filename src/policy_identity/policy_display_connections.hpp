#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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
// well: a relay may be a distribution program that is judged by nothing, but what it serves is judged.
// One hop only: a peer of such a peer is not counted (a session bus would otherwise make every program
// on it a display client).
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

private:
    struct Relays;

    // Adds the Unix and TCP sockets of the network namespace whose diagnostics `channel` reads.
    std::expected<void, int> readNamespace(const platform::fs::UniqueFd& channel, const platform::layout::Layout& layout);

    std::unordered_set<std::uint64_t> clients_;                // inodes of the clients' ends
    std::unordered_map<std::uint64_t, std::uint64_t> peers_;   // each connected socket's peer, by inode
    std::shared_ptr<Relays> relays_;                           // found at the first question they answer
};

} // namespace quenlith::policyd
