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
#include <optional>
#include <semaphore>
#include <vector>

#include "browser/browser_protocol.hpp"
#include "platform/crypto/random.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/socket_file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/xpc/accept_loop.hpp"
#include "platform/xpc/framed_socket.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace quenlith::browser {
namespace {

namespace xpc = platform::xpc;
namespace locks = platform::locks;
using Clock = std::chrono::steady_clock;

std::error_code errnoCode(int value) { return std::error_code(value, std::generic_category()); }

constexpr xpc::FrameRules kRules{BrowserProtocol::maxMessageBytes, false};
// A reply or notice that the peer does not take in within this time ends its connection.
constexpr std::chrono::seconds kWriteDeadline{10};

// Reads the peer through its checks; called only on readiness, so a receive never waits.
xpc::FramePeerCheck peerReads(BrowserConnectionPeer& peer) {
    xpc::FramePeerCheck check;
    check.receive = [&peer](int, std::span<std::uint8_t> buffer, int) -> std::expected<std::size_t, xpc::ReceiveFailure> {
        if (const auto got = peer.receive(buffer)) {
            return *got;
        }
        return std::unexpected(xpc::ReceiveFailure{EIO, std::nullopt});
    };
    return check;
}

} // namespace

std::filesystem::path BrowserAppIPCPath::socketPath(const platform::layout::Layout& layout) {
    auto path = layout.resolveForUser(::getuid(), "~/Library/Group Containers/" + std::string(appGroupID) + "/" +
                                                      std::string(socketName));
    return path ? *path : std::filesystem::path();
}

// Nothing of a connection owns the state: the owner waits until every connection has let go of it
// (closed, and no call of the handler running), so the state always ends on the owner's thread.
struct BrowserSocketServer::State {
    class Client;

    Options options;
    BrowserPeerCheck peerCheck;
    Handler handler;
    Disconnected disconnected;
    // Connections are served on workers of the global queue, only while they have something to do.
    std::shared_ptr<platform::dispatch::Queue> queue;

    // May be taken while a connection's own lock is held, never the other way round.
    locks::CheckedMutex stateLock;
    std::shared_ptr<platform::dispatch::EventWatcher> watcher GUARDED_BY(stateLock);
    std::shared_ptr<xpc::AcceptLoop> acceptLoop GUARDED_BY(stateLock);
    std::map<std::string, std::shared_ptr<Client>> clients GUARDED_BY(stateLock);
    std::optional<std::pair<std::string, std::string>> endedFrame GUARDED_BY(stateLock);
    platform::fs::UniqueFd folder GUARDED_BY(stateLock); // of the socket, while listening
    // The socket file this server bound.
    std::optional<platform::fs::SocketFileIdentity> boundFile GUARDED_BY(stateLock);

    locks::CheckedMutex threadsLock;
    std::condition_variable_any threadsDone;
    std::size_t live GUARDED_BY(threadsLock) = 0; // connections that have not yet let go of the state

    void stop() EXCLUDES(stateLock);
    void accepted(platform::fs::UniqueFd socket) EXCLUDES(stateLock, threadsLock);
    void letGo() EXCLUDES(threadsLock);
};

// One connection: verified, then read on readiness; one request at a time is with the handler, and
// reading pauses until it is answered.
class BrowserSocketServer::State::Client : public std::enable_shared_from_this<Client> {
public:
    Client(State& state, std::string id, platform::fs::UniqueFd socket)
        : id_(std::move(id)), state_(&state), queue_(state.queue), socket_(std::move(socket)) {}
    ~Client() {
        locks::LockGuard guard(lock_);
        endConnection();
    }

    const std::string& id() const { return id_; }
    bool authenticated() EXCLUDES(lock_) {
        locks::LockGuard guard(lock_);
        return authenticated_ && !closed_;
    }

    // Verifies the peer, replays a session end, then serves.
    void start() EXCLUDES(lock_) {
        std::optional<std::pair<std::string, std::string>> replay;
        {
            locks::LockGuard guard(lock_);
            if (closed_) {
                return;
            }
            peer_ = state_->peerCheck(socket_.get());
            identity_ = peer_ ? peer_->verify() : std::nullopt;
            if (!identity_) {
                endConnection();
                return;
            }
            framed_.emplace(socket_.get(), kRules, peerReads(*peer_));
            authenticated_ = true;
            // Taken while this lock is held: once it is released, a close (the server stopping) may let
            // go of the state, and the owner may destroy it, before this thread runs on.
            locks::LockGuard registry(state_->stateLock);
            replay = state_->endedFrame;
        }
        if (replay && !sendNotice(replay->first, replay->second, Clock::now() + kWriteDeadline)) {
            close();
            return;
        }
        serve();
    }

