/*
 * Obtains a listening Unix socket, either handed over through the environment or bound at a path,
 * and turns each client it accepts into a Connection. The socket waits in socket_ until the first
 * resume moves it into an AcceptLoop, whose callback runs accept for each client. There the
 * client's process is identified and the hook decides whether the connection is kept. mutex_
 * guards the hook, the loop and the state flags, while fileMutex_ guards the record of the bound
 * file. Invalidation is final: a later resume does nothing.
 */
#include "platform/xpc/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/fs/at.hpp"
#include "platform/xpc/peer_trust.hpp"


namespace quenlith::platform::xpc {
namespace {

ListenerError error(int code, std::string message) {
    // Appends the system's text for the code, so an EACCES while making the socket reads "socket:
    // Permission denied".
    return ListenerError{code, std::move(message) + ": " + std::strerror(code)};
}

std::optional<long> number(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    long value = 0;
    const auto end = text + std::strlen(text);
    // The whole text must be a decimal number: "3" gives 3, while "3x", " 3", "+3" and a number
    // too large for long give no value.
    const auto [at, ec] = std::from_chars(text, end, value);
    if (ec != std::errc{} || at != end) {
        return std::nullopt;
    }
    return value;
}

bool isListeningUnixStream(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) {
        return false;
    }
    // getsockopt overwrites length with the size it stored, so it is set again before each call.
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) {
        return false;
    }
    length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value == 1;
}

} // namespace

Listener::Listener(fs::UniqueFd socket, std::filesystem::path ownPath, OwnFile ownFile)
    : socket_(std::move(socket)), ownPath_(std::move(ownPath)), ownFile_(std::move(ownFile)) {}

Listener::~Listener() {
    if (acceptLoop_) {
        acceptLoop_->cancel();
    }
    removeOwnFile();
}

void Listener::removeOwnFile() {
    // Only the file this listener bound: a newer listener's socket at the path stays.
    locks::LockGuard lock(fileMutex_);
    // An empty folder descriptor means there is no file to remove. Resetting it below makes a
    // second call do nothing, so invalidate followed by the destructor removes the file once.
    if (ownFile_.folder) {
        fs::removeSocketFile(ownFile_.folder.get(), ownFile_.name, ownFile_.identity);
        ownFile_.folder.reset();
    }
}

std::expected<std::shared_ptr<Listener>, ListenerError> Listener::handedOver(std::string_view serviceName) {
    const auto pid = number(std::getenv("LISTEN_PID"));
    const auto count = number(std::getenv("LISTEN_FDS"));
    // Children inherit the environment, so the pid must be this process's own; otherwise the
    // variables were meant for another process.
    if (!pid || !count || *pid != ::getpid() || *count < 1 || *count > 64) {
        return std::unexpected(ListenerError{ENOENT, "no socket was handed over"});
    }
    std::vector<std::string> names;
    if (const char* list = std::getenv("LISTEN_FDNAMES")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            names.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    int fd = -1;
    for (long i = 0; i < *count; ++i) {
        const bool named = static_cast<std::size_t>(i) < names.size();
        // Handed-over descriptors start at 3, in the order of their names. With LISTEN_FDS=2 and
        // LISTEN_FDNAMES=api:admin, the service "admin" matches at i = 1 and gets descriptor 4. A
        // single socket with no names at all is taken whatever the service is called.
        if ((named && names[static_cast<std::size_t>(i)] == serviceName) || (!named && *count == 1 && names.empty())) {
            fd = 3 + static_cast<int>(i);
            break;
        }
    }
    if (fd < 0) {
        return std::unexpected(ListenerError{ENOENT, "no handed-over socket is named " + std::string(serviceName)});
    }
    if (!isListeningUnixStream(fd)) {
        return std::unexpected(ListenerError{ENOTSOCK, "the handed-over descriptor is not a listening Unix socket"});
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Accepted sockets inherit it: even bytes a client writes before it is accepted carry credentials.
    enablePassCredentials(fd);
    return std::shared_ptr<Listener>(new Listener(fs::UniqueFd(fd), {}));
}

std::expected<std::shared_ptr<Listener>, ListenerError> Listener::atPath(const std::filesystem::path& path,
                                                                         mode_t folderMode) {
    const std::string text = path.string();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path().parent_path(), ec);
    // Remembers whether the folder was created here, since only then is its mode set below; a
    // folder that already existed keeps its mode.
    const bool made = ::mkdir(path.parent_path().c_str(), folderMode) == 0;
    // Judged on the folder as opened (not followed through a link), which the socket is then made in.
    auto folderFD = fs::openDirectory(path.parent_path().string());
    if (made && folderFD) {
        (void)fs::changeMode(folderFD->get(), folderMode); // not narrowed by the umask
    }
    const auto folder = folderFD ? fs::statFd(folderFD->get()) : fs::Result<struct stat>(std::unexpected(folderFD.error()));
    // The folder must belong to this user or root and be writable by its owner alone: 0755 & 022
    // is 0 and passes, 0775 & 022 is 020 and is refused. Anyone else able to write there could
    // replace the socket file.
    if (!folder || (folder->st_uid != ::geteuid() && folder->st_uid != 0) || (folder->st_mode & 022) != 0) {
        return std::unexpected(ListenerError{EPERM, "unsafe socket folder " + path.parent_path().string()});
    }
    fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || !enablePassCredentials(fd.get())) {
        return std::unexpected(error(errno, "socket"));
    }
    // Whoever may enter the folder may connect; peers are identified and checked on each connection.
    fs::SocketFileOptions options;
    // Connecting to a Unix socket needs write permission on its file, hence write for everyone.
    options.mode = 0666;
    options.backlog = SOMAXCONN;
    options.refuseListening = true;
    const std::string name = path.filename().string();
    const auto bound = fs::listenAtSocketFile(fd.get(), folderFD->get(), name, options);
    if (!bound) {
        if (bound.error() == EADDRINUSE) {
            return std::unexpected(ListenerError{EADDRINUSE, "another process listens at " + text});
        }
        return std::unexpected(error(bound.error(), "listen " + text));
    }
    // Keeps the folder's descriptor and the bound file's identity, so removal later works on this
    // same folder even if its path has been renamed.
    return std::shared_ptr<Listener>(new Listener(std::move(fd), path, OwnFile{std::move(*folderFD), name, *bound}));
}

