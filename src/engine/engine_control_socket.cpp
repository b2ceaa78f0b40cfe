#include "engine/engine_control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine_contract.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/fs/socket_address.hpp"
#include "platform/fs/socket_file.hpp"
#include "platform/log/logger.hpp"
#include "platform/xpc/greeting.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::engine {
namespace {

namespace xpc = platform::xpc;
using Clock = std::chrono::steady_clock;

const platform::log::Logger& logger() {
    static const platform::log::Logger instance("com.quenlith.runtime", "control-socket");
    return instance;
}

std::unexpected<EngineSocketError> fail(int code) { return std::unexpected(EngineSocketError{code, std::nullopt}); }

void setTimeouts(int fd) {
    // Fixed, whatever the deadline: every read and write is non-blocking and polled anyway.
    const timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Waits until `fd` is ready for `event` before the deadline.
bool waitFor(int fd, short event, Clock::time_point deadline) {
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        const long long milliseconds = std::min<long long>((remaining + 999'999) / 1'000'000, INT_MAX);
        pollfd p{fd, event, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(milliseconds));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && (p.revents & event) != 0;
    }
}

// Exactly `count` bytes, each chunk written by the peer `trust` holds.
std::optional<std::string> readExactly(std::size_t count, int fd, const xpc::PeerTrust& trust,
                                       Clock::time_point deadline) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        if (!waitFor(fd, POLLIN, deadline)) {
            return std::nullopt;
        }
        auto* start = reinterpret_cast<std::uint8_t*>(bytes.data()) + done;
        const auto got = trust.receive(fd, std::span<std::uint8_t>(start, count - done), MSG_DONTWAIT);
        if (!got) {
            if (got.error().refusal) {
                logger().error("event=peer_refused reason=" + std::string(xpc::toString(got.error().refusal->reason)));
                return std::nullopt;
            }
            if (got.error().error == EINTR || got.error().error == EAGAIN) {
                continue;
            }
            return std::nullopt;
        }
        if (*got == 0) {
            return std::nullopt;
        }
        done += *got;
    }
    return bytes;
}

// One frame body, then the checks of a whole message: the peer still runs the image checked, untraced.
std::optional<std::string> readFrame(int fd, const xpc::PeerTrust& trust, Clock::time_point deadline) {
    const auto header = readExactly(4, fd, trust, deadline);
    if (!header) {
        return std::nullopt;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(header->data());
    const std::uint64_t length = std::uint64_t(b[0]) | (std::uint64_t(b[1]) << 8) | (std::uint64_t(b[2]) << 16) |
                                 (std::uint64_t(b[3]) << 24);
    if (length == 0 || length > EngineContract::maximumBytes) {
        return std::nullopt;
    }
    auto body = readExactly(static_cast<std::size_t>(length), fd, trust, deadline);
    if (!body) {
        return std::nullopt;
    }
    if (auto checked = trust.checkMessage(); !checked) {
        logger().error("event=peer_refused reason=" + std::string(xpc::toString(checked.error().reason)));
        return std::nullopt;
    }
    return body;
}

bool writeFrame(std::string_view body, int fd, Clock::time_point deadline) {
    if (body.empty() || body.size() > EngineContract::maximumBytes) {
        return false;
    }
    std::string frame;
    frame.reserve(body.size() + 4);
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    frame.append(body);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            return false;
        }
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return false;
        } else if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}

EnginePeerCheck defaultCheck(std::string_view identifier, platform::layout::Layout layout) {
    return [identifier = std::string(identifier), layout = std::move(layout)](int socket) -> std::optional<xpc::PeerTrust> {
        auto verified = EngineContract::verifySocket(socket, identifier, layout);
        if (!verified) {
            logger().error("event=peer_refused identifier=" + identifier + " reason=" +
                           std::string(xpc::toString(verified.error().reason)));
            return std::nullopt;
        }
        return std::move(*verified);
    };
}

// The reply slot of one connection: the handler fills it, the worker takes it once.
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable signalled;
    std::string value;
    bool replied = false;
    bool closed = false;
};

} // namespace

