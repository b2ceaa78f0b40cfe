#include "browser/browser_socket_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "browser/browser_protocol.hpp"
#include "platform/crypto/random.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/socket_file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace quenlith::browser {
namespace {

std::error_code errnoCode(int value) { return std::error_code(value, std::generic_category()); }

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The length, then the body.
bool writeFrame(int fd, const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    return writeAll(fd, prefix, sizeof prefix) && writeAll(fd, body.data(), body.size());
}

bool readExact(BrowserConnectionPeer& peer, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const auto n = peer.receive(std::span(data, size));
        if (!n || *n == 0) {
            return false;
        }
        data += *n;
        size -= *n;
    }
    return true;
}

} // namespace

std::filesystem::path BrowserAppIPCPath::socketPath(const platform::layout::Layout& layout) {
    auto path = layout.resolveForUser(::getuid(), "~/Library/Group Containers/" + std::string(appGroupID) + "/" +
                                                      std::string(socketName));
    return path ? *path : std::filesystem::path();
}

struct BrowserSocketServer::State {
    struct Client {
        int descriptor = -1;
        std::mutex writeLock;
        std::counting_semaphore<> acknowledged{0};
        std::optional<std::string> endedSessionID; // guarded by writeLock
        bool authenticated = false;                // guarded by stateLock
    };

    Options options;
    BrowserPeerCheck peerCheck;
    Handler handler;
    Disconnected disconnected;
    std::shared_ptr<platform::dispatch::Queue> acceptQueue;

    std::mutex stateLock;
    int descriptor = -1;
    std::map<std::string, std::shared_ptr<Client>> clients;
    std::optional<std::pair<std::string, std::string>> endedFrame;
    platform::fs::UniqueFd folder;                            // of the socket, while listening
    std::optional<platform::fs::SocketFileIdentity> boundFile; // the socket file this server bound

    // Connection threads still running; the server's owner is not left before they have reported.
    std::mutex threadsLock;
    std::condition_variable threadsDone;
    std::size_t threads = 0;
    bool accepting = false; // the accept loop's block has not yet left

    void stop();
    void acceptLoop(int listening);
    void serve(const std::string& id);
    void cleanUp(const std::string& id, int duplicate);
};

BrowserSocketServer::BrowserSocketServer(Options options, BrowserPeerCheck peerCheck, Handler handler,
                                         Disconnected disconnected)
    : state_(std::make_shared<State>()) {
    if (!options.dispatcher) {
        options.dispatcher = platform::dispatch::systemDispatcher();
    }
    state_->acceptQueue = options.dispatcher->makeSerialQueue("com.quenlith.browser.accept",
                                                              platform::dispatch::QualityOfService::userInitiated);
    state_->options = std::move(options);
    state_->peerCheck = std::move(peerCheck);
    state_->handler = std::move(handler);
    state_->disconnected = std::move(disconnected);
}

BrowserSocketServer::~BrowserSocketServer() {
    state_->stop();
    // The connections end now; their disconnect reports reach the owner before it goes.
    // The accept loop and the connection threads use the state without owning it, so it is always
    // destroyed here, on the owner's thread, never by a thread that outlives the owner.
    std::unique_lock guard(state_->threadsLock);
    state_->threadsDone.wait(guard, [this] { return state_->threads == 0 && !state_->accepting; });
}

const std::filesystem::path& BrowserSocketServer::socketPath() const { return state_->options.socketPath; }

void BrowserSocketServer::stop() { state_->stop(); }

void BrowserSocketServer::State::stop() {
    int listening = -1;
    std::map<std::string, std::shared_ptr<Client>> taken;
    std::optional<platform::fs::SocketFileIdentity> bound;
    platform::fs::UniqueFd socketFolder;
    {
        std::lock_guard guard(stateLock);
        listening = std::exchange(descriptor, -1);
        taken = std::exchange(clients, {});
        bound = std::exchange(boundFile, std::nullopt);
        socketFolder = std::move(folder);
    }
    if (listening >= 0) {
        ::shutdown(listening, SHUT_RDWR);
        ::close(listening);
    }
    for (auto& [id, client] : taken) {
        ::shutdown(client->descriptor, SHUT_RDWR);
        ::close(client->descriptor);
    }
    // Only the socket this server bound: a newer instance may have put its own at the path.
    if (bound && socketFolder) {
        platform::fs::removeSocketFile(socketFolder.get(), options.socketPath.filename().string(), *bound);
    }
}

