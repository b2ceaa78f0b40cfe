/*
 * Lays out a folder tree that belongs to a given user and opens listening sockets in it, to tell
 * later which of them a program connected to. The constructor makes the root, trustAnchors and
 * listenAt add to it, and each keeps what it makes in the user's name by chown, which needs root
 * when that is another user. The listening descriptors stay open until the destructor, which also
 * deletes the tree.
 */
#include "support/users_own_root.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quenlith::testing {

UsersOwnRoot::UsersOwnRoot(std::filesystem::path path, uid_t uid, gid_t gid)
    : path_(std::move(path)), uid_(uid), gid_(gid) {
    makeFolders(path_);
}

UsersOwnRoot::~UsersOwnRoot() {
    for (const auto& [socket, fd] : sockets_) {
        ::close(fd);
    }
    // Takes the error instead of an exception, which must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

platform::layout::Layout UsersOwnRoot::layout() const { return platform::layout::Layout(path_, path_ / "tools"); }

std::vector<std::string> UsersOwnRoot::environment() const {
    return {"QUENLITH_ROOT=" + path_.string(), "QUENLITH_TOOL_DIR=" + (path_ / "tools").string()};
}

// Walks up to the nearest path that exists, then makes the missing folders from the top down;
// those already there keep their owner and mode. For /tmp/a/b with only /tmp there, `missing`
// holds b, then a, and a is made first. The path has to be absolute, so that the walk ends at the
// root folder at the latest.
void UsersOwnRoot::makeFolders(const std::filesystem::path& folder) const {
    std::vector<std::filesystem::path> missing;
    for (auto at = folder; !std::filesystem::exists(at); at = at.parent_path()) {
        missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::filesystem::create_directory(*it);
        // Set explicitly, as the umask may have narrowed the mode the folder was made with.
        std::filesystem::permissions(*it, std::filesystem::perms(0755));
        if (::chown(it->c_str(), uid_, gid_) != 0) {
            throw std::runtime_error("cannot hand " + it->string() + " to the user");
        }
    }
}

void UsersOwnRoot::trustAnchors(const std::string& contents) {
    const auto file = layout().trustAnchors();
    makeFolders(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    if (::chown(file.c_str(), uid_, gid_) != 0) {
        throw std::runtime_error("cannot hand " + file.string() + " to the user");
    }
}

void UsersOwnRoot::listenAt(const std::filesystem::path& socket) {
    makeFolders(socket.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the ending zero byte: with a sun_path of 108 bytes, 107
    // characters fit and 108 do not.
    if (fd < 0 || socket.string().size() >= sizeof address.sun_path) {
        throw std::runtime_error("cannot make a socket at " + socket.string());
    }
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::chown(socket.c_str(), uid_, gid_) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen at " + socket.string());
    }
    // From here on the destructor closes the descriptor.
    sockets_.emplace_back(socket, fd);
}

std::vector<std::filesystem::path> UsersOwnRoot::reached() const {
    std::vector<std::filesystem::path> reached;
    for (const auto& [socket, fd] : sockets_) {
        // A connection waits in the queue, never accepted, even after its client closed it.
        pollfd ready{fd, POLLIN, 0};
        // A timeout of 0 looks without waiting, so only connections made before this call count.
        // Nothing is taken from the queue, and a later call reports the same socket again.
        if (::poll(&ready, 1, 0) == 1) {
            reached.push_back(socket);
        }
    }
    return reached;
}

} // namespace quenlith::testing