std::string EngineSocketError::description() const {
    if (storage) {
        return storage->description();
    }
    return std::strerror(code);
}

// The accept loop and the connection threads use the state without owning it: the owner waits for
// all of them before it goes, so the state always ends on the owner's thread and never on a thread
// that outlives it (at process exit that would tear down what the exit is already destroying).
struct EngineControlSocket::State {
    Options options;
    std::shared_ptr<platform::dispatch::Queue> queue;

    std::mutex lock; // guards every field below
    std::condition_variable threadsDone;
    int descriptor = -1;
    int parentDescriptor = -1;
    std::optional<platform::fs::SocketFileIdentity> socketIdentity; // of the file this server bound
    std::size_t clients = 0;  // connection threads not yet ended
    bool accepting = false;   // the accept loop's block has not yet left

    void acceptLoop(int listening, int started, const Handler& handler);
    void serve(int fd, const Handler& handler);
    void release();
};

EngineControlSocket::EngineControlSocket(Options options) : state_(std::make_shared<State>()) {
    if (options.socketPath.empty()) {
        options.socketPath = EngineContract::socketPath(options.layout);
    }
    if (!options.verifyClient) {
        options.verifyClient = defaultCheck(EngineContract::applicationIdentifier, options.layout);
    }
    if (!options.dispatcher) {
        options.dispatcher = platform::dispatch::systemDispatcher();
    }
    state_->queue = options.dispatcher->makeSerialQueue("com.quenlith.runtime.control");
    state_->options = std::move(options);
}

EngineControlSocket::EngineControlSocket() : EngineControlSocket(Options{}) {}

EngineControlSocket::~EngineControlSocket() {
    stop();
    std::unique_lock guard(state_->lock);
    state_->threadsDone.wait(guard, [this] { return state_->clients == 0 && !state_->accepting; });
}

const std::filesystem::path& EngineControlSocket::socketPath() const { return state_->options.socketPath; }

std::expected<void, EngineSocketError> EngineControlSocket::start(Handler handler) {
    const auto& path = state_->options.socketPath;
    const storage::QuenlithSafeStorage storage(state_->options.layout);
    auto folder = storage.openPreparedDirectory({path.parent_path().string()});
    if (!folder) {
        return std::unexpected(EngineSocketError{0, folder.error()});
    }
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return fail(EINVAL);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(EIO);
    }
    auto failClosing = [fd](int code) {
        ::close(fd);
        return fail(code == 0 ? EIO : code);
    };
    // Every chunk a client writes carries its credentials; accepted sockets inherit this.
    if (!xpc::enablePassCredentials(fd)) {
        return failClosing(errno);
    }
    // Only an earlier socket of this user is replaced, and the file appears only once it accepts.
    platform::fs::SocketFileOptions fileOptions;
    fileOptions.mode = 0600;
    fileOptions.backlog = listenBacklog;
    const auto bound = platform::fs::listenAtSocketFile(fd, folder->get(), name, fileOptions);
    if (!bound) {
        return failClosing(bound.error());
    }
    // The accept loop reads through a descriptor of its own, so stop() closing the listening one can
    // never leave it accepting on a number reused meanwhile.
    const int looping = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (looping < 0) {
        const int error = errno;
        platform::fs::removeSocketFile(folder->get(), name, *bound);
        return failClosing(error);
    }
    {
        std::lock_guard guard(state_->lock);
        state_->descriptor = fd;
        state_->parentDescriptor = folder->release();
        state_->socketIdentity = *bound;
        state_->accepting = true;
    }
    state_->queue->async([state = state_.get(), looping, fd, handler = std::move(handler)]() mutable {
        {
            // The handler (and whatever it holds) is released before the owner may go.
            const Handler owned = std::move(handler);
            state->acceptLoop(looping, fd, owned);
        }
        std::lock_guard guard(state->lock);
        state->accepting = false;
        state->threadsDone.notify_all();
    });
    return {};
}