std::expected<void, std::error_code> BrowserSocketServer::start() {
    auto& s = *state_;
    s.stop();
    {
        std::lock_guard guard(s.stateLock);
        s.endedFrame.reset();
    }
    const auto& path = s.options.socketPath;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return std::unexpected(error);
    }
    if (::chmod(path.parent_path().c_str(), 0700) != 0) {
        return std::unexpected(errnoCode(errno));
    }
    auto folder = platform::fs::openDirectory(path.parent_path().string());
    if (!folder) {
        return std::unexpected(errnoCode(folder.error()));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(errnoCode(errno));
    }
    // Every chunk received carries its writer's credentials (accepted sockets inherit it), so a peer
    // check can tell who wrote each frame.
    if (!platform::xpc::enablePassCredentials(fd)) {
        const int failure = errno;
        ::close(fd);
        return std::unexpected(errnoCode(failure));
    }
    // Only an earlier socket of this user with one link is replaced (anything else: EACCES, left as it
    // was), and the file appears only once it accepts, so a host waiting for it is never refused.
    platform::fs::SocketFileOptions fileOptions;
    fileOptions.mode = 0600;
    fileOptions.backlog = listenBacklog;
    const auto bound = platform::fs::listenAtSocketFile(fd, folder->get(), path.filename().string(), fileOptions);
    if (!bound) {
        ::close(fd);
        return std::unexpected(errnoCode(bound.error()));
    }
    {
        std::lock_guard guard(s.stateLock);
        s.descriptor = fd;
        s.boundFile = *bound;
        s.folder = std::move(*folder);
    }
    {
        std::lock_guard guard(s.threadsLock);
        s.accepting = true;
    }
    s.acceptQueue->async([state = &s, fd] {
        state->acceptLoop(fd);
        std::lock_guard guard(state->threadsLock);
        state->accepting = false;
        state->threadsDone.notify_all();
    });
    return {};
}

void BrowserSocketServer::State::acceptLoop(int listening) {
    for (;;) {
        {
            std::lock_guard guard(stateLock);
            if (descriptor != listening) {
                return;
            }
        }
        const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        const std::string id = platform::crypto::randomUUID();
        {
            std::lock_guard guard(stateLock);
            if (descriptor != listening) {
                ::close(connection);
                return;
            }
            if (clients.size() >= maximumClients) {
                ::close(connection);
                continue;
            }
            auto client = std::make_shared<Client>();
            client->descriptor = connection;
            clients.emplace(id, std::move(client));
        }
        // Each connection blocks a thread of its own for its whole life.
        {
            std::lock_guard guard(threadsLock);
            ++threads;
        }
        std::thread([state = this, id] {
            state->serve(id);
            std::lock_guard guard(state->threadsLock);
            --state->threads;
            state->threadsDone.notify_all();
        }).detach();
    }
}

void BrowserSocketServer::State::cleanUp(const std::string& id, int duplicate) {
    std::shared_ptr<Client> registered;
    {
        std::lock_guard guard(stateLock);
        if (auto it = clients.find(id); it != clients.end()) {
            registered = std::move(it->second);
            clients.erase(it);
        }
    }
    if (duplicate >= 0) {
        ::close(duplicate);
    }
    if (registered) {
        ::close(registered->descriptor);
    }
    if (disconnected) {
        disconnected(id);
    }
}

