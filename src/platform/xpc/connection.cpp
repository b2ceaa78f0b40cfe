#include "platform/xpc/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <span>
#include <thread>

#include "platform/dispatch/event_watcher.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/xpc/greeting.hpp"

namespace quenlith::platform::xpc {
namespace {

constexpr std::chrono::seconds kSendTimeLimit{10};

CallError failure(CallError::Kind kind, int code, std::string message) {
    return CallError{kind, code, std::move(message)};
}

} // namespace


// ---- ReplyBlock ------------------------------------------------------------------------------------

struct ReplyBlock::State {
    std::weak_ptr<Connection> connection;
    std::uint64_t id = 0;
    std::string selector;
    std::shared_ptr<const InterfaceDescription> interface; // keeps `reply` alive
    const ArgumentDescription* reply = nullptr;
    std::atomic<bool> answered{false};

    ~State() {
        if (!answered.exchange(true)) {
            if (auto c = connection.lock()) {
                c->sendError(id, selector, error_code::replyInvalid, "the call was not answered");
            }
        }
    }
};

void ReplyBlock::operator()(ArchiveValue value) const {
    if (!state_ || state_->answered.exchange(true)) {
        return;
    }
    auto connection = state_->connection.lock();
    if (!connection) {
        return;
    }
    if (!state_->reply->admits(value)) {
        connection->sendError(state_->id, state_->selector, error_code::replyInvalid,
                              "the reply is not what the interface admits");
        return;
    }
    const auto frame = encodeFrame(Envelope::Kind::reply, state_->id, state_->selector, value);
    if (!frame) {
        connection->sendError(state_->id, state_->selector, error_code::replyInvalid, "the reply is too large");
        return;
    }
    connection->sendFrame(*frame);
}

void ReplyBlock::fail(int code, std::string_view message) const {
    if (!state_ || state_->answered.exchange(true)) {
        return;
    }
    if (auto connection = state_->connection.lock()) {
        connection->sendError(state_->id, state_->selector, code, message);
    }
}

// ---- RemoteProxy -----------------------------------------------------------------------------------

void RemoteProxy::call(std::string_view selector, ArchiveValue argument,
                       std::optional<std::chrono::nanoseconds> timeout, ReplyHandler handler) const {
    connection_->call(selector, std::move(argument), timeout, std::move(handler));
}

CallResult RemoteProxy::callSync(std::string_view selector, ArchiveValue argument,
                                 std::optional<std::chrono::nanoseconds> timeout) const {
    return connection_->callSync(selector, std::move(argument), timeout);
}

// ---- Connection ------------------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::make(fs::UniqueFd socket, Peer peer, Side side) {
    return std::shared_ptr<Connection>(new Connection(std::move(socket), std::move(peer), side));
}

Connection::Connection(fs::UniqueFd socket, Peer peer, Side side)
    : side_(side), trust_(std::move(peer)), fd_(socket.get()),
      queue_(dispatch::systemDispatcher()->globalQueue(dispatch::QualityOfService::userInitiated)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), socket_(std::move(socket)),
      frames_(fd_, kTransportFrameRules, FramePeerCheck::forTrust(trust_)) {}

Connection::~Connection() = default;

void Connection::setExportedInterface(InterfaceDescription interface) {
    locks::LockGuard lock(mutex_);
    exportedInterface_ = std::make_shared<const InterfaceDescription>(std::move(interface));
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    locks::LockGuard lock(mutex_);
    exportedObject_ = std::move(object);
}

