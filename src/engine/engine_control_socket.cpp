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
#include <utility>
#include <vector>

#include "engine/engine_contract.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/fs/socket_address.hpp"
#include "platform/fs/socket_file.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/log/logger.hpp"
#include "platform/xpc/accept_loop.hpp"
#include "platform/xpc/framed_socket.hpp"
#include "platform/xpc/greeting.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "platform/fs/path_component.hpp"

namespace quenlith::engine {
namespace {

namespace xpc = platform::xpc;
namespace locks = platform::locks;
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

EnginePeerCheck defaultCheck(std::string_view identifier, platform::layout::Layout layout, xpc::PeerVoucher voucher,
                             xpc::PeerTrust::QueuedBytes queued = xpc::PeerTrust::QueuedBytes::refuse) {
    return [identifier = std::string(identifier), layout = std::move(layout), voucher = std::move(voucher),
            queued](int socket) -> std::optional<xpc::PeerTrust> {
        auto verified = EngineContract::verifySocket(socket, identifier, layout, queued, voucher);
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
    locks::CheckedMutex lock; // guards every field it marks, and each connection's stage
    std::shared_ptr<platform::dispatch::EventWatcher> watcher GUARDED_BY(lock);
    Handler handler GUARDED_BY(lock);

    struct Reader {
        ControlConnection* connection;
        std::weak_ptr<ControlConnection> handle; // none once it is on its way out
        Clock::time_point since;                 // when it was greeted
    };
    using Readers = std::list<Reader>;

    std::condition_variable_any threadsDone;
    std::shared_ptr<xpc::AcceptLoop> acceptLoop GUARDED_BY(lock);
    int parentDescriptor GUARDED_BY(lock) = -1;
    std::optional<platform::fs::SocketFileIdentity> socketIdentity GUARDED_BY(lock); // of the file this server bound
    // Connections (and the admission's timer) that have not yet let go of the state.
    std::size_t clients GUARDED_BY(lock) = 0;
    std::size_t working GUARDED_BY(lock) = 0;  // connections holding a slot (checking or handling)
    std::size_t checking GUARDED_BY(lock) = 0; // of those, the ones whose peer is being checked
    Readers readers GUARDED_BY(lock); // connections waiting for their request frame, the longest-waiting first
    // Accepted while they could not be admitted, in arrival order.
    std::deque<platform::fs::UniqueFd> waiting GUARDED_BY(lock);
    bool admissionTimed GUARDED_BY(lock) = false; // a timer admits again once the oldest reader counts as stalled
    bool stopped GUARDED_BY(lock) = false;

    void accepted(platform::fs::UniqueFd client) EXCLUDES(lock);
    // The connection's peer is checked and greeted: it gives up its slot and waits for its frame.
    void startReading(ControlConnection& connection) EXCLUDES(lock);
    // The connection's request frame is complete: it takes a slot to be handled. False when it was
    // displaced meanwhile (it is to be closed).
    bool startHandling(ControlConnection& connection) EXCLUDES(lock);
    void release() EXCLUDES(lock);
    void letGo(ControlConnection& connection) EXCLUDES(lock);

private:
    // Starts waiting connections while they can be admitted. Readers displaced to make room are added
    // to `displaced`, to be closed once the lock is released.
    void admit(Displaced& displaced) REQUIRES(lock);
    // Takes a slot for `client` and starts checking its peer.
    void startChecking(platform::fs::UniqueFd client) REQUIRES(lock);
    void admitLater(Clock::time_point when) REQUIRES(lock);
    // Closes the displaced readers on workers of their own: the caller may hold a connection's lock,
    // and a connection's lock is never taken while another's is held.
    void closeLater(Displaced& displaced) EXCLUDES(lock);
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
        locks::LockGuard guard(mutex_);
        endConnection();
    }

    // Checks the client, greets it and waits for its request frame.
    void start() EXCLUDES(mutex_) {
        locks::LockGuard guard(mutex_);
        const auto& options = state_->options;
        deadline_ = Clock::now() + options.requestDeadline;
        if (xpc::enablePassCredentials(socket_.get())) {
            trust_ = options.verifyClient(socket_.get());
        }
        if (!trust_ || !xpc::sendGreeting(socket_.get())) {
            endConnection();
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
        std::shared_ptr<platform::dispatch::EventWatcher> watcher;
        {
            // A server started again sets its watcher while an earlier connection may still be here.
            locks::LockGuard registry(state_->lock);
            watcher = state_->watcher;
        }
        auto source = watcher->watchReadable(socket_.get(), state_->queue, [self = shared_from_this()] {
            self->readable();
        });
        if (!source) {
            endConnection();
            return;
        }
        source_ = std::move(*source);
    }

    // Closes a reader displaced to make room, unless its request arrived first.
    void evict() EXCLUDES(mutex_) {
        locks::LockGuard guard(mutex_);
        if (!requested_) {
            endConnection();
        }
    }

    // The connection's place in the admission; guarded by the state's lock.
    Stage stage = Stage::checking;
    EngineControlSocket::State::Readers::iterator reader; // while reading

private:
    void readable() EXCLUDES(mutex_) {
        locks::UniqueLock guard(mutex_);
        if (closed_ || requested_) {
            return;
        }
        const auto got = framed_->receiveAvailable();
        auto frame = got ? framed_->nextFrame()
                         : std::expected<std::optional<std::span<const std::uint8_t>>, xpc::FrameIoError>(
                               std::unexpected(got.error()));
        if (!frame) {
            logRefusal(frame.error());
            endConnection();
            return;
        }
        if (!*frame) {
            return; // the rest of the frame is still to come
        }
        if (!state_->startHandling(*this)) {
            endConnection(); // displaced meanwhile
            return;
        }
        requested_ = true;
        std::string request(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
        source_->cancel(); // one request per connection: nothing more is read
        inHandler_ = true;
        guard.unlock();
        try {
            runningHandler()(std::move(request), [self = shared_from_this()](std::string value) {
                self->reply(std::move(value));
            });
        } catch (...) {
            logger().error("event=handler_failed");
        }
        guard.lock();
        inHandler_ = false;
        if (closed_) {
            endConnection(); // lets go, now that the handler has returned
        } else if (replied_) {
            answer();
        }
    }

    // While the handler runs the slot keeps its latest value, which is sent once it returns; after
    // that the first reply is sent at once. Once answered or closed, replies change nothing.
    void reply(std::string value) EXCLUDES(mutex_) {
        locks::LockGuard guard(mutex_);
        if (closed_ || answered_) {
            return;
        }
        pending_ = std::move(value);
        replied_ = true;
        if (!inHandler_) {
            answer();
        }
    }

    void answer() REQUIRES(mutex_) {
        answered_ = true;
        if (!pending_.empty()) {
            (void)framed_->write(pending_, deadline_); // an empty reply sends nothing
        }
        endConnection();
    }

    void expire(bool request) EXCLUDES(mutex_) {
        locks::LockGuard guard(mutex_);
        if (!closed_ && (request || !requested_)) {
            endConnection();
        }
    }

    // The handler, for its call without the lock: endConnection() leaves it alone while the call runs
    // (inHandler_), and nothing else changes it.
    const EngineControlSocket::Handler& runningHandler() const NO_THREAD_SAFETY_ANALYSIS { return handler_; }

    // Closes the socket and, once the handler has returned, lets go of the state. Lets go of the lock
    // meanwhile.
    void endConnection() REQUIRES(mutex_) {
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
        mutex_.unlock();
        source.reset();
        handler = nullptr;
        state->letGo(*this);
        mutex_.lock();
    }

    locks::CheckedMutex mutex_;
    EngineControlSocket::State* state_ GUARDED_BY(mutex_); // until the connection lets go of it
    platform::fs::UniqueFd socket_ GUARDED_BY(mutex_);
    // This connection's copy: a later start() may replace the server's.
    EngineControlSocket::Handler handler_ GUARDED_BY(mutex_);
    std::optional<xpc::PeerTrust> trust_ GUARDED_BY(mutex_);
    std::optional<xpc::FramedSocket> framed_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::dispatch::EventSource> source_ GUARDED_BY(mutex_);
    Clock::time_point deadline_ GUARDED_BY(mutex_);
    std::string pending_ GUARDED_BY(mutex_);
    bool requested_ GUARDED_BY(mutex_) = false; // the request frame has been read
    bool inHandler_ GUARDED_BY(mutex_) = false;
    bool replied_ GUARDED_BY(mutex_) = false;
    bool answered_ GUARDED_BY(mutex_) = false;
    bool closed_ GUARDED_BY(mutex_) = false;
};

} // namespace

void EngineControlSocket::State::accepted(platform::fs::UniqueFd client) {
    Displaced displaced;
    {
        locks::LockGuard guard(lock);
        if (stopped || waiting.size() >= maximumWaiting) {
            return; // closed at once, without a greeting
        }
        waiting.push_back(std::move(client));
        admit(displaced);
    }
    closeLater(displaced);
}

// A connection is admitted while a slot is free and a reader's place too (its own once it is greeted).
// When every place is taken, the reader that has waited longest gives up its place once it has waited
// `stalledReader`: a client writes its request right after the greeting, so that one has stalled.
void EngineControlSocket::State::admit(Displaced& displaced) {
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
        startChecking(std::move(next));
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
            locks::LockGuard guard(lock);
            admissionTimed = false;
            admit(displaced);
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

void EngineControlSocket::State::startChecking(platform::fs::UniqueFd client) {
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
        locks::LockGuard guard(lock);
        connection.stage = Stage::reading;
        connection.reader = readers.insert(readers.end(), Reader{&connection, connection.weak_from_this(), Clock::now()});
        --working;
        --checking;
        admit(displaced);
    }
    closeLater(displaced);
}

bool EngineControlSocket::State::startHandling(ControlConnection& connection) {
    Displaced displaced;
    {
        locks::LockGuard guard(lock);
        if (connection.stage != Stage::reading) {
            return false;
        }
        readers.erase(connection.reader);
        connection.stage = Stage::handling;
        // Handled at once, slot free or not: the slots hold back only new connections, so a request that
        // has arrived never waits behind them.
        ++working;
        admit(displaced);
    }
    closeLater(displaced);
    return true;
}

void EngineControlSocket::State::letGo(ControlConnection& connection) {
    Displaced displaced;
    {
        locks::LockGuard guard(lock);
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
        admit(displaced);
        threadsDone.notify_all();
    }
    closeLater(displaced);
}

EngineControlSocket::EngineControlSocket(Options options) : state_(std::make_shared<State>()) {
    if (options.socketPath.empty()) {
        options.socketPath = EngineContract::socketPath(options.layout);
    }
    if (!options.verifyClient) {
        options.verifyClient = defaultCheck(EngineContract::applicationIdentifier, options.layout, options.voucher);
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
    locks::UniqueLock guard(state_->lock);
    state_->threadsDone.wait(guard, [this]() REQUIRES(state_->lock) { return state_->clients == 0; });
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
    if (!platform::fs::isSinglePathComponent(name)) {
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
        locks::LockGuard guard(state_->lock);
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
    locks::LockGuard guard(state_->lock);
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
        locks::LockGuard guard(lock);
        loop = std::move(acceptLoop);
        parent = std::exchange(parentDescriptor, -1);
        identity = std::exchange(socketIdentity, std::nullopt);
    }
    if (loop) {
        loop->cancel(); // no connection is accepted once this returns
    }
    {
        locks::LockGuard guard(lock);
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
                                          options.voucher, xpc::PeerTrust::QueuedBytes::checkEachChunk)(fd);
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
