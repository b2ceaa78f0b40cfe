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
#include "platform/fs/socket_address.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/fs/path_component.hpp"

namespace quenlith::platform::fs {
namespace {

bool ownSocketWithOneLink(const struct stat& st) {
    return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

SocketFileIdentity identityOf(const struct stat& st) { return SocketFileIdentity{st.st_dev, st.st_ino}; }

// Whether a process still accepts connections on the socket file `name`.
bool accepts(int folder, const std::string& name) {
    const auto file = openAt(folder, name, O_PATH);
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const auto address = file ? addressInFolder(file->get()) : std::nullopt;
    if (!address || !probe) {
        return false;
    }
    // A full backlog (EAGAIN) is someone listening too.
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 ||
           errno == EAGAIN || errno == EINPROGRESS;
}

// Gives the socket file bound at `name` its mode. The folder is the user's to change at any moment, so
// the change never resolves the name: the entry is opened without following a link, checked to be the
// socket just bound, and changed through that descriptor, which reaches exactly the opened file. There
// is no fallback that follows a link.
Result<void> setMode(int folder, const std::string& name, const SocketFileIdentity& bound, mode_t mode) {
    const auto file = openAt(folder, name, O_PATH);
    if (!file) {
        return std::unexpected(file.error() == ENOENT ? EACCES : file.error());
    }
    const auto st = statFd(file->get());
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!ownSocketWithOneLink(*st) || identityOf(*st) != bound) {
        return std::unexpected(EACCES);
    }
    const std::string through = "/proc/self/fd/" + std::to_string(file->get());
    if (::chmod(through.c_str(), mode) != 0) {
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
    if (!isSinglePathComponent(name)) {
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
    const auto address = addressInFolder(folder, temporary);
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
    if (const auto moded = setMode(folder, temporary, *bound, options.mode); !moded) {
        return failed(moded.error());
    }
    if (const auto placed = putInPlace(folder, temporary, name, earlier); !placed) {
        return failed(placed.error());
    }
    // What now has the name is checked too: another entry moved there meanwhile is not reported as
    // this listener (and is not removed: it is not ours).
    const auto placed = statAt(folder, name);
    if (!placed || !S_ISSOCK(placed->st_mode) || identityOf(*placed) != *bound) {
        return std::unexpected(EACCES);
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
