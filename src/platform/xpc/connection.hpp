#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/archive.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/interface_description.hpp"
#include "platform/xpc/peer.hpp"

namespace quenlith::platform::xpc {

// Numeric codes of connection errors, as the XPC layer reports them to callers.
namespace error_code {
inline constexpr int interrupted = 4097;  // the peer went away while the call was pending
inline constexpr int invalid = 4099;      // the connection is invalidated (or could not be made)
inline constexpr int timedOut = 4100;     // no reply before the call's deadline
inline constexpr int replyInvalid = 4101; // an argument or reply that the interface does not admit
inline constexpr int codeSigningRequirementFailure = 4102; // the peer does not meet its requirement
} // namespace error_code

// Why a call did not get a reply value.
struct CallError {
    enum class Kind {
        remote,          // the peer answered with an error (an undecodable argument, an unknown selector, ...)
        invalidArgument, // refused before sending: not admitted by the remote interface, or too large
        invalidReply,    // the reply is not what the remote interface admits
        interrupted,     // the peer closed the connection
        invalidated,     // the connection is invalidated
        timedOut,        // the deadline passed; a later reply is dropped
    };
    Kind kind = Kind::invalidated;
    int code = error_code::invalid;
    std::string message;
    friend bool operator==(const CallError&, const CallError&) = default;
};

using CallResult = std::expected<ArchiveValue, CallError>;
// Receives the one outcome of a call. It runs on the connection's reader thread (or on the calling
// thread when the call fails before it is sent) and must not block.
using ReplyHandler = std::function<void(CallResult)>;

class Connection;

// The reply of one incoming call. Copies share one answer: the first of operator() and fail() sends
// it, later ones do nothing. When the last copy goes away unanswered, the caller gets an error reply,
// so no call waits for its deadline because a handler forgot it.
class ReplyBlock {
public:
    // Sends `value` when the exported interface admits it as this method's reply; otherwise an error.
    void operator()(ArchiveValue value) const;
    void fail(int code, std::string_view message) const;
    bool answered() const;

    struct State;

private:
    friend class Connection;
    explicit ReplyBlock(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The object that serves the calls of a connection's exported interface.
class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // One call whose argument the exported interface admits. Runs on the connection's delivery queue
    // (one call at a time per connection, in arrival order); answer through `reply`, now or later,
    // from any thread.
    virtual void handleCall(const MethodDescription& method, ArchiveValue argument, ReplyBlock reply) = 0;
};

// Calls one remote interface over a connection.
class RemoteProxy {
public:
    const InterfaceDescription& interface() const { return *interface_; }
    bool conformsTo(std::string_view protocolName) const { return interface_->protocolName() == protocolName; }
    // See Connection::call.
    void call(std::string_view selector, ArchiveValue argument, std::optional<std::chrono::nanoseconds> timeout,
              ReplyHandler handler) const;
    CallResult callSync(std::string_view selector, ArchiveValue argument,
                        std::optional<std::chrono::nanoseconds> timeout) const;

private:
    friend class Connection;
    RemoteProxy(std::shared_ptr<Connection> connection, std::shared_ptr<const InterfaceDescription> interface)
        : connection_(std::move(connection)), interface_(std::move(interface)) {}
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<const InterfaceDescription> interface_;
};

// One connection of the IPC transport over a connected Unix stream socket (see frame.hpp). It is made
// suspended: configure its interfaces, exported object and handlers, then resume it. Once resumed it
// keeps itself alive until it is invalidated (by invalidate(), by the peer closing, by a frame that
// breaks the protocol or exceeds 2 MiB, or by a pinned peer that no longer runs its verified image);
// then every pending call fails once, the interruption handler runs when the peer went away from a
// client connection, and the invalidation handler runs, each exactly once, on the connection's reader
// thread. A connection is never used again after that.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Side { client, server };

    // A connected socket and the peer it was identified as. Sends block for at most 10 s (a peer that
    // stops reading is dropped).
    static std::shared_ptr<Connection> make(fs::UniqueFd socket, Peer peer, Side side);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const PeerIdentity& peer() const { return peer_.identity(); }
    bool peerIsAlive() const { return peer_.isAlive(); }
    Side side() const { return side_; }

