#include "engine/engine_control_socket.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/engine_contract.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/fs/socket_address.hpp"
#include "platform/fs/socket_file.hpp"
#include "platform/log/logger.hpp"
#include "platform/xpc/accept_loop.hpp"
#include "platform/xpc/framed_socket.hpp"
#include "platform/xpc/greeting.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::engine {
namespace {

namespace xpc = platform::xpc;
using Clock = std::chrono::steady_clock;

const platform::log::Logger& logger() {
    static const platform::log::Logger& instance = *new platform::log::Logger("com.quenlith.runtime", "control-socket");
    return instance;
}

std::unexpected<EngineSocketError> fail(int code) { return std::unexpected(EngineSocketError{code, std::nullopt}); }

constexpr xpc::FrameRules kRules{EngineContract::maximumBytes, false};

void logRefusal(const xpc::FrameIoError& error) {
    if (error.refusal) {
        logger().error("event=peer_refused reason=" + std::string(xpc::toString(error.refusal->reason)));
    }
}

EnginePeerCheck defaultCheck(std::string_view identifier, platform::layout::Layout layout,
                             xpc::PeerTrust::QueuedBytes queued = xpc::PeerTrust::QueuedBytes::refuse) {
    return [identifier = std::string(identifier), layout = std::move(layout), queued](int socket) -> std::optional<xpc::PeerTrust> {
        auto verified = EngineContract::verifySocket(socket, identifier, layout, queued);
        if (!verified) {
            logger().error("event=peer_refused identifier=" + identifier + " reason=" +
                           std::string(xpc::toString(verified.error().reason)));
            return std::nullopt;
        }
        return std::move(*verified);
    };
}

// Nothing waits on the socket: the server sends nothing after its greeting until it has a request.
bool nothingBeyondTheGreeting(int socket) {
    int waiting = 0;
    if (::ioctl(socket, FIONREAD, &waiting) != 0) {
        logger().error("event=peer_refused reason=unreadable");
        return false;
    }
    if (waiting > 0) {
        logger().error("event=peer_refused reason=" + std::string(xpc::toString(xpc::PeerRefusal::earlyData)));
        return false;
    }
    return true;
}

} // namespace

std::string EngineSocketError::description() const {
    if (storage) {
        return storage->description();
    }
    return std::strerror(code);
}

namespace {
class ControlConnection;

// Where a connection is in its admission; changed only under the state's lock.
enum class Stage {
    checking,  // holds a slot and a reader's place: its peer is checked and greeted
    reading,   // holds a reader's place only: waits for its request frame
    handling,  // holds a slot: its request is handled and answered
    displaced, // was a reader, closed to make room
};

using Displaced = std::vector<std::shared_ptr<ControlConnection>>;
} // namespace

// Nothing of a connection owns the state: the owner waits until every connection has let go of it
// (closed, and its handler call returned), so the state always ends on the owner's thread and never on
// a worker that outlives it (at process exit that would tear down what the exit is already destroying).
struct EngineControlSocket::State {
    Options options;
    // Connections are served on workers of the global queue, only while they have something to do:
    // no thread waits for a connection's bytes or its reply.
    std::shared_ptr<platform::dispatch::Queue> queue;
    std::shared_ptr<platform::dispatch::EventWatcher> watcher;
    Handler handler;

    struct Reader {
        ControlConnection* connection;
        std::weak_ptr<ControlConnection> handle; // none once it is on its way out
        Clock::time_point since;                 // when it was greeted
    };
    using Readers = std::list<Reader>;

    std::mutex lock; // guards every field below, and each connection's stage
    std::condition_variable threadsDone;
    std::shared_ptr<xpc::AcceptLoop> acceptLoop;
    int parentDescriptor = -1;
    std::optional<platform::fs::SocketFileIdentity> socketIdentity; // of the file this server bound
    std::size_t clients = 0;  // connections (and the admission's timer) that have not yet let go of the state
    std::size_t working = 0;  // connections holding a slot (checking or handling)
    std::size_t checking = 0; // of those, the ones whose peer is being checked
    Readers readers;          // connections waiting for their request frame, the longest-waiting first
    std::deque<platform::fs::UniqueFd> waiting; // accepted while they could not be admitted, in arrival order
    bool admissionTimed = false; // a timer admits again once the oldest reader counts as stalled
    bool stopped = false;

    void accepted(platform::fs::UniqueFd client);
    // The connection's peer is checked and greeted: it gives up its slot and waits for its frame.
    void startReading(ControlConnection& connection);
    // The connection's request frame is complete: it takes a slot to be handled. False when it was
    // displaced meanwhile (it is to be closed).
    bool startHandling(ControlConnection& connection);
    void release();
    void letGo(ControlConnection& connection);

private:
    // Starts waiting connections while they can be admitted; with the lock held. Readers displaced to
    // make room are added to `displaced`, to be closed once the lock is released.
    void admitLocked(Displaced& displaced);
    void startLocked(platform::fs::UniqueFd client);
    void admitLater(Clock::time_point when);
    // Closes the displaced readers on workers of their own: the caller may hold a connection's lock,
    // and a connection's lock is never taken while another's is held.
    void closeLater(Displaced& displaced);
};