void Connection::setRemoteInterface(InterfaceDescription interface) {
    locks::LockGuard lock(mutex_);
    remoteInterface_ = std::make_shared<const InterfaceDescription>(std::move(interface));
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    locks::LockGuard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    locks::LockGuard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

void Connection::setHooks(Hooks hooks) {
    locks::LockGuard lock(mutex_);
    if (state_.suspended()) {
        hooks_ = std::move(hooks);
    }
}

std::expected<void, PeerTrustError> Connection::verifyAndPinPeer(const PeerCodeCheck& codeCheck,
                                                                 const PeerCodeCheck& sealedCheck) {
    {
        locks::LockGuard lock(mutex_);
        if (!state_.suspended()) {
            return std::unexpected(PeerTrustError{PeerRefusal::earlyData, "the connection is already running"});
        }
    }
    auto verified = trust_.verify(fd_, codeCheck, PeerTrust::QueuedBytes::refuse, sealedCheck);
    if (!verified) {
        noteTrustFailure(verified.error());
    }
    return verified;
}

fs::UniqueFd Connection::peerProcess() const {
    const int pidfd = trust_.peer().pidfd();
    return fs::UniqueFd(pidfd < 0 ? -1 : ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
}

std::optional<PeerTrustError> Connection::trustFailure() const {
    locks::LockGuard lock(mutex_);
    return trustFailure_;
}

void Connection::noteTrustFailure(PeerTrustError error) {
    locks::LockGuard lock(mutex_);
    if (!trustFailure_) {
        trustFailure_ = std::move(error);
    }
}

void Connection::resume() {
    {
        locks::LockGuard lock(mutex_);
        if (!state_.resume()) {
            return;
        }
    }
    if (side_ == Side::server) {
        // A service speaks first: its greeting tells the client which process serves it.
        bool greeted = false;
        {
            locks::LockGuard write(writeMutex_);
            greeted = socket_ && sendGreeting(socket_.get());
        }
        if (!greeted) {
            requestInvalidation(Cause::sendFailed);
        }
    }
    callersReady_.notify_all(); // a synchronous call made while suspended may read now
    // No thread of its own: the socket and the deadline timer are watched, and workers of the global
    // queue serve the connection only while it has something to do. The sources hold the connection
    // until finish() cancels them.
    auto self = shared_from_this();
    auto watcher = dispatch::systemEventWatcher();
    std::shared_ptr<dispatch::EventSource> reading;
    std::shared_ptr<dispatch::EventSource> timing;
    if (watcher) {
        auto socketSource = (*watcher)->watchReadable(fd_, queue_, [self] { self->pump(true); });
        auto timerSource = (*watcher)->watchReadable(timer_.get(), queue_, [self] { self->pump(true); });
        if (socketSource && timerSource) {
            reading = std::move(*socketSource);
            timing = std::move(*timerSource);
        } else {
            for (auto* source : {&socketSource, &timerSource}) {
                if (*source) {
                    (**source)->cancel();
                }
            }
        }
    }
    if (!reading) {
        requestInvalidation(Cause::local);
        locks::LockGuard lock(mutex_);
        wakeWorker();
        return;
    }
    bool ended = false;
    {
        locks::LockGuard lock(mutex_);
        ended = state_.finished();
        if (!ended) {
            readSource_ = reading;
            timerSource_ = timing;
        }
    }
    if (ended) {
        reading->cancel();
        timing->cancel();
    }
    locks::LockGuard lock(mutex_);
    wakeWorker(); // anything queued while suspended
}

bool Connection::isValid() const {
    locks::LockGuard lock(mutex_);
    return state_.valid();
}

void Connection::invalidate() { requestInvalidation(Cause::local); }

void Connection::armTimer(std::optional<Clock::time_point> deadline) {
    if (deadline == armed_) {
        return;
    }
    itimerspec spec{};
    if (deadline) {
        // steady_clock is CLOCK_MONOTONIC; a zero value would disarm, so a past deadline fires in 1 ns.
        const auto ns = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      deadline->time_since_epoch())
                                                      .count());
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    // Setting the timer also clears an expiry that was not read yet.
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
    armed_ = deadline;
}

void Connection::wakeWorker() {
    if (!state_.queuePump()) {
        return; // one is queued already, or resume() wakes a worker for what was queued meanwhile
    }
    queue_->async([self = shared_from_this()] {
        {
            locks::LockGuard lock(self->mutex_);
            self->state_.pumpStarted();
        }
        self->pump(false);
    });
}

CallError Connection::failureFor(Cause cause) const {
    if (cause == Cause::peerClosed && side_ == Side::client) {
        return failure(CallError::Kind::interrupted, error_code::interrupted, "the connection was interrupted");
    }
    if (cause == Cause::pin) {
        return failure(CallError::Kind::invalidated, error_code::codeSigningRequirementFailure,
                       "the peer no longer meets its requirement");
    }
    return failure(CallError::Kind::invalidated, error_code::invalid, "the connection was invalidated");
}

void Connection::requestInvalidation(Cause cause) {
    ConnectionState::Invalidation next = ConnectionState::Invalidation::ignored;
    {
        locks::LockGuard lock(mutex_);
        next = state_.requestInvalidation(cause);
    }
    if (next == ConnectionState::Invalidation::ignored) {
        return;
    }
    if (next == ConnectionState::Invalidation::finishNow) {
        finish(cause); // nothing reads yet: this thread finishes
        return;
    }
    // Whoever reads notices (the shut-down socket wakes it), and a worker fails what is pending and
    // runs the handlers.
    {
        locks::LockGuard write(writeMutex_);
        if (socket_) {
            ::shutdown(socket_.get(), SHUT_RDWR);
        }
    }
    locks::LockGuard lock(mutex_);
    wakeWorker();
}

void Connection::releaseSocket() {
    if (state_.releaseSocket()) {
        mutex_.unlock();
        {
            locks::LockGuard write(writeMutex_);
            socket_.reset();
        }
        mutex_.lock();
    }
}

void Connection::finish(Cause cause) {
    std::map<std::uint64_t, Pending> pending;
    std::function<void()> invalidation;
    std::function<void()> interruption;
    std::shared_ptr<ExportedObject> object;
    bool closeNow = false;
    const CallError error = failureFor(cause);
    std::shared_ptr<dispatch::EventSource> reading;
    std::shared_ptr<dispatch::EventSource> timing;
    {
        locks::LockGuard lock(mutex_);
        const ConnectionState::Finish finishing = state_.finish(); // and so queued calls are dropped
        if (finishing == ConnectionState::Finish::already) {
            return;
        }
        // A worker may still wait for data on the socket: it is closed when that worker lets go.
        closeNow = finishing == ConnectionState::Finish::closeNow;
        // The watches end before the socket may close: a watch must never outlive its descriptor's
        // number, which another socket may take next. Their handlers held this connection.
        reading = std::move(readSource_);
        timing = std::move(timerSource_);
        for (const auto& source : {reading, timing}) {
            if (source) {
                source->cancel();
            }
        }
        pending.swap(pending_);
        invalidation = std::move(invalidationHandler_);
        interruption = std::move(interruptionHandler_);
        invalidationHandler_ = nullptr;
        interruptionHandler_ = nullptr;
        object = std::move(exportedObject_); // breaks a cycle through an object that holds its connection
        for (auto& [id, call] : pending) {
            if (call.slot != nullptr) {
                *call.slot = std::unexpected(error);
            }
        }
    }
    callersReady_.notify_all();
    {
        locks::LockGuard write(writeMutex_);
        if (closeNow) {
            socket_.reset();
        } else if (socket_) {
            ::shutdown(socket_.get(), SHUT_RDWR);
        }
    }
    {
        locks::LockGuard lock(mutex_);
        wakeWorker();
    }
    for (auto& [id, call] : pending) {
        if (call.slot == nullptr) {
            call.handler(std::unexpected(error));
        }
    }
    if (cause == Cause::peerClosed && side_ == Side::client && interruption) {
        interruption();
    }
    if (invalidation) {
        invalidation();
    }
}

bool Connection::sendFrame(const std::vector<std::uint8_t>& frame, const std::function<void()>& beforeWaiting) {
    bool sent = true;
    {
        locks::LockGuard write(writeMutex_);
        if (!socket_) {
            return false;
        }
        std::span<const std::uint8_t> rest(frame);
        if (beforeWaiting) {
            // One try without waiting; only a send that has to wait for the peer tells the caller first.
            const ssize_t n = ::send(socket_.get(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                rest = rest.subspan(static_cast<std::size_t>(n));
            }
            if (!rest.empty()) {
                beforeWaiting();
            }
        }
        // A peer that stops reading is dropped once the send's deadline passes.
        if (!rest.empty()) {
            sent = sendAll(socket_.get(), rest, Clock::now() + kSendTimeLimit).has_value();
        }
    }
    if (!sent) {
        requestInvalidation(Cause::sendFailed);
    }
    return sent;
}

void Connection::sendError(std::uint64_t id, const std::string& selector, int code, std::string_view message) {
    if (const auto frame = encodeFrame(Envelope::Kind::error, id, selector, errorValue(code, message))) {
        sendFrame(*frame);
    }
}

void Connection::startCall(std::string_view selector, ArchiveValue argument,
                           std::optional<std::chrono::nanoseconds> timeout, ReplyHandler handler,
                           std::optional<CallResult>* slot, const std::function<void()>& beforeWaiting) {
    const auto fail = [&](CallError error) {
        if (slot != nullptr) {
            locks::LockGuard lock(mutex_);
            *slot = std::unexpected(std::move(error));
        } else {
            handler(std::unexpected(std::move(error)));
        }
    };
    std::shared_ptr<const InterfaceDescription> remote;
    std::optional<CallError> refused;
    std::uint64_t id = 0;
    std::shared_ptr<dispatch::EventSource> rewatch;
    {
        locks::LockGuard lock(mutex_);
        remote = remoteInterface_;
        refused = refusalOfNewCalls();
        if (!refused) {
            id = nextId_++;
        }
    }
    const MethodDescription* method = remote ? remote->method(selector) : nullptr;
    if (method == nullptr) {
        fail(failure(CallError::Kind::invalidArgument, error_code::replyInvalid,
                     "the remote interface has no selector " + std::string(selector)));
        return;
    }
    if (!method->request.admits(argument)) {
        fail(failure(CallError::Kind::invalidArgument, error_code::replyInvalid,
                     "the argument is not what the remote interface admits"));
        return;
    }
    if (refused) {
        fail(std::move(*refused));
        return;
    }
    // Encoded once, before the call is registered: a frame over the limit is refused here.
    const auto frame = encodeFrame(Envelope::Kind::call, id, selector, argument);
    if (!frame) {
        fail(failure(CallError::Kind::invalidArgument, error_code::replyInvalid, frame.error().message));
        return;
    }
    {
        locks::LockGuard lock(mutex_);
        refused = refusalOfNewCalls();
        if (!refused) {
            std::optional<Clock::time_point> deadline;
            if (timeout) {
                deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
                // The timer is never later than any deadline; an earlier (stale) setting is left alone
                // and re-armed when it fires.
                if (!armed_ || *deadline < *armed_) {
                    armTimer(deadline);
                }
            }
            const ArgumentDescription* reply = &method->reply;
            pending_.emplace(id, Pending{std::move(remote), reply, std::move(handler), slot, deadline});
            // A call running for this connection left the socket unwatched: its reply must be read
            // while that call goes on (the call may wait for it).
            if (state_.takeDeferredWatch()) {
                rewatch = readSource_;
            }
        }
    }
    if (rewatch) {
        rewatch->watchAgain();
    }
    if (refused) {
        fail(std::move(*refused));
        return;
    }
    sendFrame(*frame, beforeWaiting); // a failed send invalidates the connection, which fails this call
}

std::optional<CallError> Connection::refusalOfNewCalls() const {
    if (!state_.valid()) {
        return failure(CallError::Kind::invalidated, error_code::invalid, "the connection was invalidated");
    }
    if (state_.readingHasEnded()) {
        return failureFor(state_.endCause());
    }
    return std::nullopt;
}

void Connection::call(std::string_view selector, ArchiveValue argument, std::optional<std::chrono::nanoseconds> timeout,
                      ReplyHandler handler) {
    startCall(selector, std::move(argument), timeout, std::move(handler), nullptr);
}

CallResult Connection::callSync(std::string_view selector, ArchiveValue argument,
                                std::optional<std::chrono::nanoseconds> timeout) {
    std::optional<CallResult> result;
    std::shared_ptr<dispatch::EventSource> watch; // the socket's, rested while this thread reads
    locks::UniqueLock lock(mutex_);
    // Claimed before the call goes out: a reply that comes quickly (the peer may run as soon as the
    // call is written, before this thread gets here again) must find nobody else to wake.
    bool holding = claimReading(watch);
    lock.unlock();
    bool gaveBack = false;
    // A send that has to wait for the peer to read gives the reading back to the workers meanwhile, as
    // for any other sender: the peer may itself be waiting for its own frame to be read.
    const auto giveBack = [&] {
        if (watch) {
            watch->resume();
        }
        locks::LockGuard inner(mutex_);
        holding = false;
        gaveBack = true;
        releaseReading();
    };
    startCall(selector, std::move(argument), timeout, nullptr, &result,
              holding ? std::function<void()>(giveBack) : std::function<void()>());
    lock.lock();
    if (gaveBack) {
        releaseSocket(); // kept while the send used the socket
    }
    // Only now does this caller count as one that reads its reply itself, for the workers to leave the
    // reading to: a send that waits for the peer without the reading (given back, or taken by a worker
    // when the call began) reads nothing meanwhile, and the peer may wait for its own frame to be read.
    state_.callerAwaitsReply();
    for (;;) {
        if (holding) {
            readOwnReply(result, watch);
            if (result) {
                break;
            }
            releaseReading();
            holding = false;
            continue;
        }
        if (result) {
            break;
        }
        holding = claimReading(watch);
        if (!holding) {
            callersReady_.wait(lock);
        }
    }
    // The workers read again on the next readiness (the watch is armed again); one is woken now only
    // when one found the reading taken meanwhile and left what it came for, or when the reading ended
    // while this caller read, so that a worker finishes the connection.
    if (state_.callerDone(holding)) {
        wakeWorker();
    }
    lock.unlock();
    if (holding) {
        callersReady_.notify_all();
    }
    return std::move(*result);
}

bool Connection::claimReading(std::shared_ptr<dispatch::EventSource>& watch) {
    if (!state_.takeReadingForCaller()) {
        return false;
    }
    watch = readSource_;
    if (watch) {
        mutex_.unlock();
        watch->pause();
        mutex_.lock();
    }
    return true;
}

void Connection::readOwnReply(std::optional<CallResult>& result, const std::shared_ptr<dispatch::EventSource>& watch) {
    if (!result) {
        mutex_.unlock();
        readUntil(result);
        mutex_.lock();
    }
    mutex_.unlock();
    if (watch) {
        watch->resume();
    }
    mutex_.lock();
    releaseSocket();
}

std::optional<RemoteProxy> Connection::remoteObjectProxy() {
    locks::LockGuard lock(mutex_);
    if (!remoteInterface_) {
        return std::nullopt;
    }
    return RemoteProxy(shared_from_this(), remoteInterface_);
}

void Connection::releaseReading() {
    if (state_.releaseReading()) {
        wakeWorker();
    }
    callersReady_.notify_all();
}

void Connection::complete(Pending call, CallResult result) {
    if (call.slot != nullptr) {
        {
            locks::LockGuard lock(mutex_);
            *call.slot = std::move(result);
        }
        callersReady_.notify_all();
        return;
    }
    locks::LockGuard lock(mutex_);
    completions_.push_back(Completion{std::move(call.handler), std::move(result)});
}

void Connection::handleEnvelope(Envelope envelope, bool byWorker) {
    if (envelope.kind == Envelope::Kind::call) {
        std::shared_ptr<ExportedObject> object;
        std::shared_ptr<const InterfaceDescription> exported;
        {
            locks::LockGuard lock(mutex_);
            object = exportedObject_;
            exported = exportedInterface_;
        }
        const MethodDescription* method = exported ? exported->method(envelope.selector) : nullptr;
        if (!object || method == nullptr) {
            sendError(envelope.id, envelope.selector, error_code::replyInvalid,
                      "no exported object answers " + envelope.selector);
            return;
        }
        if (!method->request.admits(envelope.value)) {
            // Answered at once, so the caller fails now rather than at its deadline.
            sendError(envelope.id, envelope.selector, error_code::replyInvalid, "the argument could not be decoded");
            return;
        }
        auto state = std::make_shared<ReplyBlock::State>();
        state->connection = weak_from_this();
        state->id = envelope.id;
        state->selector = std::move(envelope.selector);
        state->interface = exported; // the interface may be replaced while the call waits
        state->reply = &method->reply;
        {
            locks::LockGuard lock(mutex_);
            deliveries_.push_back(Delivery{std::move(object), std::move(exported), method, std::move(envelope.value),
                                           ReplyBlock(std::move(state))});
            // A worker that read it runs it itself; one read by a synchronous caller goes to a worker.
            if (!byWorker) {
                wakeWorker();
            }
        }
        return;
    }

    Pending call;
    {
        locks::LockGuard lock(mutex_);
        auto it = pending_.find(envelope.id);
        if (it == pending_.end()) {
            return; // a reply after its deadline, or to nothing: dropped
        }
        call = std::move(it->second);
        pending_.erase(it);
    }
    CallResult result;
    if (call.deadline && Clock::now() >= *call.deadline) {
        // Read only after its deadline (the reader was held up): the deadline is the outcome.
        result = std::unexpected(failure(CallError::Kind::timedOut, error_code::timedOut, "no reply before the deadline"));
    } else if (envelope.kind == Envelope::Kind::error) {
        const auto error = readErrorValue(envelope.value);
        result = std::unexpected(failure(CallError::Kind::remote, error ? error->first : error_code::replyInvalid,
                                         error ? error->second : "malformed error reply"));
    } else if (call.reply != nullptr && !call.reply->admits(envelope.value)) {
        result = std::unexpected(failure(CallError::Kind::invalidReply, error_code::replyInvalid,
                                         "the reply is not what the remote interface admits"));
    } else {
        result = std::move(envelope.value);
    }
    const bool queued = call.slot == nullptr;
    complete(std::move(call), std::move(result));
    if (queued && !byWorker) {
        locks::LockGuard lock(mutex_);
        wakeWorker();
    }
}

Connection::Cause Connection::drain(bool byWorker) {
    std::vector<Pending> expired;
    {
        locks::LockGuard lock(mutex_);
        if (state_.readingHasEnded()) {
            return state_.endCause();
        }
        if (state_.requested() != Cause::none) {
            return state_.requested();
        }
        // Deadlines are looked at only when the timer is due, not on every frame.
        const auto now = Clock::now();
        if (armed_ && *armed_ <= now) {
            std::optional<Clock::time_point> next;
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second.deadline && *it->second.deadline <= now) {
                    expired.push_back(std::move(it->second));
                    it = pending_.erase(it);
                    continue;
                }
                if (it->second.deadline && (!next || *it->second.deadline < *next)) {
                    next = it->second.deadline;
                }
                ++it;
            }
            armTimer(next);
        }
    }
    if (!expired.empty()) {
        for (auto& call : expired) {
            complete(std::move(call), std::unexpected(failure(CallError::Kind::timedOut, error_code::timedOut,
                                                              "no reply before the deadline")));
        }
        if (!byWorker) {
            locks::LockGuard lock(mutex_);
            wakeWorker();
        }
    }
    for (;;) {
        // Each whole frame passes the pin (alive, the verified image, untraced) before it is decoded.
        auto payload = frames_.nextFrame();
        if (!payload) {
            if (payload.error().refusal) {
                noteTrustFailure(std::move(*payload.error().refusal));
                return Cause::pin;
            }
            return Cause::protocol; // a frame over the limit: the connection is closed
        }
        if (!*payload) {
            return Cause::none;
        }
        auto envelope = decodeEnvelope(**payload);
        if (!envelope) {
            return Cause::protocol;
        }
        handleEnvelope(std::move(*envelope), byWorker);
    }
}

