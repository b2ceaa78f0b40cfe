#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/fs/result.hpp"

namespace quenlith::platform::fs {

// The file that names a listening Unix socket.
struct SocketFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const SocketFileIdentity&, const SocketFileIdentity&) = default;
};

struct SocketFileOptions {
    mode_t mode = 0600; // of the socket file, set before it appears
    int backlog = 16;
    // An earlier socket of this user at the name is replaced; one that still accepts connections is
    // refused with EADDRINUSE instead when this is set.
    bool refuseListening = false;
};

// Makes the unbound Unix stream socket `socket` listen at `name` in the open folder `folder`, so that
// the name appears only once it accepts: the socket is bound under a temporary name in the same
// folder, listens, gets its mode and is then renamed into place. A client that finds the file is
// never refused for connecting too early, and one that waits for the folder to change is woken when
// it can connect.
//
// At `name` only an earlier socket of this user with one link is replaced (atomically where the file
// system can exchange two names); anything else there (a file, a link, another user's socket, a socket
// with more links) is refused with EACCES and left as it was, also when it appears meanwhile. Other
// failures carry the failing call's errno; nothing is left behind.
//
// The folder may belong to another user (root makes sockets in a user's folder), who may rename
// anything over any name at any moment: no step acts on what a name resolves to without checking it.
// The mode is given through a descriptor of the bound file, opened without following a link and
// checked to be it, and a call whose file no longer has the name at its end refuses with EACCES. The
// socket is bound through the folder's descriptor, so the folder's path may be of any length.
Result<SocketFileIdentity> listenAtSocketFile(int socket, int folder, const std::string& name,
                                              const SocketFileOptions& options = {});

// Removes `name` from `folder` only while it is still the socket file `identity` of this user: a
// newer server's socket at the same name stays.
void removeSocketFile(int folder, const std::string& name, const SocketFileIdentity& identity);

} // namespace quenlith::platform::fs