namespace {

// One connection, served on readiness and deadlines.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
public:
    ControlConnection(EngineControlSocket::State& state, platform::fs::UniqueFd socket,
                      EngineControlSocket::Handler handler)
        : state_(&state), socket_(std::move(socket)), handler_(std::move(handler)) {}
    ~ControlConnection() {
        // Dropped with its reply function unanswered: it lets go now.
        std::unique_lock guard(mutex_);
        closeLocked(guard);
    }

    // Checks the client, greets it and waits for its request frame.
    void start() {
        std::unique_lock guard(mutex_);
        const auto& options = state_->options;
        deadline_ = Clock::now() + options.requestDeadline;
        if (xpc::enablePassCredentials(socket_.get())) {
            trust_ = options.verifyClient(socket_.get());
        }
        if (!trust_ || !xpc::sendGreeting(socket_.get())) {
            closeLocked(guard);
            return;
        }
        framed_.emplace(socket_.get(), kRules, xpc::FramePeerCheck::forTrust(*trust_));
        // Waiting for the frame is no work: the slot goes to the next connection.
        state_->startReading(*this);
        // The client writes its request at once: a connection that stalls mid-frame is closed after the
        // frame's deadline, not the request's.
        const auto frameWait = std::min(options.frameDeadline, options.requestDeadline);
        const std::weak_ptr<ControlConnection> weak = weak_from_this();
        state_->queue->asyncAfter(frameWait, [weak] {
            if (const auto self = weak.lock()) {
                self->expire(false);
            }
        });
        state_->queue->asyncAfter(options.requestDeadline, [weak] {
            if (const auto self = weak.lock()) {
                self->expire(true);
            }
        });
        auto source = state_->watcher->watchReadable(socket_.get(), state_->queue, [self = shared_from_this()] {
            self->readable();
        });
        if (!source) {
            closeLocked(guard);
            return;
        }
        source_ = std::move(*source);
    }

    // Closes a reader displaced to make room, unless its request arrived first.
    void evict() {
        std::unique_lock guard(mutex_);
        if (!requested_) {
            closeLocked(guard);
        }
    }

    // The connection's place in the admission; guarded by the state's lock.
    Stage stage = Stage::checking;
    EngineControlSocket::State::Readers::iterator reader; // while reading

private:
    void readable() {
        std::unique_lock guard(mutex_);
        if (closed_ || requested_) {
            return;
        }
        const auto got = framed_->receiveAvailable();
        auto frame = got ? framed_->nextFrame()
                         : std::expected<std::optional<std::span<const std::uint8_t>>, xpc::FrameIoError>(
                               std::unexpected(got.error()));
        if (!frame) {
            logRefusal(frame.error());
            closeLocked(guard);
            return;
        }
        if (!*frame) {
            return; // the rest of the frame is still to come
        }
        if (!state_->startHandling(*this)) {
            closeLocked(guard); // displaced meanwhile
            return;
        }
        requested_ = true;
        std::string request(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
        source_->cancel(); // one request per connection: nothing more is read
        inHandler_ = true;
        guard.unlock();
        try {
            handler_(std::move(request), [self = shared_from_this()](std::string value) {
                self->reply(std::move(value));
            });
        } catch (...) {
            logger().error("event=handler_failed");
        }
        guard.lock();
        inHandler_ = false;
        if (closed_) {
            closeLocked(guard); // lets go, now that the handler has returned
        } else if (replied_) {
            answerLocked(guard);
        }
    }

    // While the handler runs the slot keeps its latest value, which is sent once it returns; after
    // that the first reply is sent at once. Once answered or closed, replies change nothing.
    void reply(std::string value) {
        std::unique_lock guard(mutex_);
        if (closed_ || answered_) {
            return;
        }
        pending_ = std::move(value);
        replied_ = true;
        if (!inHandler_) {
            answerLocked(guard);
        }
    }

    void answerLocked(std::unique_lock<std::mutex>& guard) {
        answered_ = true;
        if (!pending_.empty()) {
            (void)framed_->write(pending_, deadline_); // an empty reply sends nothing
        }
        closeLocked(guard);
    }

    void expire(bool request) {
        std::unique_lock guard(mutex_);
        if (!closed_ && (request || !requested_)) {
            closeLocked(guard);
        }
    }

    void closeLocked(std::unique_lock<std::mutex>& guard) {
        if (!closed_) {
            closed_ = true;
            if (source_) {
                source_->cancel();
            }
            socket_.reset();
        }
        if (inHandler_ || !state_) {
            return;
        }
        auto* state = std::exchange(state_, nullptr);
        auto source = std::move(source_); // its handler holds this connection: released without the lock
        auto handler = std::move(handler_); // and what the handler holds, before the owner may go
        guard.unlock();
        source.reset();
        handler = nullptr;
        state->letGo(*this);
        guard.lock();
    }

    EngineControlSocket::State* state_; // until the connection lets go of it
    platform::fs::UniqueFd socket_;
    EngineControlSocket::Handler handler_; // this connection's copy: a later start() may replace the server's
    std::optional<xpc::PeerTrust> trust_;
    std::optional<xpc::FramedSocket> framed_;
    std::shared_ptr<platform::dispatch::EventSource> source_;
    Clock::time_point deadline_;
    std::mutex mutex_;
    std::string pending_;
    bool requested_ = false; // the request frame has been read
    bool inHandler_ = false;
    bool replied_ = false;
    bool answered_ = false;
    bool closed_ = false;
};

} // namespace

