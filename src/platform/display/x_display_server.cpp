#include "platform/display/x_display_server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs/socket_address.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::display {
namespace {

template <class Reply>
struct FreeReply {
    void operator()(Reply* reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply<Reply>>;

bool sameNamespace(pid_t pid, const char* kind) {
    char theirs[64];
    char ours[64];
    std::snprintf(theirs, sizeof theirs, "/proc/%d/ns/%s", static_cast<int>(pid), kind);
    std::snprintf(ours, sizeof ours, "/proc/self/ns/%s", kind);
    struct stat a {};
    struct stat b {};
    return ::stat(theirs, &a) == 0 && ::stat(ours, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How long one question to a display server may take. A client that holds the server grabbed stops it
// from answering anyone, and a socket that only looks like a server's never answers: neither may hold
// up the daemon.
constexpr std::chrono::milliseconds kAnswerLimit{1500};

// Shuts the socket `fd` down when a question runs past its limit: the X library then sees the
// connection fail instead of waiting on.
class AnswerDeadline {
public:
    explicit AnswerDeadline(int fd) : fd_(fd), thread_([this] { watch(); }) {}
    ~AnswerDeadline() {
        {
            platform::locks::LockGuard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    AnswerDeadline(const AnswerDeadline&) = delete;
    AnswerDeadline& operator=(const AnswerDeadline&) = delete;

    void armAnswerDeadline() {
        platform::locks::LockGuard lock(mutex_);
        deadline_ = std::chrono::steady_clock::now() + kAnswerLimit;
        changed_.notify_all();
    }
    void disarmAnswerDeadline() {
        platform::locks::LockGuard lock(mutex_);
        deadline_.reset();
    }

private:
    void watch() {
        platform::locks::UniqueLock lock(mutex_);
        while (!stopping_) {
            if (!deadline_) {
                changed_.wait(lock);
            } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                       std::chrono::steady_clock::now() >= *deadline_) {
                ::shutdown(fd_, SHUT_RDWR);
                deadline_.reset();
            }
        }
    }

    const int fd_;
    platform::locks::CheckedMutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool stopping_ = false;
    std::thread thread_;
};

// The X library writes to the server's socket without MSG_NOSIGNAL: a server that closed its end, or a
// socket the deadline shut down, would end the whole daemon with SIGPIPE. While one of these lives, the
// signal is held back on this thread, and one that a write raised meanwhile is taken off again.
class BrokenPipeHeld {
public:
    BrokenPipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        ::sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~BrokenPipeHeld() {
        if (!pendingBefore_) {
            const timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    BrokenPipeHeld(const BrokenPipeHeld&) = delete;
    BrokenPipeHeld& operator=(const BrokenPipeHeld&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool pendingBefore_ = false;
};

// Arms `deadline` for one question.
class Asking {
public:
    explicit Asking(AnswerDeadline& deadline) : deadline_(deadline) { deadline_.armAnswerDeadline(); }
    ~Asking() { deadline_.disarmAnswerDeadline(); }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;

private:
    const BrokenPipeHeld held_;
    AnswerDeadline& deadline_;
};

class XDisplay final : public DisplayServer {
public:
    XDisplay(xcb_connection_t* connection, std::unique_ptr<AnswerDeadline> deadline)
        : connection_(connection), deadline_(std::move(deadline)) {}
    ~XDisplay() override {
        deadline_.reset();
        const BrokenPipeHeld held;
        xcb_disconnect(connection_);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    std::expected<bool, DisplayError> servesClientIds() {
        const Asking asking(*deadline_);
        const auto version = ReplyPtr<xcb_res_query_version_reply_t>(
            xcb_res_query_version_reply(connection_, xcb_res_query_version(connection_, 1, 2), nullptr));
        if (!version) {
            return std::unexpected(DisplayError::noClientList);
        }
        return version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2);
    }

    std::expected<std::vector<DisplayClient>, DisplayError> clients() override {
        const Asking asking(*deadline_);
        // Every client (those the server knows no process of included), then the processes it knows.
        const auto listed = ReplyPtr<xcb_res_query_clients_reply_t>(
            xcb_res_query_clients_reply(connection_, xcb_res_query_clients(connection_), nullptr));
        auto pids = pidsOf(0);
        if (!listed || !pids) {
            return std::unexpected(DisplayError::protocol);
        }
        std::vector<DisplayClient> out;
        const auto* client = xcb_res_query_clients_clients(listed.get());
        const int count = xcb_res_query_clients_clients_length(listed.get());
        for (int i = 0; i < count; ++i) {
            const std::uint32_t base = client[i].resource_base;
            if (base == 0) {
                continue; // the server's own
            }
            const auto pid = pids->find(base);
            out.push_back({base, pid != pids->end() ? std::optional<pid_t>(pid->second) : std::nullopt});
        }
        return out;
    }

    std::expected<bool, DisplayError> disconnect(const DisplayClient& client) override {
        if (client.resourceBase == 0) {
            return false; // 0 would close every client kept after its end
        }
        const Asking asking(*deadline_);
        // While the server is held, no other client's request runs and no client leaves: the client
        // checked is the client closed.
        xcb_grab_server(connection_);
        const auto pids = pidsOf(client.resourceBase);
        const auto now = pids ? pids->find(client.resourceBase) : std::map<std::uint32_t, pid_t>::const_iterator{};
        const bool same = pids && (now != pids->end() ? std::optional<pid_t>(now->second) : std::nullopt) == client.pid;
        // The server closes a client named by one of its resources, never by its base alone.
        const auto resource = same ? resourceOf(client.resourceBase) : std::nullopt;
        xcb_void_cookie_t killed{};
        if (resource) {
            killed = xcb_kill_client_checked(connection_, *resource);
        }
        xcb_ungrab_server(connection_);
        xcb_flush(connection_); // the server stays held until the release leaves this side
        if (!pids) {
            return std::unexpected(DisplayError::protocol);
        }
        if (!resource) {
            return false;
        }
        if (xcb_generic_error_t* error = xcb_request_check(connection_, killed)) {
            std::free(error);
            return false; // no such client any more
        }
        if (xcb_connection_has_error(connection_) != 0) {
            return std::unexpected(DisplayError::protocol);
        }
        return true;
    }

private:
    // One resource of the client whose base is `base`; none for a client that has made none (it has no
    // window either) or that has gone.
    std::optional<std::uint32_t> resourceOf(std::uint32_t base) {
        const xcb_res_resource_id_spec_t every{0, 0};
        xcb_generic_error_t* error = nullptr;
        const auto reply = ReplyPtr<xcb_res_query_resource_bytes_reply_t>(xcb_res_query_resource_bytes_reply(
            connection_, xcb_res_query_resource_bytes(connection_, base, 1, &every), &error));
        std::free(error);
        if (!reply) {
            return std::nullopt;
        }
        for (auto it = xcb_res_query_resource_bytes_sizes_iterator(reply.get()); it.rem > 0;
             xcb_res_resource_size_value_next(&it)) {
            if (it.data->size.spec.resource != 0) {
                return it.data->size.spec.resource;
            }
        }
        return std::nullopt;
    }

    // The processes of the clients `client` names (0: every client), by resource base. A client whose
    // credentials the server could not read is left out; a client that no longer exists gives an error.
    std::optional<std::map<std::uint32_t, pid_t>> pidsOf(std::uint32_t client) {
        xcb_res_client_id_spec_t spec{client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        xcb_generic_error_t* error = nullptr;
        const auto reply = ReplyPtr<xcb_res_query_client_ids_reply_t>(xcb_res_query_client_ids_reply(
            connection_, xcb_res_query_client_ids(connection_, 1, &spec), &error));
        if (error != nullptr) {
            std::free(error);
            return client == 0 ? std::nullopt : std::optional(std::map<std::uint32_t, pid_t>{});
        }
        if (!reply) {
            return std::nullopt;
        }
        std::map<std::uint32_t, pid_t> pids;
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                xcb_res_client_id_value_value_length(it.data) >= 1) {
                pids[it.data->spec.client] = static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
            }
        }
        return pids;
    }

    xcb_connection_t* connection_;
    std::unique_ptr<AnswerDeadline> deadline_;
};

} // namespace

std::expected<XServerSocket, DisplayError> connectToRootXServer(const std::filesystem::path& socket) {
    struct stat file {};
    if (::lstat(socket.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode) || file.st_uid != 0) {
        return std::unexpected(DisplayError::unreachable);
    }
    fs::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection || !fs::connectToSocketFile(connection.get(), socket)) {
        return std::unexpected(DisplayError::unreachable);
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0 || peer.pid <= 0 ||
        !sameNamespace(peer.pid, "pid")) {
        return std::unexpected(DisplayError::unreachable);
    }
    return XServerSocket{std::move(connection), peer.pid};
}

std::expected<std::unique_ptr<DisplayServer>, DisplayError> openXDisplay(XServerSocket socket,
                                                                         const std::optional<XCredential>& credential) {
    std::string name = credential ? credential->name : std::string();
    std::string data = credential ? credential->data : std::string();
    xcb_auth_info_t authority{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()), data.data()};
    const int fd = socket.connection.get();
    auto deadline = std::make_unique<AnswerDeadline>(fd);
    xcb_connection_t* connection = nullptr;
    {
        const Asking asking(*deadline);
        // The connection takes the descriptor, and closes it with itself.
        connection = xcb_connect_to_fd(socket.connection.release(), credential ? &authority : nullptr);
    }
    if (xcb_connection_has_error(connection) != 0) {
        deadline.reset();
        const BrokenPipeHeld held;
        xcb_disconnect(connection);
        return std::unexpected(DisplayError::unreachable);
    }
    auto display = std::make_unique<XDisplay>(connection, std::move(deadline));
    const auto serves = display->servesClientIds();
    if (!serves || !*serves) {
        return std::unexpected(DisplayError::noClientList);
    }
    return display;
}

} // namespace quenlith::platform::display
