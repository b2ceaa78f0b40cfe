/*
 * Sends native-host requests to the agent over one Unix stream socket and hands back a reply, a
 * local answer or none. request() holds lock_ from start to finish, so requests run one at a time:
 * it rests the idle monitor, connects if needed, replays the hello on a new connection, exchanges
 * one frame each way and arms the monitor again. Between requests, readiness of the socket leads
 * to idleEvent(), which takes in a session end or drops the connection. A kept session-end
 * snapshot outlives its connection and feeds endedResponse(). stopWaiting() uses only waitLock_,
 * so it can interrupt a request that holds lock_.
 */
#include "native_host/browser_socket_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "browser/browser_json.hpp"
#include "browser/browser_peer_authentication.hpp"
#include "browser/browser_protocol.hpp"
#include "policy_clients/policy_client.hpp"
#include "browser/browser_socket_server.hpp"
#include "native_host/browser_endpoint_observer.hpp"
#include "platform/fs/socket_address.hpp"

namespace quenlith::native_host {

using browser::BrowserOperation;
using browser::BrowserResponse;

namespace {
constexpr platform::xpc::FrameRules kRules{browser::BrowserProtocol::maxMessageBytes, false};
} // namespace

std::filesystem::path BrowserSocketClient::defaultPath(const platform::layout::Layout& layout) {
    return browser::BrowserAppIPCPath::socketPath(layout);
}

std::shared_ptr<BrowserSocketClient> BrowserSocketClient::make(Options options,
                                                               std::shared_ptr<platform::dispatch::EventWatcher> watcher,
                                                               platform::dispatch::Dispatcher& dispatcher,
                                                               platform::layout::Layout layout) {
    // The constructor is private, so make_shared cannot reach it. The client has to live in a
    // shared_ptr, because armIdleMonitor() calls weak_from_this().
    std::shared_ptr<BrowserSocketClient> client(new BrowserSocketClient());
    if (options.path.empty()) {
        options.path = defaultPath(layout);
    }
    if (!options.verifyPeer) {
        // The agent is not dumpable: Guardian checks it on this host's behalf, once per connection.
        auto voucher = clients::daemonPeerVoucher(layout);
        auto installedCode = clients::daemonInstalledCodeCheck(layout);
        // The layout is moved away here, so the default path, the voucher and the code check must
        // be made from it first.
        options.verifyPeer = [authentication = browser::BrowserPeerAuthentication(std::move(layout), std::move(voucher),
                                                                                  std::move(installedCode))](
                                 int socket) -> std::optional<platform::xpc::PeerTrust> {
            auto trust = authentication.trustRuntime(socket);
            if (!trust) {
                return std::nullopt;
            }
            return std::move(*trust);
        };
    }
    client->options_ = std::move(options);
    client->watcher_ = std::move(watcher);
    // Held as a plain pointer: the dispatcher must outlive the client.
    client->dispatcher_ = &dispatcher;
    client->monitorQueue_ = dispatcher.makeSerialQueue(monitorQueueLabel, platform::dispatch::QualityOfService::utility);
    return client;
}

BrowserSocketClient::~BrowserSocketClient() {
    platform::locks::LockGuard guard(lock_);
    closeConnection();
}

void BrowserSocketClient::disconnect() {
    platform::locks::LockGuard guard(lock_);
    closeConnection();
}

// May be called with no connection open. The kept hello and session-end snapshot stay, since the
// next connection or a local answer needs them.
void BrowserSocketClient::closeConnection() {
    lock_.expectHeld();
    endExchange(); // stopWaiting() no longer reaches the descriptor once it is closed
    endIdleMonitor(); // the watch ends before its descriptor closes
    // The framed socket reads through trust_ and the descriptor, so it goes before both.
    framed_.reset();
    if (descriptor_ >= 0) {
        ::shutdown(descriptor_, SHUT_RDWR);
        ::close(descriptor_);
        descriptor_ = -1;
    }
    trust_.reset();
}

std::optional<BrowserResponse> BrowserSocketClient::request(const browser::NativeHostRequest& request,
                                                            std::optional<bool> waitForEndpoint) {
    platform::locks::LockGuard guard(lock_);
    disarmIdleMonitor();
    const BrowserOperation op = request.request.op;
    if (op == BrowserOperation::hello) {
        // Kept before the outcome is known, so a hello that finds no agent can still be replayed
        // later.
        helloRequest_ = request;
    }
    // Compared after connecting to tell a new connection from a reused one: if 3 was read here and
    // a connect made it 4, the hello is replayed first; if it is still 3, the request goes out
    // directly.
    const std::uint64_t generation = connectionGeneration_;
    if (endedSnapshot_) {
        // The agent said its session ended: look for a fresh agent once, without waiting.
        closeConnection();
        if (connectIfNeeded(false) != Connection::ready) {
            return endedResponse(request);
        }
    }
    // Returns at once when the look for a fresh agent above already connected.
    if (const auto connection = connectIfNeeded(waitForEndpoint.value_or(options_.waitForEndpoint));
        connection != Connection::ready) {
        if (auto local = endedResponse(request); local || connection != Connection::waitExpired) {
            return local;
        }
        // Only a wait that reached its limit is answered with this failure; an agent that is
        // merely absent or refused gives no reply.
        return BrowserResponse::failure(op, unavailableError);
    }
    if (connectionGeneration_ != generation && op != BrowserOperation::hello && helloRequest_) {
        // A new connection knows nothing of the extension yet: its hello goes first.
        const auto replayed = exchange(*helloRequest_);
        // A session end taken in during the replay comes back as a locally made success, so the
        // reply alone cannot show it; endedSnapshot_ does.
        if (!replayed || !replayed->ok || endedSnapshot_) {
            // A hello the agent turned down leaves the connection open, so it still has to be
            // watched. After a close this does nothing.
            armIdleMonitor();
            if (auto local = endedResponse(request)) {
                return local;
            }
            return BrowserResponse::failure(op, "hello_required");
        }
    }
    auto reply = exchange(request);
    armIdleMonitor();
    return reply;
}

void BrowserSocketClient::stopWaiting() {
    platform::locks::LockGuard guard(waitLock_);
    // Never set back: later waits and exchanges are refused as well.
    waitingStopped_ = true;
    if (currentWait_) {
        currentWait_->signal();
    }
    // waitLock_ is held across the check and the shutdown, so closeConnection() cannot close the
    // descriptor in between and let its number pass to another file.
    if (exchanging_ >= 0) {
        // The exchange's read or write returns at once; its request closes the connection.
        ::shutdown(exchanging_, SHUT_RDWR);
    }
}

bool BrowserSocketClient::beginExchange() {
    lock_.expectHeld();
    platform::locks::LockGuard guard(waitLock_);
    // Checked and marked under one lock: a stop either comes first and is seen here, or comes
    // later and finds the descriptor to shut down.
    if (waitingStopped_) {
        return false;
    }
    exchanging_ = descriptor_;
    return true;
}

void BrowserSocketClient::endExchange() {
    lock_.expectHeld();
    platform::locks::LockGuard guard(waitLock_);
    exchanging_ = -1;
}

bool BrowserSocketClient::waitForEndpoint(const std::shared_ptr<platform::dispatch::Semaphore>& signal,
                                          platform::dispatch::Instant deadline) {
    {
        platform::locks::LockGuard guard(waitLock_);
        if (waitingStopped_) {
            return false;
        }
        // Published before the wait starts, so a stop that falls between the two still leaves its
        // signal in the semaphore.
        currentWait_ = signal;
    }
    // waitLock_ is free during the wait, or stopWaiting() could not get in. lock_ stays held by
    // the request.
    signal->wait(deadline);
    platform::locks::LockGuard guard(waitLock_);
    currentWait_.reset();
    // A wake-up and a passed deadline both give true, as the caller tries to connect again in
    // either case.
    return !waitingStopped_;
}

BrowserSocketClient::Connection BrowserSocketClient::connectIfNeeded(bool wait) {
    if (descriptor_ >= 0) {
        return Connection::ready;
    }
    // The wait's end, when it has one.
    std::optional<platform::dispatch::Instant> waitEnds;
    // Fixed once before the loop, so retries do not extend the limit.
    if (wait && options_.endpointWaitLimit) {
        waitEnds = dispatcher_->deadlineAfter(*options_.endpointWaitLimit);
    }
    for (;;) {
        // New for each attempt, so a leftover signal of an earlier attempt cannot cut this wait
        // short.
        auto signal = dispatcher_->makeSemaphore(0);
        std::shared_ptr<BrowserEndpointObserver> observer;
        if (wait) {
            // Made before the attempt, so a socket that appears between a failed attempt and the wait
            // still wakes the waiter.
            observer = BrowserEndpointObserver::make(watcher_, *dispatcher_, options_.path, [signal] { signal->signal(); });
        }
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0) {
            return Connection::absent;
        }
        // The kernel must attach its writer's credentials to every byte the agent sends.
        (void)platform::xpc::enablePassCredentials(socket);
        if (!platform::fs::connectToSocketFile(socket, options_.path)) {
            ::close(socket);
            if (!wait || !observer) {
                return Connection::absent;
            }
            // A change of the folder wakes this at once; the bound makes it try again regardless.
            auto retryAt = dispatcher_->deadlineAfter(options_.endpointRetry);
            if (waitEnds) {
                // Tested only after a failed attempt, so one last try is made at the limit. With a
                // retry of 1000 ms, a limit of 2500 ms and no folder change, attempts fall at
                // about 0, 1000, 2000 and 2500 ms, and then the wait expires.
                if (dispatcher_->now() >= *waitEnds) {
                    return Connection::waitExpired;
                }
                retryAt = std::min(retryAt, *waitEnds);
            }
            if (!waitForEndpoint(signal, retryAt)) {
                return Connection::absent;
            }
            continue;
        }
        // Checked while the socket is still local, so a refused peer leaves no connection state
        // behind. A refusal also ends the wait instead of trying again.
        auto trust = options_.verifyPeer(socket);
        if (!trust) {
            ::shutdown(socket, SHUT_RDWR);
            ::close(socket);
            return Connection::absent;
        }
        descriptor_ = socket;
        // Must be in place before the framed socket is built, which takes its peer check from
        // *trust_.
        trust_ = std::move(*trust);
        // Every frame of the agent is read through its trust, against the exchange's deadline.
        framed_.emplace(socket, kRules, platform::xpc::FramePeerCheck::forTrust(*trust_));
        ++connectionGeneration_;
        return Connection::ready;
    }
}

