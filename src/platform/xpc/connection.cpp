#include "platform/xpc/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/xpc/greeting.hpp"

namespace quenlith::platform::xpc {
namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr time_t kSendTimeLimitSeconds = 10;

CallError failure(CallError::Kind kind, int code, std::string message) {
    return CallError{kind, code, std::move(message)};
}

} // namespace

// ---- ReplyBlock ------------------------------------------------------------------------------------

struct ReplyBlock::State {
    std::weak_ptr<Connection> connection;
    std::uint64_t id = 0;
    std::string selector;
    ArgumentDescription reply;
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
    if (!state_->reply.admits(value)) {
        connection->sendError(state_->id, state_->selector, error_code::replyInvalid,
                              "the reply is not what the interface admits");
        return;
    }
    Envelope envelope{Envelope::Kind::reply, state_->id, state_->selector, std::move(value)};
    if (!encodeFrame(envelope)) {
        connection->sendError(state_->id, state_->selector, error_code::replyInvalid, "the reply is too large");
        return;
    }
    connection->sendEnvelope(envelope);
}

void ReplyBlock::fail(int code, std::string_view message) const {
    if (!state_ || state_->answered.exchange(true)) {
        return;
    }
    if (auto connection = state_->connection.lock()) {
        connection->sendError(state_->id, state_->selector, code, message);
    }
}

bool ReplyBlock::answered() const { return state_ && state_->answered.load(); }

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
    : side_(side), peer_(std::move(peer)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), socket_(std::move(socket)) {
    timeval limit{.tv_sec = kSendTimeLimitSeconds, .tv_usec = 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Connection::~Connection() = default;

void Connection::setExportedInterface(InterfaceDescription interface) {
    std::lock_guard lock(mutex_);
    exportedInterface_ = std::move(interface);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard lock(mutex_);
    exportedObject_ = std::move(object);
}

void Connection::setRemoteInterface(InterfaceDescription interface) {
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::make_shared<const InterfaceDescription>(std::move(interface));
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

bool Connection::verifyAndPinPeer(const std::function<bool(const PeerIdentity&)>& verify) {
    const pid_t pid = peer_.identity().pid;
    const auto before = imageIdentity(pid);
    if (!before && !(before.error() == EACCES && peer_.identity().uid == 0)) {
        return false;
    }
    if (!verify(peer_.identity())) {
        return false;
    }
    const auto after = imageIdentity(pid);
    if (before.has_value() != after.has_value() || (before && *before != *after) || !peer_.isAlive()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    pin_ = Pin{before ? std::optional<ImageIdentity>(*before) : std::nullopt};
    return true;
}

bool Connection::pinHolds() const {
    std::optional<Pin> pin;
    {
        std::lock_guard lock(mutex_);
        pin = pin_;
    }
    if (!pin) {
        return true;
    }
    if (!peer_.isAlive()) {
        return false;
    }
    const auto now = imageIdentity(peer_.identity().pid);
    if (pin->image) {
        return now && *now == *pin->image;
    }
    return !now && now.error() == EACCES;
}

void Connection::resume() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::suspended) {
            return;
        }
        state_ = State::running;
    }
    if (side_ == Side::server) {
        // A service speaks first: its greeting tells the client which process serves it.
        bool greeted = false;
        {
            std::lock_guard write(writeMutex_);
            greeted = socket_ && sendGreeting(socket_.get());
        }
        if (!greeted) {
            requestInvalidation(Cause::sendFailed);
        }
    }
    auto self = shared_from_this();
    std::thread([self] { self->workerLoop(); }).detach();
    std::thread([self] { self->workerLoop(); }).detach();
}

bool Connection::isValid() const {
    std::lock_guard lock(mutex_);
    return state_ != State::invalidated && requested_ == Cause::none;
}

void Connection::invalidate() { requestInvalidation(Cause::local); }

void Connection::armLocked(std::optional<Clock::time_point> deadline) {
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
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
    armed_ = deadline;
}

void Connection::wake() const {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
}

void Connection::requestInvalidation(Cause cause) {
    bool inlineFinish = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::invalidated || requested_ != Cause::none) {
            return;
        }
        requested_ = cause;
        inlineFinish = state_ == State::suspended;
    }
    if (inlineFinish) {
        finish(cause);
        return;
    }
    // The reader notices, fails what is pending and runs the handlers on its own thread.
    {
        std::lock_guard write(writeMutex_);
        if (socket_) {
            ::shutdown(socket_.get(), SHUT_RDWR);
        }
    }
    wake();
}