void BrowserSocketServer::State::serve(const std::string& id) {
    std::shared_ptr<Client> client;
    int duplicate = -1;
    {
        std::lock_guard guard(stateLock);
        const auto it = clients.find(id);
        if (it == clients.end()) {
            return;
        }
        client = it->second;
        duplicate = ::fcntl(client->descriptor, F_DUPFD_CLOEXEC, 0);
    }
    if (duplicate < 0) {
        cleanUp(id, -1);
        return;
    }
    const auto peer = peerCheck(duplicate);
    const auto identity = peer ? peer->verify() : std::nullopt;
    if (!identity) {
        cleanUp(id, duplicate);
        return;
    }
    std::optional<std::pair<std::string, std::string>> replay;
    {
        std::lock_guard guard(stateLock);
        client->authenticated = true;
        replay = endedFrame;
    }
    if (replay) {
        std::lock_guard write(client->writeLock);
        client->endedSessionID = replay->first;
        if (!writeFrame(duplicate, replay->second)) {
            cleanUp(id, duplicate);
            return;
        }
    }
    std::string body;
    for (;;) {
        std::uint8_t prefix[4];
        if (!readExact(*peer, prefix, sizeof prefix)) {
            break;
        }
        const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                                     static_cast<std::uint32_t>(prefix[2]) << 16 |
                                     static_cast<std::uint32_t>(prefix[3]) << 24;
        if (length == 0 || length > BrowserProtocol::maxMessageBytes) {
            break;
        }
        body.resize(length);
        if (!readExact(*peer, reinterpret_cast<std::uint8_t*>(body.data()), length)) {
            break;
        }
        // One parse serves both readings of the frame.
        const auto parsed = parseJSON(body);
        if (!parsed) {
            break;
        }
        if (const auto ack = BrowserRuntimeEnded::decodeValue(*parsed, true)) {
            std::lock_guard write(client->writeLock);
            if (client->endedSessionID == ack->sessionID) {
                client->acknowledged.release();
            }
            continue;
        }
        if (peer->reverify() != identity) {
            break;
        }
        const auto request = BrowserProtocol::decodeNativeHostRequestValue(*parsed);
        if (!request || !identity->accepts(*request)) {
            break;
        }
        {
            std::lock_guard write(client->writeLock);
            if (client->endedSessionID) {
                continue;
            }
        }
        // The handler answers exactly once, on any thread, in its own time.
        std::mutex answerMutex;
        std::condition_variable answered;
        std::optional<BrowserResponse> response;
        handler(*request, id, [&](BrowserResponse r) {
            std::lock_guard guard(answerMutex);
            response = std::move(r);
            answered.notify_all();
        });
        {
            std::unique_lock guard(answerMutex);
            answered.wait(guard, [&] { return response.has_value(); });
        }
        const auto encoded = encodeJSON(toJSON(*response));
        if (!encoded || encoded->size() > BrowserProtocol::maxMessageBytes) {
            break;
        }
        std::lock_guard write(client->writeLock);
        if (client->endedSessionID) {
            continue;
        }
        if (!writeFrame(duplicate, *encoded)) {
            break;
        }
    }
    cleanUp(id, duplicate);
}

void BrowserSocketServer::sessionDidEnd(const std::string& sessionID, const BrowserUISnapshot& snapshot) {
    auto& s = *state_;
    const auto encoded = encodeJSON(toJSON(BrowserRuntimeEnded(sessionID, snapshot)));
    if (!encoded) {
        return;
    }
    std::vector<std::pair<std::shared_ptr<State::Client>, int>> targets;
    {
        std::lock_guard guard(s.stateLock);
        s.endedFrame = std::pair(sessionID, *encoded);
        for (const auto& [id, client] : s.clients) {
            if (client->authenticated) {
                targets.emplace_back(client, ::fcntl(client->descriptor, F_DUPFD_CLOEXEC, 0));
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + s.options.acknowledgementWait;
    struct Group {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t pending = 0;
    };
    const auto group = std::make_shared<Group>();
    for (auto& [client, duplicate] : targets) {
        if (duplicate < 0) {
            continue;
        }
        {
            std::lock_guard guard(group->mutex);
            ++group->pending;
        }
        std::thread([group, client, duplicate, deadline, sessionID, frame = *encoded] {
            bool written = false;
            {
                std::lock_guard write(client->writeLock);
                client->endedSessionID = sessionID;
                written = writeFrame(duplicate, frame);
            }
            if (written) {
                (void)client->acknowledged.try_acquire_until(deadline);
            }
            ::close(duplicate);
            std::lock_guard guard(group->mutex);
            --group->pending;
            group->done.notify_all();
        }).detach();
    }
    std::unique_lock guard(group->mutex);
    group->done.wait_until(guard, deadline, [&] { return group->pending == 0; });
}

} // namespace quenlith::browser