Connection::Cause Connection::receive(bool* readAgain) {
    const auto got = frames_.receiveAvailable();
    if (got) {
        if (readAgain != nullptr) {
            // A receive that found the socket empty before its room was full leaves the next bytes
            // to the watch, which is armed again: another receive now would find nothing.
            *readAgain = frames_.mayHaveMore();
        }
        return Cause::none; // bytes, or none yet
    }
    if (got.error().refusal) {
        // Bytes of another writer: none of them is read, the connection ends.
        noteTrustFailure(std::move(*got.error().refusal));
        return Cause::pin;
    }
    locks::LockGuard lock(mutex_);
    return state_.requested() != Cause::none ? state_.requested() : Cause::peerClosed;
}

void Connection::awaitReadable() {
    // The timer is only cleared by the thread that reads (drain re-arms it).
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = timer_.get(), .events = POLLIN, .revents = 0}};
    (void)::poll(fds, 2, -1);
}

void Connection::readUntil(const std::optional<CallResult>& slot) {
    for (;;) {
        Cause cause = drain(false);
        if (cause == Cause::none && !slot) {
            awaitReadable();
            cause = receive(nullptr);
        }
        if (cause != Cause::none) {
            endReading(cause);
            return;
        }
        if (slot) {
            return;
        }
    }
}