void Connection::finish(Cause cause) {
    std::map<std::uint64_t, Pending> pending;
    std::function<void()> invalidation;
    std::function<void()> interruption;
    std::shared_ptr<ExportedObject> object;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::invalidated) {
            return;
        }
        state_ = State::invalidated;
        pending.swap(pending_);
        invalidation = std::move(invalidationHandler_);
        interruption = std::move(interruptionHandler_);
        invalidationHandler_ = nullptr;
        interruptionHandler_ = nullptr;
        object = std::move(exportedObject_); // breaks a cycle through an object that holds its connection
        deliveryStopped_ = true;
    }
    deliveryReady_.notify_all();
    {
        std::lock_guard write(writeMutex_);
        socket_.reset();
    }
    const bool interrupted = cause == Cause::peerClosed && side_ == Side::client;
    for (auto& [id, call] : pending) {
        if (interrupted) {
            call.handler(std::unexpected(
                failure(CallError::Kind::interrupted, error_code::interrupted, "the connection was interrupted")));
        } else if (cause == Cause::pin) {
            call.handler(std::unexpected(failure(CallError::Kind::invalidated, error_code::codeSigningRequirementFailure,
                                                 "the peer no longer meets its requirement")));
        } else {
            call.handler(std::unexpected(
                failure(CallError::Kind::invalidated, error_code::invalid, "the connection was invalidated")));
        }
    }
    if (interrupted && interruption) {
        interruption();
    }
    if (invalidation) {
        invalidation();
    }
}

bool Connection::sendEnvelope(const Envelope& envelope) {
    auto frame = encodeFrame(envelope);
    if (!frame) {
        return false;
    }
    bool sent = true;
    {
        std::lock_guard write(writeMutex_);
        if (!socket_) {
            return false;
        }
        std::size_t at = 0;
        while (at < frame->size()) {
            const ssize_t n = ::send(socket_.get(), frame->data() + at, frame->size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                sent = false;
                break;
            }
            at += static_cast<std::size_t>(n);
        }
    }
    if (!sent) {
        requestInvalidation(Cause::sendFailed);
    }
    return sent;
}

void Connection::sendError(std::uint64_t id, const std::string& selector, int code, std::string_view message) {
    sendEnvelope(Envelope{Envelope::Kind::error, id, selector, errorValue(code, message)});
}

void Connection::call(std::string_view selector, ArchiveValue argument, std::optional<std::chrono::nanoseconds> timeout,
                      ReplyHandler handler) {
    std::shared_ptr<const InterfaceDescription> remote;
    {
        std::lock_guard lock(mutex_);
        remote = remoteInterface_;
    }
    const MethodDescription* method = remote ? remote->method(selector) : nullptr;
    if (method == nullptr) {
        handler(std::unexpected(failure(CallError::Kind::invalidArgument, error_code::replyInvalid,
                                        "the remote interface has no selector " + std::string(selector))));
        return;
    }
    if (!method->request.admits(argument)) {
        handler(std::unexpected(failure(CallError::Kind::invalidArgument, error_code::replyInvalid,
                                        "the argument is not what the remote interface admits")));
        return;
    }
    Envelope envelope{Envelope::Kind::call, 0, std::string(selector), std::move(argument)};
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::invalidated || requested_ != Cause::none) {
            // Fall through to the failure below, outside the lock.
        } else {
            id = nextId_++;
            std::optional<Clock::time_point> deadline;
            if (timeout) {
                deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
                if (!armed_ || *deadline < *armed_) {
                    armLocked(deadline);
                }
            }
            pending_.emplace(id, Pending{std::string(selector), method->reply, std::move(handler), deadline});
        }
    }
    if (id == 0) {
        handler(std::unexpected(failure(CallError::Kind::invalidated, error_code::invalid,
                                        "the connection was invalidated")));
        return;
    }
    envelope.id = id;
    auto frame = encodeFrame(envelope);
    if (!frame) {
        Pending call;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(id);
            if (it == pending_.end()) {
                return;
            }
            call = std::move(it->second);
            pending_.erase(it);
        }
        call.handler(std::unexpected(failure(CallError::Kind::invalidArgument, error_code::replyInvalid,
                                             frame.error().message)));
        return;
    }
    sendEnvelope(envelope); // a failed send invalidates the connection, which fails this call
}

CallResult Connection::callSync(std::string_view selector, ArchiveValue argument,
                                std::optional<std::chrono::nanoseconds> timeout) {
    struct Waiter {
        std::atomic<bool> done{false};
        std::optional<CallResult> result;
    };
    auto waiter = std::make_shared<Waiter>();
    call(selector, std::move(argument), timeout, [waiter](CallResult result) {
        waiter->result = std::move(result);
        waiter->done.store(true, std::memory_order_release);
        waiter->done.notify_one();
    });
    waiter->done.wait(false, std::memory_order_acquire);
    return std::move(*waiter->result);
}

std::optional<RemoteProxy> Connection::remoteObjectProxy() {
    std::lock_guard lock(mutex_);
    if (!remoteInterface_) {
        return std::nullopt;
    }
    return RemoteProxy(shared_from_this(), remoteInterface_);
}