void EngineControlSocket::State::accepted(platform::fs::UniqueFd client) {
    Displaced displaced;
    {
        std::lock_guard guard(lock);
        if (stopped || waiting.size() >= maximumWaiting) {
            return; // closed at once, without a greeting
        }
        waiting.push_back(std::move(client));
        admitLocked(displaced);
    }
    closeLater(displaced);
}

// A connection is admitted while a slot is free and a reader's place too (its own once it is greeted).
// When every place is taken, the reader that has waited longest gives up its place once it has waited
// `stalledReader`: a client writes its request right after the greeting, so that one has stalled.
void EngineControlSocket::State::admitLocked(Displaced& displaced) {
    while (!stopped && !waiting.empty() && working < maximumClients) {
        if (checking + readers.size() >= maximumReading) {
            if (readers.empty()) {
                return; // every place is a connection being checked: one frees soon
            }
            auto& oldest = readers.front();
            const auto stalled = oldest.since + stalledReader;
            if (Clock::now() < stalled) {
                admitLater(stalled);
                return;
            }
            oldest.connection->stage = Stage::displaced;
            displaced.push_back(oldest.handle.lock()); // none: it is already on its way out
            readers.pop_front();
        }
        auto next = std::move(waiting.front());
        waiting.pop_front();
        startLocked(std::move(next));
    }
}

void EngineControlSocket::State::admitLater(Clock::time_point when) {
    if (admissionTimed) {
        return;
    }
    admissionTimed = true;
    ++clients; // the owner waits for the timer as for a connection
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()) +
                       std::chrono::milliseconds(1);
    queue->asyncAfter(delay, [this] {
        Displaced displaced;
        {
            std::lock_guard guard(lock);
            admissionTimed = false;
            admitLocked(displaced);
            --clients;
            threadsDone.notify_all();
        }
        closeLater(displaced);
    });
}

void EngineControlSocket::State::closeLater(Displaced& displaced) {
    for (auto& connection : displaced) {
        if (connection) {
            queue->async([connection = std::move(connection)] { connection->evict(); });
        }
    }
}

void EngineControlSocket::State::startLocked(platform::fs::UniqueFd client) {
    ++clients;
    ++working;
    ++checking;
    // The check of the client may take a while: one connection's check does not hold the accept loop.
    // The work item holds the connection alone, so it never ends here, under the lock it lets go with.
    queue->async([connection = std::make_shared<ControlConnection>(*this, std::move(client), handler)] {
        connection->start();
    });
}

void EngineControlSocket::State::startReading(ControlConnection& connection) {
    Displaced displaced;
    {
        std::lock_guard guard(lock);
        connection.stage = Stage::reading;
        connection.reader = readers.insert(readers.end(), Reader{&connection, connection.weak_from_this(), Clock::now()});
        --working;
        --checking;
        admitLocked(displaced);
    }
    closeLater(displaced);
}

bool EngineControlSocket::State::startHandling(ControlConnection& connection) {
    Displaced displaced;
    {
        std::lock_guard guard(lock);
        if (connection.stage != Stage::reading) {
            return false;
        }
        readers.erase(connection.reader);
        connection.stage = Stage::handling;
        // Handled at once, slot free or not: the slots hold back only new connections, so a request that
        // has arrived never waits behind them.
        ++working;
        admitLocked(displaced);
    }
    closeLater(displaced);
    return true;
}