void Connection::endReading(Cause cause) {
    {
        locks::LockGuard lock(mutex_);
        state_.endReading(cause);
        const CallError error = failureFor(state_.endCause());
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.slot != nullptr) {
                *it->second.slot = std::unexpected(error);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        wakeWorker(); // a worker finishes
    }
    callersReady_.notify_all();
}

void Connection::pump(bool fromReadiness) {
    locks::UniqueLock lock(mutex_);
    bool socketEmptied = false; // this pump's last receive found nothing more: the watch has the rest
    for (;;) {
        if (state_.finished()) {
            // Calls not yet started when the connection ended are not delivered; their replies go
            // nowhere. They are released outside the lock.
            std::deque<Delivery> dropped;
            dropped.swap(deliveries_);
            lock.unlock();
            return;
        }
        if (!state_.runningHandlers() && !completions_.empty()) {
            // Reply handlers, one at a time in the order their outcomes were read, never while this
            // worker reads: a handler may call synchronously on this connection and read its reply itself.
            state_.setRunningHandlers(true);
            while (!completions_.empty()) {
                Completion next = std::move(completions_.front());
                completions_.pop_front();
                lock.unlock();
                next.handler(std::move(next.result));
                next = Completion{};
                lock.lock();
            }
            state_.setRunningHandlers(false);
            continue;
        }
        if (!state_.servingCall() && !deliveries_.empty()) {
            Delivery task = std::move(deliveries_.front());
            deliveries_.pop_front();
            // The worker that read the call runs it. The socket's next readiness goes to another worker
            // meanwhile when something may arrive that must not wait for this call: a reply to a call
            // of this connection, or more of a burst of calls. Otherwise the socket is watched again only
            // once the call has run and this worker goes back to the watcher: the peer's next message
            // mostly follows this call's answer, and no other thread is woken meanwhile. A call this one starts on the connection watches the socket at once.
            const bool watchNow = fromReadiness && (!pending_.empty() || !deliveries_.empty());
            state_.beginServingCall(fromReadiness && !watchNow);
            lock.unlock();
            if (watchNow) {
                dispatch::EventWatcher::resumeWatchingCurrent();
            }
            task.object->handleCall(*task.method, std::move(task.argument), std::move(*task.reply));
            task = Delivery{};
            lock.lock();
            // A receive that found the socket empty before the call is not repeated: the handler's
            // return arms the watch again, and arming a one-shot watch looks at the socket, so bytes
            // that came during the call are reported at once. The peer's next message mostly follows
            // the answer, and a receive here found nothing but cost a system call on every call.
            state_.endServingCall();
            continue;
        }
        if (state_.readingHasEnded()) {
            if (state_.beginFinishing()) {
                const Cause cause = state_.endCause();
                lock.unlock();
                finish(cause);
                lock.lock();
                continue;
            }
            return;
        }
        if (!state_.running() || socketEmptied) {
            return;
        }
        if (!state_.takeReadingForWorker()) {
            return; // another thread reads; once it lets go a worker looks again
        }
        // Reads what is there without waiting: the watch calls again when more arrives.
        lock.unlock();
        if (hooks_.workerReading) {
            hooks_.workerReading();
        }
        bool readAgain = false;
        Cause cause = receive(&readAgain);
        if (cause == Cause::none) {
            cause = drain(true);
        }
        if (cause != Cause::none) {
            endReading(cause);
        }
        lock.lock();
        releaseSocket();
        releaseReading();
        socketEmptied = !readAgain && cause == Cause::none;
        const bool more = readAgain || cause != Cause::none || !completions_.empty() || !deliveries_.empty();
        if (!more) {
            return;
        }
    }
}

} // namespace quenlith::platform::xpc