// A failure on the way closes the connection, because a late reply left in the stream would be
// taken for the answer to the next request. A well-formed reply with ok false is returned and
// keeps the connection.
std::optional<BrowserResponse> BrowserSocketClient::exchange(const browser::NativeHostRequest& request) {
    // beginExchange() comes last, so nothing is marked when an earlier check fails.
    if (descriptor_ < 0 || !trust_ || !trust_->checkMessage() || !beginExchange()) {
        closeConnection();
        return endedResponse(request);
    }
    // Clears the mark on every return below. After closeConnection() has already cleared it, this
    // merely sets -1 again.
    struct Ending {
        BrowserSocketClient& client;
        ~Ending() { client.endExchange(); }
    } ending{*this};
    const auto encoded = browser::encodeJSON(browser::toJSON(request));
    if (!encoded || encoded->size() > browser::BrowserProtocol::maxMessageBytes || !writeFrame(*encoded)) {
        closeConnection();
        return endedResponse(request);
    }
    const auto frame = readFrame();
    if (!frame) {
        closeConnection();
        return endedResponse(request);
    }
    const auto parsed = browser::parseJSON(*frame);
    // Tried before decoding a reply, since the agent may send its session end where the reply was
    // due. The socket stays open here; the next request closes it on seeing endedSnapshot_.
    if (parsed && retainSessionEnd(*parsed)) {
        return endedResponse(request);
    }
    auto reply = parsed ? browser::fromJSON<BrowserResponse>(*parsed) : std::nullopt;
    // The reply must carry the version and operation of the request; a mismatch means the two
    // sides are out of step.
    if (!reply || reply->v != request.request.v || reply->op != request.request.op) {
        closeConnection();
        return endedResponse(request);
    }
    // A successful reply shows a live session, so the old snapshot must no longer answer for it. A
    // failure keeps the snapshot, and the next request looks for a fresh agent again.
    if (reply->ok) {
        endedSnapshot_.reset();
    }
    return reply;
}