    // Sends the session-end notice; from then on requests get no reply.
    bool sendNotice(const std::string& sessionID, const std::string& frame, Clock::time_point deadline)
        EXCLUDES(writeLock_) {
        locks::LockGuard write(writeLock_);
        endedSessionID_ = sessionID;
        return socket_ && framed_ && framed_->write(frame, deadline);
    }
    bool awaitAcknowledgement(Clock::time_point deadline) { return acknowledged_.try_acquire_until(deadline); }

    // Ends the connection; the disconnect is reported once.
    void close() EXCLUDES(lock_) {
        locks::LockGuard guard(lock_);
        endConnection();
    }

private:
    // Takes the frames already received, one at a time, until a request waits for its answer or more
    // bytes are needed (then it watches the socket again).
    void serve() EXCLUDES(lock_) {
        for (;;) {
            locks::UniqueLock guard(lock_);
            if (closed_ || busy_) {
                return;
            }
            auto frame = framed_->nextFrame();
            if (!frame) {
                endConnection();
                return;
            }
            if (!*frame) {
                if (!source_ && !watch()) {
                    endConnection();
                }
                return;
            }
            const std::string body(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
            // One parse serves both readings of the frame.
            const auto parsed = parseJSON(body);
            if (!parsed) {
                endConnection();
                return;
            }
            if (const auto ack = BrowserRuntimeEnded::decodeValue(*parsed, true)) {
                locks::LockGuard write(writeLock_);
                if (endedSessionID_ == ack->sessionID) {
                    acknowledged_.release();
                }
                continue;
            }
            if (peer_->reverify() != identity_) {
                endConnection();
                return;
            }
            const auto request = BrowserProtocol::decodeNativeHostRequestValue(*parsed);
            if (!request || !identity_->accepts(*request)) {
                endConnection();
                return;
            }
            {
                locks::LockGuard write(writeLock_);
                if (endedSessionID_) {
                    continue;
                }
            }
            // The handler answers exactly once, on any thread, in its own time; until then nothing
            // more of this connection is read.
            busy_ = true;
            ++inHandler_;
            State* const state = state_; // kept while the handler runs (inHandler_)
            guard.unlock();
            state->handler(*request, id_, [self = shared_from_this()](BrowserResponse response) {
                self->answered(std::move(response));
            });
            guard.lock();
            --inHandler_;
            if (closed_) {
                endConnection(); // lets go, now that the handler has returned
                return;
            }
            if (busy_) {
                // Answered later: the answer resumes reading.
                pauseReading();
                return;
            }
        }
    }

    void answered(BrowserResponse response) EXCLUDES(lock_) {
        const auto encoded = encodeJSON(toJSON(response));
        bool failed = !encoded || encoded->size() > BrowserProtocol::maxMessageBytes;
        bool resume = false;
        {
            locks::LockGuard guard(lock_);
            if (closed_ || !busy_) {
                return;
            }
            if (!failed) {
                locks::LockGuard write(writeLock_);
                if (!endedSessionID_) {
                    failed = !framed_->write(*encoded, Clock::now() + kWriteDeadline);
                }
            }
            busy_ = false;
            if (failed) {
                endConnection();
                return;
            }
            // Answered within the handler's call: serve() goes on by itself.
            resume = inHandler_ == 0;
        }
        if (resume) {
            queue_->async([self = shared_from_this()] { self->serve(); });
        }
    }

    void readable() EXCLUDES(lock_) {
        {
            locks::LockGuard guard(lock_);
            if (closed_ || busy_) {
                return;
            }
            if (const auto got = framed_->receiveAvailable(); !got) {
                endConnection();
                return;
            }
        }
        serve();
    }

    bool watch() REQUIRES(lock_) {
        std::shared_ptr<platform::dispatch::EventWatcher> watcher;
        {
            // A server started again sets its watcher while an earlier connection may still be here.
            locks::LockGuard registry(state_->stateLock);
            watcher = state_->watcher;
        }
        auto source = watcher->watchReadable(socket_.get(), queue_, [self = shared_from_this()] {
            self->readable();
        });
        if (!source) {
            return false;
        }
        source_ = std::move(*source);
        return true;
    }

    // Stops watching the socket until the answer resumes reading. Lets go of the lock meanwhile.
    void pauseReading() REQUIRES(lock_) {
        auto source = std::move(source_); // its handler holds this client: released without the lock
        lock_.unlock();
        if (source) {
            source->cancel();
        }
        source.reset();
        lock_.lock();
    }

    // Shuts the socket down and, once no call of the handler runs, lets go of the state, reporting the
    // disconnect. Lets go of the lock meanwhile.
    void endConnection() REQUIRES(lock_) {
        if (!closed_) {
            closed_ = true;
            locks::LockGuard write(writeLock_);
            if (socket_) {
                ::shutdown(socket_.get(), SHUT_RDWR);
            }
        }
        if (inHandler_ > 0 || state_ == nullptr) {
            return;
        }
        State* state = std::exchange(state_, nullptr);
        auto source = std::move(source_);
        lock_.unlock();
        if (source) {
            source->cancel();
        }
        source.reset();
        {
            locks::LockGuard write(writeLock_);
            socket_.reset();
        }
        {
            locks::LockGuard registry(state->stateLock);
            if (const auto it = state->clients.find(id_); it != state->clients.end() && it->second.get() == this) {
                state->clients.erase(it);
            }
        }
        if (state->disconnected) {
            state->disconnected(id_);
        }
        state->letGo();
        lock_.lock();
    }

    const std::string id_;
    State* state_ GUARDED_BY(lock_); // until the connection lets go of it
    std::shared_ptr<platform::dispatch::Queue> queue_;

    locks::CheckedMutex lock_;
    std::unique_ptr<BrowserConnectionPeer> peer_ GUARDED_BY(lock_);
    std::optional<BrowserPeerIdentity> identity_ GUARDED_BY(lock_);
    // Made under lock_ before the connection counts as authenticated and kept to the end; it is read
    // under lock_ and written under writeLock_.
    std::optional<xpc::FramedSocket> framed_;
    std::shared_ptr<platform::dispatch::EventSource> source_ GUARDED_BY(lock_);
    bool authenticated_ GUARDED_BY(lock_) = false;
    bool busy_ GUARDED_BY(lock_) = false;   // a request is with the handler
    int inHandler_ GUARDED_BY(lock_) = 0;   // a call of the handler is running
    bool closed_ GUARDED_BY(lock_) = false;

    locks::CheckedMutex writeLock_; // every write, the socket's close, and the two below
    // Closed under writeLock_ only once closed_ is set; until then it is also read under lock_ alone.
    platform::fs::UniqueFd socket_;
    std::optional<std::string> endedSessionID_ GUARDED_BY(writeLock_);
    std::counting_semaphore<> acknowledged_{0};
};

BrowserSocketServer::BrowserSocketServer(Options options, BrowserPeerCheck peerCheck, Handler handler,
                                         Disconnected disconnected)
    : state_(std::make_shared<State>()) {
    if (!options.dispatcher) {
        options.dispatcher = platform::dispatch::systemDispatcher();
    }
    state_->queue = options.dispatcher->globalQueue(platform::dispatch::QualityOfService::userInitiated);
    state_->options = std::move(options);
    state_->peerCheck = std::move(peerCheck);
    state_->handler = std::move(handler);
    state_->disconnected = std::move(disconnected);
}

BrowserSocketServer::~BrowserSocketServer() {
    state_->stop();
    // The connections end now; their disconnect reports reach the owner before it goes.
    locks::UniqueLock guard(state_->threadsLock);
    state_->threadsDone.wait(guard, [this]() REQUIRES(state_->threadsLock) { return state_->live == 0; });
}

const std::filesystem::path& BrowserSocketServer::socketPath() const { return state_->options.socketPath; }

void BrowserSocketServer::stop() { state_->stop(); }

void BrowserSocketServer::State::stop() {
    std::shared_ptr<xpc::AcceptLoop> loop;
    std::map<std::string, std::shared_ptr<Client>> taken;
    std::optional<platform::fs::SocketFileIdentity> bound;
    platform::fs::UniqueFd socketFolder;
    {
        locks::LockGuard guard(stateLock);
        loop = std::move(acceptLoop);
        taken = std::exchange(clients, {});
        bound = std::exchange(boundFile, std::nullopt);
        socketFolder = std::move(folder);
    }
    if (loop) {
        loop->cancel(); // no connection is accepted once this returns
    }
    // Each connection ends on a worker, as when its peer goes: the disconnect report never runs on
    // the caller's thread, which may hold what the report needs.
    for (auto& [id, client] : taken) {
        queue->async([client] { client->close(); });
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
        locks::LockGuard guard(s.stateLock);
        s.endedFrame.reset();
    }
    auto watcher = platform::dispatch::systemEventWatcher();
    if (!watcher) {
        return std::unexpected(errnoCode(watcher.error()));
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
    platform::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(errnoCode(errno));
    }
    // Every chunk received carries its writer's credentials (accepted sockets inherit it), so a peer
    // check can tell who wrote each frame.
    if (!xpc::enablePassCredentials(fd.get())) {
        return std::unexpected(errnoCode(errno));
    }
    // Only an earlier socket of this user with one link is replaced (anything else: EACCES, left as it
    // was), and the file appears only once it accepts, so a host waiting for it is never refused.
    platform::fs::SocketFileOptions fileOptions;
    fileOptions.mode = 0600;
    fileOptions.backlog = listenBacklog;
    const auto bound = platform::fs::listenAtSocketFile(fd.get(), folder->get(), path.filename().string(), fileOptions);
    if (!bound) {
        return std::unexpected(errnoCode(bound.error()));
    }
    {
        locks::LockGuard guard(s.stateLock);
        s.watcher = std::move(*watcher);
    }
    auto loop = xpc::AcceptLoop::start(std::move(fd), s.queue, [state = &s](platform::fs::UniqueFd client) {
        state->accepted(std::move(client));
    });
    if (!loop) {
        platform::fs::removeSocketFile(folder->get(), path.filename().string(), *bound);
        return std::unexpected(errnoCode(loop.error()));
    }
    locks::LockGuard guard(s.stateLock);
    s.acceptLoop = std::move(*loop);
    s.boundFile = *bound;
    s.folder = std::move(*folder);
    return {};
}

void BrowserSocketServer::State::accepted(platform::fs::UniqueFd socket) {
    const std::string id = platform::crypto::randomUUID();
    std::shared_ptr<Client> client;
    {
        locks::LockGuard guard(stateLock);
        if (clients.size() >= maximumClients) {
            return; // closed at once
        }
        client = std::make_shared<Client>(*this, id, std::move(socket));
        clients.emplace(id, client);
    }
    {
        locks::LockGuard guard(threadsLock);
        ++live;
    }
    // The peer's verification may take a while: one connection's does not hold the accept loop.
    queue->async([client] { client->start(); });
}

void BrowserSocketServer::State::letGo() {
    locks::LockGuard guard(threadsLock);
    --live;
    threadsDone.notify_all();
}

void BrowserSocketServer::sessionDidEnd(const std::string& sessionID, const BrowserUISnapshot& snapshot) {
    auto& s = *state_;
    const auto encoded = encodeJSON(toJSON(BrowserRuntimeEnded(sessionID, snapshot)));
    if (!encoded) {
        return;
    }
    std::vector<std::shared_ptr<State::Client>> targets;
    {
        locks::LockGuard guard(s.stateLock);
        s.endedFrame = std::pair(sessionID, *encoded);
        for (const auto& [id, client] : s.clients) {
            targets.push_back(client);
        }
    }
    // No thread per client: the notices go out one after the other, and the acknowledgements (taken
    // in by each connection's reading) are awaited against one deadline.
    const auto deadline = Clock::now() + s.options.acknowledgementWait;
    std::vector<std::shared_ptr<State::Client>> notified;
    for (auto& client : targets) {
        if (client->authenticated() && client->sendNotice(sessionID, *encoded, deadline)) {
            notified.push_back(client);
        }
    }
    for (auto& client : notified) {
        (void)client->awaitAcknowledgement(deadline);
    }
}

} // namespace quenlith::browser
