#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <unordered_set>

#include "platform/layout/layout.hpp"

namespace quenlith::policyd {

// Which processes are display clients: they hold a Unix socket connected to the socket of an X11
// server ("/tmp/.X11-unix/X<n>", also under that abstract name) or of a Wayland compositor
// ("/run/user/<uid>/wayland-<name>"), both under the Layout's root.
//
// The kernel's table of Unix sockets (/proc/net/unix) names the servers' sockets but not who is at the
// other end; the socket-diagnostics interface (NETLINK_SOCK_DIAG, the table `ss` reads) gives both:
// each connection the server accepted carries the server's socket name and the inode of the client's
// end. A process is a display client when one of its descriptors (/proc/<pid>/fd, "socket:[inode]")
// is such a client end. One reading of the table serves a whole scan.
class PolicyDisplayConnections {
public:
    // Reads the table once. The errno when it cannot be read.
    static std::expected<PolicyDisplayConnections, int> read(const platform::layout::Layout& layout);

    // Whether the socket name (as the table gives it; an abstract name starts with NUL) is a display
    // server's socket under `layout`.
    static bool isDisplaySocketName(const platform::layout::Layout& layout, std::string_view name);

    // Whether process `pid` holds the client end of a display connection. False for a process whose
    // descriptors cannot be read (it ended).
    bool isDisplayClient(pid_t pid) const;

private:
    std::unordered_set<std::uint64_t> clients_; // inodes of the clients' ends
};

} // namespace quenlith::policyd