void EngineControlSocket::State::acceptLoop(int listening, int started, const Handler& handler) {
    while (true) {
        {
            std::lock_guard guard(lock);
            if (descriptor != started) {
                break;
            }
        }
        const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        {
            std::lock_guard guard(lock);
            if (clients >= maximumClients) {
                ::close(client);
                continue;
            }
            ++clients;
        }
        // An init-capture, so the thread's copy is its own (not const) and is moved out and released
        // before the owner may go.
        std::thread([state = this, client, handler = Handler(handler)]() mutable {
            {
                const Handler owned = std::move(handler);
                state->serve(client, owned);
            }
            std::lock_guard guard(state->lock);
            --state->clients;
            state->threadsDone.notify_all();
        }).detach();
    }
    ::close(listening);
}

void EngineControlSocket::State::serve(int fd, const Handler& handler) {
    const auto deadline = Clock::now() + options.requestDeadline;
    setTimeouts(fd);
    // The product's check refuses a client before anything of it is read.
    std::optional<xpc::PeerTrust> trust;
    if (xpc::enablePassCredentials(fd)) {
        trust = options.verifyClient(fd);
    }
    if (trust && xpc::sendGreeting(fd)) {
        const auto frameDeadline = std::min(deadline, Clock::now() + options.frameDeadline);
        if (auto request = readFrame(fd, *trust, frameDeadline)) {
            auto slot = std::make_shared<ReplySlot>();
            ReplyFunction reply = [slot](std::string value) {
                std::lock_guard guard(slot->mutex);
                if (slot->closed) {
                    return;
                }
                slot->value = std::move(value);
                slot->replied = true;
                slot->signalled.notify_all();
            };
            try {
                handler(std::move(*request), reply);
            } catch (...) {
                logger().error("event=handler_failed");
            }
            std::string answer;
            {
                std::unique_lock guard(slot->mutex);
                const bool answered = slot->signalled.wait_until(guard, deadline, [&] { return slot->replied; });
                slot->closed = true;
                if (answered) {
                    answer = std::move(slot->value);
                }
            }
            if (!answer.empty()) {
                writeFrame(answer, fd, deadline);
            }
        }
    }
    ::close(fd);
}

void EngineControlSocket::stop() { state_->release(); }

void EngineControlSocket::State::release() {
    int listening = -1;
    int parent = -1;
    std::optional<platform::fs::SocketFileIdentity> identity;
    {
        std::lock_guard guard(lock);
        listening = std::exchange(descriptor, -1);
        parent = std::exchange(parentDescriptor, -1);
        identity = std::exchange(socketIdentity, std::nullopt);
    }
    if (listening >= 0) {
        // Wakes the accept loop, which holds a duplicate of this socket.
        ::shutdown(listening, SHUT_RDWR);
        ::close(listening);
    }
    if (parent < 0) {
        return;
    }
    // A socket that another instance has since put in its place stays.
    if (identity) {
        platform::fs::removeSocketFile(parent, options.socketPath.filename().string(), *identity);
    }
    ::close(parent);
}

std::optional<std::string> EngineControlSocket::request(std::string_view body, const ClientOptions& options) {
    const std::filesystem::path path = options.socketPath.empty() ? EngineContract::socketPath() : options.socketPath;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + options.deadline;
    setTimeouts(fd);
    std::optional<std::string> reply;
    // Credentials must be on before connect(): the server's greeting and reply carry them.
    if (xpc::enablePassCredentials(fd) && platform::fs::connectToSocketFile(fd, path)) {
        // The server greets once it has checked this client. Its greeting comes first, then the check
        // of the server: so any byte beyond the greeting queued before the check is refused by it.
        const auto greeted = xpc::receiveGreeting(fd, deadline);
        const auto& check = options.verifyPeer;
        auto trust = !greeted ? std::nullopt
                     : check ? check(fd)
                             : defaultCheck(EngineContract::service, platform::layout::Layout::fromEnvironment())(fd);
        const bool sameServer =
            trust && (!trust->peer().isIdentified() || greeted->identity().pid == trust->identity().pid);
        if (sameServer && writeFrame(body, fd, deadline)) {
            reply = readFrame(fd, *trust, deadline);
        }
    }
    ::close(fd);
    return reply;
}

std::optional<std::string> EngineControlSocket::request(std::string_view body) { return request(body, ClientOptions{}); }

} // namespace quenlith::engine
