#include "platform/xpc/peer_process_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/codesign/system_code.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/roots_own_code.hpp"
#include "platform/layout/layout.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "platform/xpc/peer_refusal.hpp"
#include "platform/xpc/peer_threads.hpp"

namespace quenlith::platform::xpc {
namespace {

// /proc/<pid>/environ and /maps of any program we verify stay far below this.
constexpr std::size_t kMaximumProcText = 16 * 1024 * 1024;

// The variables of glibc's secure-execution list that make the loader or libc load code, and how each
// names its paths. (The list's other variables name data, options or output files.)
struct LoaderVariable {
    std::string_view name;
    std::string_view separators; // between paths
    bool allowsBareNames;        // a library name without '/', searched in the library path
};

constexpr std::array kLoaderVariables{
    LoaderVariable{"LD_PRELOAD", " :", true},
    LoaderVariable{"LD_AUDIT", ":", true},
    LoaderVariable{"LD_LIBRARY_PATH", ":;", false},
    LoaderVariable{"GCONV_PATH", ":", false},
    LoaderVariable{"LD_ORIGIN_PATH", ":", false},
    LoaderVariable{"GETCONF_DIR", "", false},
};

bool isBelow(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// Every component of the absolute `path` as written, from "/" down, is root's alone by the one rule for
// code (a symbolic link, whose own mode means nothing, need only be root's on such a file system).
bool componentsClosed(const std::filesystem::path& path) {
    std::filesystem::path prefix = "/";
    auto check = [](const std::filesystem::path& p) {
        fs::UniqueFd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !fs::onCodeFileSystem(fd.get())) {
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            return st.st_uid == 0;
        }
        return fs::ownedByRootAlone(st, S_ISDIR(st.st_mode) ? fs::RootsAloneKind::folder : fs::RootsAloneKind::file);
    };
    if (!check(prefix)) {
        return false;
    }
    for (const auto& part : path.relative_path()) {
        if (part.empty()) {
            continue;
        }
        prefix /= part;
        if (!check(prefix)) {
            return false;
        }
    }
    return true;
}

// One /proc file of the peer, read through its held folder.
fs::Result<std::string> readProcFile(int directory, const char* name) {
    auto fd = fs::openAt(directory, name, O_RDONLY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return fs::readAll(fd->get(), kMaximumProcText);
}

std::expected<void, PeerTrustError> checkNamespaces(const Peer& peer) {
    for (const char* kind : {"pid", "user"}) {
        const std::string link = std::string("ns/") + kind;
        struct stat theirs {};
        struct stat ours {};
        if (::fstatat(peer.processDirectory(), link.c_str(), &theirs, 0) != 0) {
            const int error = errno;
            if (denied(error) && peer.identity().uid == 0) {
                continue;
            }
            return readFailure(error, std::string(kind) + " namespace");
        }
        if (::stat(("/proc/self/" + link).c_str(), &ours) != 0) {
            return refuse(PeerRefusal::unreadable, std::string("this process's own ") + kind + " namespace is unknown");
        }
        if (theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino) {
            return refuse(PeerRefusal::otherNamespace, std::string("it runs in another ") + kind + " namespace");
        }
    }
    return {};
}

std::expected<void, PeerTrustError> checkEnvironment(const Peer& peer) {
    const auto environment = readProcFile(peer.processDirectory(), "environ");
    if (!environment) {
        if (denied(environment.error()) && peer.identity().uid == 0) {
            return {};
        }
        return readFailure(environment.error(), "environment");
    }
    if (const auto problem = loaderVariableProblem(*environment, isRootClosedPath)) {
        return refuse(PeerRefusal::loaderVariable, *problem);
    }
    return {};
}

std::expected<void, PeerTrustError> checkMappings(const Peer& peer, const std::filesystem::path& ownCode) {
    const auto maps = readProcFile(peer.processDirectory(), "maps");
    if (!maps) {
        if (denied(maps.error()) && peer.identity().uid == 0) {
            return {};
        }
        return readFailure(maps.error(), "memory map");
    }
    // The running image as the kernel prints its path (as in the map, " (deleted)" included): the code
    // check verified that very file through /proc/<pid>/exe.
    std::string image(4096, '\0');
    const ssize_t length = ::readlinkat(peer.processDirectory(), "exe", image.data(), image.size());
    if (length < 0) {
        return readFailure(errno, "image");
    }
    image.resize(static_cast<std::size_t>(length));
    std::error_code ec;
    const auto own = std::filesystem::canonical(ownCode, ec);
    const std::string ownText = ec ? std::string() : own.string();
    const bool ownIsFolder = !ec && std::filesystem::is_directory(own, ec);
    const layout::Layout system;
    codesign::RootFolderMemo folders;

    const auto allowed = [&](std::string_view path) {
        if (path == image) {
            return true;
        }
        if (path.ends_with(proc::kRemovedImageMark)) {
            // Replaced since it was mapped: only root could have put it in, and taken it out of, a
            // root-closed platform folder.
            const std::filesystem::path gone(proc::withoutRemovedImageMark(path));
            const std::string text = gone.string();
            return (isBelow(text, "/usr") || isBelow(text, "/bin")) && isRootClosedPath(gone.parent_path());
        }
        if (ownIsFolder && isBelow(path, ownText)) {
            return true;
        }
        return codesign::isPlatformCode(system, std::filesystem::path(path), folders);
    };
    if (const auto foreign = foreignExecutableMapping(*maps, allowed)) {
        return refuse(PeerRefusal::foreignCode, "it runs code from " + *foreign);
    }
    return {};
}

} // namespace

std::optional<std::string> loaderVariableProblem(std::string_view environment,
                                                 const std::function<bool(const std::filesystem::path&)>& acceptPath) {
    while (!environment.empty()) {
        const auto end = environment.find('\0');
        const std::string_view entry = environment.substr(0, end);
        environment = end == std::string_view::npos ? std::string_view{} : environment.substr(end + 1);
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = entry.substr(0, equals);
        const std::string_view value = entry.substr(equals + 1);
        for (const auto& variable : kLoaderVariables) {
            if (name != variable.name || value.empty()) {
                continue;
            }
            std::string_view rest = value;
            for (;;) {
                const auto cut = variable.separators.empty() ? std::string_view::npos
                                                             : rest.find_first_of(variable.separators);
                const std::string_view item = rest.substr(0, cut);
                if (item.empty()) {
                    // A list of libraries skips empty entries; in a list of folders one means ".".
                    if (!variable.allowsBareNames) {
                        return std::string(name) + " holds an empty entry (the current folder)";
                    }
                } else if (item.find('$') != std::string_view::npos) {
                    return std::string(name) + " holds a path the loader expands: " + std::string(item);
                } else if (item.find('/') == std::string_view::npos && variable.allowsBareNames) {
                    // A library name, searched like the program's own libraries.
                } else if (item.front() != '/') {
                    return std::string(name) + " names a relative path: " + std::string(item);
                } else if (!acceptPath(std::filesystem::path(item))) {
                    return std::string(name) + " names a path that is not root's alone: " + std::string(item);
                }
                if (cut == std::string_view::npos) {
                    break;
                }
                rest = rest.substr(cut + 1);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> foreignExecutableMapping(std::string_view maps,
                                                    const std::function<bool(std::string_view path)>& allowed) {
    while (!maps.empty()) {
        const auto end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps = end == std::string_view::npos ? std::string_view{} : maps.substr(end + 1);
        // address perms offset device inode [path]
        std::string_view fields[5];
        bool complete = true;
        for (auto& field : fields) {
            const auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) {
                complete = false;
                break;
            }
            line.remove_prefix(start);
            const auto stop = line.find(' ');
            field = line.substr(0, stop);
            line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
        }
        if (!complete || fields[1].size() < 3 || fields[1][2] != 'x') {
            continue;
        }
        const auto start = line.find_first_not_of(' ');
        const std::string_view path = start == std::string_view::npos ? std::string_view{} : line.substr(start);
        if (path.empty() || path.front() != '/') {
            continue; // anonymous memory, "[vdso]" and the like
        }
        if (!allowed(path)) {
            return std::string(path);
        }
    }
    return std::nullopt;
}

bool isRootClosedPath(const std::filesystem::path& path) {
    if (!path.is_absolute() || !componentsClosed(path)) {
        return false;
    }
    const auto resolved = fs::realPath(path.string());
    return resolved && componentsClosed(*resolved);
}

std::expected<void, PeerTrustError> checkPeerProcess(const Peer& peer) {
    if (!peer.isIdentified()) {
        return refuse(PeerRefusal::notIdentified, "no process was named by the kernel");
    }
    if (auto checked = checkNamespaces(peer); !checked) {
        return checked;
    }
    if (auto checked = checkNoThreadTraced(peer); !checked) {
        return checked;
    }
    return checkEnvironment(peer);
}

std::expected<void, PeerTrustError> checkPeerMappings(const Peer& peer, const std::filesystem::path& ownCode) {
    if (!peer.isIdentified()) {
        return refuse(PeerRefusal::notIdentified, "no process was named by the kernel");
    }
    return checkMappings(peer, ownCode);
}

} // namespace quenlith::platform::xpc