std::optional<BrowserResponse> BrowserSocketClient::endedResponse(const browser::NativeHostRequest& request) const {
    // Without a held session end, or for a request of another protocol version, there is no local
    // answer.
    if (!endedSnapshot_ || request.request.v != browser::BrowserProtocol::version) {
        return std::nullopt;
    }
    const BrowserOperation op = request.request.op;
    switch (op) {
    case BrowserOperation::pageEvent:
    case BrowserOperation::uiSnapshot:
        return BrowserResponse::success(op, std::nullopt, std::nullopt, std::nullopt, std::nullopt, endedSnapshot_);
    case BrowserOperation::hello:
    case BrowserOperation::sessionStatus:
        return BrowserResponse::success(op, false);
    default:
        return BrowserResponse::failure(op, "session_ended");
    }
}

bool BrowserSocketClient::retainSessionEnd(const browser::JSONValue& frame) {
    const auto ended = browser::BrowserRuntimeEnded::decodeValue(frame, false);
    if (!ended) {
        return false;
    }
    // Stored before the acknowledgement is written, so a failed write does not lose it.
    endedSnapshot_ = ended->snapshot;
    // The acknowledgement is best effort: the agent ends the session either way.
    if (const auto acknowledgement =
            browser::encodeJSON(browser::toJSON(browser::BrowserRuntimeEnded(ended->sessionID, std::nullopt)))) {
        (void)writeFrame(*acknowledgement);
    }
    if (options_.onSessionEnded) {
        // Runs under lock_, so the callback must not call request() or disconnect(), which take
        // that lock.
        options_.onSessionEnded();
    }
    return true;
}