    // Configuration, before resume().
    void setExportedInterface(InterfaceDescription interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setRemoteInterface(InterfaceDescription interface);
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    // Checks the peer with `verify` and, when it passes and the peer ran the same image before and after
    // the check, pins the connection to that peer: every later message is delivered only while the
    // peer is alive and still runs that image; otherwise the connection is invalidated (code 4102).
    // When this process may not see the peer's image (an unprivileged process and a root peer), the
    // pin holds the peer's liveness and root identity alone.
    bool verifyAndPinPeer(const std::function<bool(const PeerIdentity&)>& verify);

    // Starts reading and delivering. A server-side connection first sends its greeting (greeting.hpp).
    void resume();
    // Asynchronous for a resumed connection: the handlers run soon after on the reader thread.
    void invalidate();
    bool isValid() const;

    // Sends one call of `selector` of the remote interface. `handler` gets exactly one outcome: the
    // reply value (admitted by the interface), an error reply, invalidation or interruption, or the
    // deadline `timeout` from now (no value: no deadline).
    void call(std::string_view selector, ArchiveValue argument, std::optional<std::chrono::nanoseconds> timeout,
              ReplyHandler handler);
    // The same, waiting for the outcome.
    CallResult callSync(std::string_view selector, ArchiveValue argument,
                        std::optional<std::chrono::nanoseconds> timeout);

    // A proxy of the remote interface; no value when none was set.
    std::optional<RemoteProxy> remoteObjectProxy();

private:
    using Clock = std::chrono::steady_clock;
    enum class State { suspended, running, invalidated };
    enum class Cause { none, local, peerClosed, protocol, pin, sendFailed };

    struct Pending {
        std::string selector;
        std::optional<ArgumentDescription> reply;
        ReplyHandler handler;
        std::optional<Clock::time_point> deadline;
    };
    struct Pin {
        std::optional<ImageIdentity> image; // none: liveness and root identity only
    };

    Connection(fs::UniqueFd socket, Peer peer, Side side);

    friend class ReplyBlock;
    friend struct ReplyBlock::State;
    bool sendEnvelope(const Envelope& envelope);
    void sendError(std::uint64_t id, const std::string& selector, int code, std::string_view message);
    // Two threads per connection share two roles: one reads (and answers replies and deadlines), the
    // other waits; when the reader receives a call it runs it itself and hands reading to the other
    // thread, so a call is delivered without a thread switch and replies are read while it runs.
    void workerLoop();
    Cause readOnce();
    void handleFrame(Envelope envelope);
    bool pinHolds() const;
    void requestInvalidation(Cause cause);
    void finish(Cause cause);
    void wake() const;
    void armLocked(std::optional<Clock::time_point> deadline);

    const Side side_;
    Peer peer_;
    fs::UniqueFd wake_;  // eventfd that wakes the reader
    fs::UniqueFd timer_; // timerfd armed for the earliest deadline, so a new call never wakes the reader

    mutable std::mutex mutex_;
    fs::UniqueFd socket_; // closed by the reader when it finishes (under writeMutex_)
    State state_ = State::suspended;
    Cause requested_ = Cause::none;
    std::optional<InterfaceDescription> exportedInterface_;
    std::shared_ptr<ExportedObject> exportedObject_;
    std::shared_ptr<const InterfaceDescription> remoteInterface_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::optional<Pin> pin_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t nextId_ = 1;
    std::optional<Clock::time_point> armed_; // what timer_ is armed for
    std::deque<std::function<void()>> deliveries_;
    std::condition_variable deliveryReady_;
    bool deliveryStopped_ = false; // set by finish(): queued calls are dropped, the workers end
    bool readerBusy_ = false;      // a worker holds the reader role
    bool deliveryBusy_ = false;    // a worker runs a call
    bool readerDone_ = false;      // the reader saw the end; finish() runs once

    // Used only by the worker holding the reader role.
    FrameReader frames_;
    std::vector<std::uint8_t> readBuffer_;

    std::mutex writeMutex_;
};

} // namespace quenlith::platform::xpc