void EngineControlSocket::State::letGo(ControlConnection& connection) {
    Displaced displaced;
    {
        std::lock_guard guard(lock);
        switch (connection.stage) {
        case Stage::checking:
            --checking;
            --working;
            break;
        case Stage::handling:
            --working;
            break;
        case Stage::reading:
            readers.erase(connection.reader);
            break;
        case Stage::displaced:
            break;
        }
        connection.stage = Stage::displaced;
        --clients;
        admitLocked(displaced);
        threadsDone.notify_all();
    }
    closeLater(displaced);
}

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
    state_->queue = options.dispatcher->globalQueue(platform::dispatch::QualityOfService::userInitiated);
    state_->options = std::move(options);
}

EngineControlSocket::EngineControlSocket() : EngineControlSocket(Options{}) {}

EngineControlSocket::~EngineControlSocket() {
    stop();
    std::unique_lock guard(state_->lock);
    state_->threadsDone.wait(guard, [this] { return state_->clients == 0; });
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
    auto watcher = platform::dispatch::systemEventWatcher();
    if (!watcher) {
        return fail(watcher.error());
    }
    platform::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fail(EIO);
    }
    // Every chunk a client writes carries its credentials; accepted sockets inherit this.
    if (!xpc::enablePassCredentials(fd.get())) {
        return fail(errno == 0 ? EIO : errno);
    }
    // Only an earlier socket of this user is replaced, and the file appears only once it accepts.
    platform::fs::SocketFileOptions fileOptions;
    fileOptions.mode = 0600;
    fileOptions.backlog = listenBacklog;
    const auto bound = platform::fs::listenAtSocketFile(fd.get(), folder->get(), name, fileOptions);
    if (!bound) {
        return fail(bound.error() == 0 ? EIO : bound.error());
    }
    {
        std::lock_guard guard(state_->lock);
        state_->watcher = std::move(*watcher);
        state_->handler = std::move(handler);
        state_->stopped = false;
    }
    auto loop = xpc::AcceptLoop::start(std::move(fd), state_->queue,
                                       [state = state_.get()](platform::fs::UniqueFd client) {
                                           state->accepted(std::move(client));
                                       });
    if (!loop) {
        platform::fs::removeSocketFile(folder->get(), name, *bound);
        return fail(loop.error());
    }
    std::lock_guard guard(state_->lock);
    state_->acceptLoop = std::move(*loop);
    state_->parentDescriptor = folder->release();
    state_->socketIdentity = *bound;
    return {};
}

void EngineControlSocket::stop() { state_->release(); }

void EngineControlSocket::State::release() {
    std::shared_ptr<xpc::AcceptLoop> loop;
    int parent = -1;
    std::optional<platform::fs::SocketFileIdentity> identity;
    std::deque<platform::fs::UniqueFd> unserved;
    {
        std::lock_guard guard(lock);
        loop = std::move(acceptLoop);
        parent = std::exchange(parentDescriptor, -1);
        identity = std::exchange(socketIdentity, std::nullopt);
    }
    if (loop) {
        loop->cancel(); // no connection is accepted once this returns
    }
    {
        std::lock_guard guard(lock);
        stopped = true;
        unserved = std::move(waiting); // closed below, ungreeted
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
    std::optional<std::string> reply;
    // Credentials must be on before connect(): the server's greeting and reply carry them.
    if (xpc::enablePassCredentials(fd) && platform::fs::connectToSocketFile(fd, path)) {
        // This client checks the server while the server checks this client, instead of after it: the
        // two checks run at once. The server's greeting may arrive meanwhile (the check leaves it
        // queued); it is the one thing the server sends before it has a request, so a byte beyond it,
        // still queued once the greeting is read, refuses the server as it would have refused it had
        // it arrived before the check. Later bytes must come from the checked process, still running
        // untraced in the checked image, as before; nothing is written before the greeting, which the
        // server sends only once it has checked this client.
        const auto& check = options.verifyPeer;
        auto trust = check ? check(fd)
                           : defaultCheck(EngineContract::service, platform::layout::Layout::fromEnvironment(),
                                          xpc::PeerTrust::QueuedBytes::checkEachChunk)(fd);
        const auto greeted = trust ? xpc::receiveGreeting(fd, deadline) : std::expected<xpc::Peer, int>(std::unexpected(EPERM));
        const bool sameServer = trust && greeted &&
                                (!trust->peer().isIdentified() || greeted->identity().pid == trust->identity().pid) &&
                                nothingBeyondTheGreeting(fd);
        xpc::FramedSocket framed(fd, kRules, trust ? xpc::FramePeerCheck::forTrust(*trust) : xpc::FramePeerCheck{});
        if (sameServer && framed.write(body, deadline)) {
            auto frame = framed.read(deadline);
            if (frame) {
                reply = std::move(*frame);
            } else {
                logRefusal(frame.error());
            }
        }
    }
    ::close(fd);
    return reply;
}

std::optional<std::string> EngineControlSocket::request(std::string_view body) { return request(body, ClientOptions{}); }

} // namespace quenlith::engine