void BrowserSocketClient::armIdleMonitor() {
    lock_.expectHeld();
    if (descriptor_ < 0) {
        return;
    }
    const int descriptor = descriptor_;
    // A resumed watch keeps its number and a new one gets the next. If a watch had 1, closing
    // makes it 2 and the next watch gets 3, so a queued event carrying 1 is dropped even when the
    // kernel reused the descriptor number.
    const std::uint64_t generation = idleMonitor_ ? monitorGeneration_ : ++monitorGeneration_;
    // Holds the client weakly, so a watch or a queued event does not keep it alive.
    auto event = [weak = weak_from_this(), descriptor, generation] {
        if (const auto self = weak.lock()) {
            self->idleEvent(descriptor, generation);
        }
    };
    idleMonitorArmed_ = true;
    if (idleMonitor_) {
        idleMonitor_->resume();
    } else if (auto source = watcher_->watchReadable(descriptor, monitorQueue_, event)) {
        idleMonitor_ = std::move(*source);
    }
    if (framed_ && framed_->buffered() > 0) {
        // A frame that came with the last reply is already read: no readiness will tell of it.
        monitorQueue_->async(std::move(event));
    }
}

void BrowserSocketClient::disarmIdleMonitor() {
    lock_.expectHeld();
    // An event already on its way finds the monitor resting and leaves the socket to the request.
    idleMonitorArmed_ = false;
    if (idleMonitor_) {
        idleMonitor_->pause();
    }
}

void BrowserSocketClient::endIdleMonitor() {
    lock_.expectHeld();
    idleMonitorArmed_ = false;
    ++monitorGeneration_;
    if (idleMonitor_) {
        idleMonitor_->cancel();
        idleMonitor_.reset();
    }
}

void BrowserSocketClient::idleEvent(int descriptor, std::uint64_t generation) {
    {
        platform::locks::LockGuard guard(lock_);
        if (descriptor != descriptor_ || generation != monitorGeneration_ || !idleMonitor_ || !idleMonitorArmed_ ||
            !trust_) {
            return; // a stale event of a socket or monitor since replaced
        }
        std::uint8_t byte = 0;
        const bool buffered = framed_ && framed_->buffered() > 0;
        // Buffered bytes count as readable without asking the socket, which may have nothing more.
        // Otherwise a peek leaves the byte in place for readFrame().
        const auto peeked = buffered ? std::expected<std::size_t, platform::xpc::ReceiveFailure>(1)
                                     : trust_->receive(descriptor_, std::span(&byte, 1), MSG_PEEK | MSG_DONTWAIT);
        if (peeked && *peeked > 0) {
            if (const auto frame = readFrame()) {
                // The session end is the one frame accepted outside an exchange; any other falls
                // through to the close.
                if (const auto parsed = browser::parseJSON(*frame); parsed && retainSessionEnd(*parsed)) {
                    return;
                }
            }
        } else if (!peeked && !peeked.error().refusal &&
                   (peeked.error().error == EAGAIN || peeked.error().error == EINTR)) {
            // Nothing to read after all: the connection stays and the monitor remains armed.
            return;
        }
        // Reached on end of stream, a refused sender, another receive error, or a frame that was
        // unreadable or unexpected.
        closeConnection();
    }
    // Called after the lock is released, because the callback may send a request through this
    // client.
    if (options_.onPeerDisconnect) {
        options_.onPeerDisconnect();
    }
}

bool BrowserSocketClient::writeFrame(const std::string& body) {
    // Each frame gets its own deadline: at the default 30000 ms, writing a request and reading its
    // reply may take about 60 seconds together.
    return framed_ && framed_->write(body, std::chrono::steady_clock::now() + options_.exchangeDeadline).has_value();
}

std::optional<std::string> BrowserSocketClient::readFrame() {
    if (descriptor_ < 0 || !trust_ || !framed_) {
        return std::nullopt;
    }
    auto frame = framed_->read(std::chrono::steady_clock::now() + options_.exchangeDeadline);
    if (!frame) {
        return std::nullopt;
    }
    return std::move(*frame);
}

} // namespace quenlith::native_host
