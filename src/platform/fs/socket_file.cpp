#include "platform/fs/socket_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/fs/at.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::fs {
namespace {

bool ownSocketWithOneLink(const struct stat& st) {
    return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

SocketFileIdentity identityOf(const struct stat& st) { return SocketFileIdentity{st.st_dev, st.st_ino}; }

// An address that reaches `target` through an open descriptor, so its length does not depend on where
// the folder is.
std::optional<sockaddr_un> addressThrough(int descriptor, const std::string& target = {}) {
    std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    if (!target.empty()) {
        path += "/" + target;
    }
    sockaddr_un address{};
    if (path.size() + 1 > sizeof address.sun_path) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Whether a process still accepts connections on the socket file `name`.
bool accepts(int folder, const std::string& name) {
    const auto file = openAt(folder, name, O_PATH);
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const auto address = file ? addressThrough(file->get()) : std::nullopt;
    if (!address || !probe) {
        return false;
    }
    // A full backlog (EAGAIN) is someone listening too.
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 ||
           errno == EAGAIN || errno == EINPROGRESS;
}

Result<void> setMode(int folder, const std::string& name, mode_t mode) {
    if (::fchmodat(folder, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) {
        return {};
    }
    // Without the library's support for the flag: the entry was just found to be a socket, no link.
    if ((errno != ENOTSUP && errno != EOPNOTSUPP) || ::fchmodat(folder, name.c_str(), mode, 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

// Removes the temporary name again while it still is the socket bound there.
void dropTemporary(int folder, const std::string& temporary, const std::optional<SocketFileIdentity>& bound) {
    const auto st = statAt(folder, temporary);
    if (st && bound && S_ISSOCK(st->st_mode) && identityOf(*st) == *bound) {
        (void)unlinkAt(folder, temporary);
    }
}

// Puts the listening socket at `temporary` in place of `name`, where `earlier` (when given) is an
// earlier socket of this user that may be replaced.
Result<void> putInPlace(int folder, const std::string& temporary, const std::string& name,
                        const std::optional<SocketFileIdentity>& earlier) {
    if (earlier) {
        // Swapped in one step, so the name never goes missing; what comes back is checked, and put
        // back when it is no longer the earlier socket.
        const auto exchanged = renameAt(folder, temporary, folder, name, RenameMode::exchange);
        if (exchanged) {
            const auto back = statAt(folder, temporary);
            if (back && ownSocketWithOneLink(*back) && identityOf(*back) == *earlier) {
                (void)unlinkAt(folder, temporary);
                return {};
            }
            (void)renameAt(folder, temporary, folder, name, RenameMode::exchange);
            return std::unexpected(EACCES);
        }
        if (exchanged.error() != ENOENT) {
            // A file system that cannot exchange names: the earlier socket goes first.
            const auto current = statAt(folder, name);
            if (!current || !ownSocketWithOneLink(*current) || identityOf(*current) != *earlier) {
                return std::unexpected(current || current.error() != ENOENT ? EACCES : exchanged.error());
            }
            (void)unlinkAt(folder, name);
        }
    }
    const auto renamed = renameAt(folder, temporary, folder, name, RenameMode::noReplace);
    if (renamed) {
        return {};
    }
    if (renamed.error() == EEXIST) {
        return std::unexpected(EACCES); // something appeared at the name meanwhile: it stays
    }
    if (renamed.error() == EINVAL) {
        // A file system without the flag: nothing may be at the name now.
        const auto current = statAt(folder, name);
        if (current || current.error() != ENOENT) {
            return std::unexpected(EACCES);
        }
        return renameAt(folder, temporary, folder, name);
    }
    return std::unexpected(renamed.error());
}

} // namespace

Result<SocketFileIdentity> listenAtSocketFile(int socket, int folder, const std::string& name,
                                              const SocketFileOptions& options) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return std::unexpected(EINVAL);
    }
    std::optional<SocketFileIdentity> earlier;
    if (const auto existing = statAt(folder, name)) {
        if (!ownSocketWithOneLink(*existing)) {
            return std::unexpected(EACCES);
        }
        if (options.refuseListening && accepts(folder, name)) {
            return std::unexpected(EADDRINUSE);
        }
        earlier = identityOf(*existing);
    } else if (existing.error() != ENOENT) {
        return std::unexpected(EACCES);
    }

    // A name of this process alone; one left by a process that ended between bind and rename (and had
    // this process id) is its stale socket.
    static std::atomic<unsigned> sequence{0};
    const std::string temporary =
        ".socket-" + std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1));
    if (const auto left = statAt(folder, temporary)) {
        if (!ownSocketWithOneLink(*left)) {
            return std::unexpected(EACCES);
        }
        (void)unlinkAt(folder, temporary);
    }
    const auto address = addressThrough(folder, temporary);
    if (!address) {
        return std::unexpected(ENAMETOOLONG);
    }
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return std::unexpected(errno);
    }
    std::optional<SocketFileIdentity> bound;
    const auto failed = [&](int error) -> Result<SocketFileIdentity> {
        dropTemporary(folder, temporary, bound);
        return std::unexpected(error);
    };
    const auto made = statAt(folder, temporary);
    if (!made || !ownSocketWithOneLink(*made)) {
        return std::unexpected(EACCES); // not ours to remove
    }
    bound = identityOf(*made);
    if (::listen(socket, options.backlog) != 0) {
        return failed(errno);
    }
    if (const auto moded = setMode(folder, temporary, options.mode); !moded) {
        return failed(moded.error());
    }
    if (const auto placed = putInPlace(folder, temporary, name, earlier); !placed) {
        return failed(placed.error());
    }
    return *bound;
}

void removeSocketFile(int folder, const std::string& name, const SocketFileIdentity& identity) {
    const auto st = statAt(folder, name);
    if (st && S_ISSOCK(st->st_mode) && st->st_uid == ::geteuid() && identityOf(*st) == identity) {
        (void)unlinkAt(folder, name);
    }
}

} // namespace quenlith::platform::fs