void Connection::handleFrame(Envelope envelope) {
    if (envelope.kind == Envelope::Kind::call) {
        std::shared_ptr<ExportedObject> object;
        const MethodDescription* method = nullptr;
        {
            std::lock_guard lock(mutex_);
            object = exportedObject_;
            method = exportedInterface_ ? exportedInterface_->method(envelope.selector) : nullptr;
        }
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
        state->selector = envelope.selector;
        state->reply = method->reply;
        MethodDescription described = *method; // the interface may be replaced while the call waits
        {
            std::lock_guard lock(mutex_);
            deliveries_.push_back([object, described = std::move(described), value = std::move(envelope.value),
                                   reply = ReplyBlock(std::move(state))]() mutable {
                object->handleCall(described, std::move(value), std::move(reply));
            });
        }
        return;
    }

    Pending call;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(envelope.id);
        if (it == pending_.end()) {
            return; // a reply after its deadline, or to nothing: dropped
        }
        call = std::move(it->second);
        pending_.erase(it);
    }
    if (call.deadline && Clock::now() >= *call.deadline) {
        // Read only after its deadline (the reader was held up): the deadline is the outcome.
        call.handler(std::unexpected(
            failure(CallError::Kind::timedOut, error_code::timedOut, "no reply before the deadline")));
        return;
    }
    if (envelope.kind == Envelope::Kind::error) {
        const auto error = readErrorValue(envelope.value);
        call.handler(std::unexpected(failure(CallError::Kind::remote, error ? error->first : error_code::replyInvalid,
                                             error ? error->second : "malformed error reply")));
        return;
    }
    if (call.reply && !call.reply->admits(envelope.value)) {
        call.handler(std::unexpected(failure(CallError::Kind::invalidReply, error_code::replyInvalid,
                                             "the reply is not what the remote interface admits")));
        return;
    }
    call.handler(std::move(envelope.value));
}

void Connection::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (deliveryStopped_) {
            // Calls not yet started when the connection ended are not delivered; their replies go
            // nowhere. They are released outside the lock.
            std::deque<std::function<void()>> dropped;
            dropped.swap(deliveries_);
            lock.unlock();
            deliveryReady_.notify_all();
            return;
        }
        if (!deliveryBusy_ && !deliveries_.empty()) {
            deliveryBusy_ = true;
            auto task = std::move(deliveries_.front());
            deliveries_.pop_front();
            if (!readerBusy_) {
                deliveryReady_.notify_one(); // the other worker takes over reading meanwhile
            }
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            deliveryBusy_ = false;
            continue;
        }
        if (!readerBusy_ && !readerDone_) {
            readerBusy_ = true;
            lock.unlock();
            const Cause cause = readOnce();
            lock.lock();
            readerBusy_ = false;
            if (cause != Cause::none) {
                readerDone_ = true;
                lock.unlock();
                finish(cause);
                lock.lock();
            }
            continue;
        }
        deliveryReady_.wait(lock);
    }
}

Connection::Cause Connection::readOnce() {
    // Expire deadlines and arm the timer for the next one.
    std::vector<Pending> expired;
    {
        std::lock_guard lock(mutex_);
        if (requested_ != Cause::none) {
            return requested_;
        }
        const auto now = Clock::now();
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
        if (!next || !armed_ || *armed_ <= now || *next < *armed_) {
            armLocked(next);
        }
    }
    for (auto& call : expired) {
        call.handler(std::unexpected(
            failure(CallError::Kind::timedOut, error_code::timedOut, "no reply before the deadline")));
    }
    if (!expired.empty()) {
        return Cause::none;
    }

    pollfd fds[3] = {{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0},
                     {.fd = timer_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
        return Cause::protocol;
    }
    std::uint64_t drained = 0;
    if (fds[1].revents & POLLIN) {
        ssize_t ignored = ::read(wake_.get(), &drained, sizeof drained);
        (void)ignored;
    }
    if (fds[2].revents & POLLIN) {
        ssize_t ignored = ::read(timer_.get(), &drained, sizeof drained);
        (void)ignored;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return Cause::none;
    }
    if (readBuffer_.empty()) {
        readBuffer_.resize(kReadChunk);
    }
    const ssize_t got = ::read(socket_.get(), readBuffer_.data(), readBuffer_.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return Cause::none;
    }
    if (got <= 0) {
        std::lock_guard lock(mutex_);
        return requested_ != Cause::none ? requested_ : Cause::peerClosed;
    }
    frames_.append(std::span(readBuffer_.data(), static_cast<std::size_t>(got)));
    for (;;) {
        auto payload = frames_.next();
        if (!payload) {
            return Cause::protocol; // a frame over the limit: the connection is closed
        }
        if (!*payload) {
            return Cause::none;
        }
        auto envelope = decodeEnvelope(**payload);
        if (!envelope) {
            return Cause::protocol;
        }
        if (!pinHolds()) {
            return Cause::pin;
        }
        handleFrame(std::move(*envelope));
    }
}

} // namespace quenlith::platform::xpc