std::expected<std::shared_ptr<Listener>, ListenerError> Listener::forService(const layout::Layout& layout,
                                                                             std::string_view serviceName) {
    // Any error from the handover, not just an absent one, leads on to binding the path.
    if (auto handed = handedOver(serviceName)) {
        return handed;
    }
    return atPath(layout.serviceSocket(serviceName), 0755);
}

std::expected<std::shared_ptr<Listener>, ListenerError> Listener::forUserService(const layout::Layout& layout,
                                                                                 uid_t uid,
                                                                                 std::string_view serviceName) {
    if (auto handed = handedOver(serviceName)) {
        return handed;
    }
    return atPath(layout.userServiceSocket(uid, serviceName), 0700);
}

void Listener::setAcceptHook(AcceptHook hook) {
    locks::LockGuard lock(mutex_);
    hook_ = std::move(hook);
}

void Listener::resume() {
    locks::LockGuard lock(mutex_);
    if (invalidated_) {
        return;
    }
    // The socket has already gone to the loop, so a repeated call can only continue a paused loop
    // and never starts a second one.
    if (resumed_) {
        if (acceptLoop_) {
            acceptLoop_->resume();
        }
        return;
    }
    resumed_ = true;
    // The loop answers on a worker of the global queue; the listener itself holds no thread.
    auto loop = AcceptLoop::start(std::move(socket_), dispatch::systemDispatcher()->globalQueue(),
                                  [weak = weak_from_this()](fs::UniqueFd client) {
                                      // The listener owns the loop, so a strong reference here
                                      // would keep both alive for good. Once the listener is gone,
                                      // the client is dropped and its descriptor closed.
                                      if (const auto self = weak.lock()) {
                                          self->accept(std::move(client));
                                      }
                                  });
    if (loop) {
        acceptLoop_ = std::move(*loop);
    }
}

void Listener::suspend() {
    std::shared_ptr<AcceptLoop> loop;
    {
        locks::LockGuard lock(mutex_);
        // Only the pointer is copied under the lock; pausing happens outside it, so an accept that
        // needs mutex_ is not held up meanwhile.
        loop = acceptLoop_;
    }
    if (loop) {
        loop->pause();
    }
}

void Listener::invalidate() {
    std::shared_ptr<AcceptLoop> loop;
    {
        locks::LockGuard lock(mutex_);
        if (invalidated_) {
            return;
        }
        invalidated_ = true;
        // Lets go of whatever the hook captured, and makes an accept that has not yet copied it
        // turn its client away.
        hook_ = nullptr;
        loop = std::move(acceptLoop_);
    }
    if (loop) {
        loop->cancel();
    }
    removeOwnFile();
    // Closes the socket of a listener that was never resumed; after a resume it already belongs to
    // the loop.
    socket_.reset();
}

void Listener::accept(fs::UniqueFd client) {
    if (!enablePassCredentials(client.get())) {
        return;
    }
    auto peer = peerOfConnectedSocket(client.get());
    if (!peer) {
        return; // the client has already gone
    }
    AcceptHook hook;
    {
        locks::LockGuard lock(mutex_);
        // Called from a copy and without the lock, so the hook may itself use setAcceptHook,
        // suspend or invalidate, and an invalidate on another thread cannot destroy it during the
        // call.
        hook = hook_;
    }
    auto connection = Connection::make(std::move(client), std::move(*peer), Connection::Side::server);
    if (!hook || !hook(connection)) {
        connection->invalidate(); // closes it; nothing of the peer was read
        return;
    }
    connection->resume(); // greets the client first, unless the hook already resumed it
}

} // namespace quenlith::platform::xpc
