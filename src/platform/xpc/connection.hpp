#pragma once

#include <atomic>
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
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/archive.hpp"
#include "platform/xpc/connection_state.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/framed_socket.hpp"
#include "platform/xpc/interface_description.hpp"
#include "platform/xpc/peer.hpp"
#include "platform/xpc/peer_trust.hpp"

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
// Receives the one outcome of a call. It runs on a worker of the global queue, one handler
// at a time in the order the outcomes arrived (or on the calling thread when the call fails before it
// is sent), with none of the connection's locks held; it may call synchronously on the same
// connection, and should not otherwise block.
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
// suspended: configure its interfaces, exported object and handlers, then resume it. Its peer's trust
// goes through PeerTrust (peer_trust.hpp): every chunk of bytes must have been written by the peer the
// kernel named (SO_PASSCRED is on), and once verified, each message must still come from the verified
// process and image, untraced. Once resumed it keeps itself alive until it is invalidated (by
// invalidate(), by the peer closing, by a frame that breaks the protocol or exceeds 2 MiB, or by a
// refusal of its peer: trustFailure() tells why);
// then every pending call fails once, the interruption handler runs when the peer went away from a
// client connection, and the invalidation handler runs, each exactly once, on a worker serving the
// connection. A connection is never used again after that.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Side { client, server };

    // A connected socket and the peer it was identified as. Sends block for at most 10 s (a peer that
    // stops reading is dropped). The socket must pass credentials (enablePassCredentials) when the peer
    // is identified.
    static std::shared_ptr<Connection> make(fs::UniqueFd socket, Peer peer, Side side);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const PeerIdentity& peer() const { return trust_.identity(); }
    // A descriptor of the peer's process of its own (the pidfd, duplicated): it tells when that very
    // process has ended for as long as it is kept, past the connection's end. Invalid for a peer that
    // was not identified, or when it cannot be duplicated.
    fs::UniqueFd peerProcess() const;
    // Why the peer was refused (a frame of another process, an exec, a tracer, ...), once it was.
    std::optional<PeerTrustError> trustFailure() const;

    // Configuration, before resume().
    void setExportedInterface(InterfaceDescription interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setRemoteInterface(InterfaceDescription interface);
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    // Test seams: nothing is set in the product. Before resume().
    struct Hooks {
        // Runs on a worker each time it has taken the reading, before it receives.
        std::function<void()> workerReading;
    };
    void setHooks(Hooks hooks);

    // Before resume(): verifies the peer (PeerTrust::verify: `codeCheck`, the process checks, the same
    // image before and after, nothing received yet) and on success pins the connection to it: every
    // later message is delivered only while the peer is alive, untraced and still runs that image;
    // otherwise the connection is invalidated (code 4102). When this process may not see the peer's
    // image (an unprivileged process and a root peer), the pin holds the peer's liveness and root
    // identity alone. A peer of this user that is not dumpable is verified by `sealedCheck` instead,
    // through Guardian, and pinned to being alive and not dumpable (PeerTrust::verify).
    std::expected<void, PeerTrustError> verifyAndPinPeer(const PeerCodeCheck& codeCheck,
                                                         const PeerCodeCheck& sealedCheck = {});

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
    // The same, waiting for the outcome. The waiting thread reads the connection itself while no other
    // thread does, taking the reading before the call is sent, so its reply wakes it directly and no
    // other thread.
    CallResult callSync(std::string_view selector, ArchiveValue argument,
                        std::optional<std::chrono::nanoseconds> timeout);

    // A proxy of the remote interface; no value when none was set.
    std::optional<RemoteProxy> remoteObjectProxy();

private:
    using Clock = std::chrono::steady_clock;
    using Cause = ConnectionState::Cause;

    struct Pending {
        std::shared_ptr<const InterfaceDescription> interface; // keeps `reply` alive
        const ArgumentDescription* reply = nullptr;
        ReplyHandler handler;                      // an asynchronous call
        std::optional<CallResult>* slot = nullptr; // a synchronous call: its caller's result (written with mutex_ held)
        std::optional<Clock::time_point> deadline;
    };
    struct Delivery {
        std::shared_ptr<ExportedObject> object;
        std::shared_ptr<const InterfaceDescription> interface; // keeps `method` alive
        const MethodDescription* method = nullptr;
        ArchiveValue argument;
        std::optional<ReplyBlock> reply;
    };
    struct Completion {
        ReplyHandler handler;
        CallResult result;
    };

    Connection(fs::UniqueFd socket, Peer peer, Side side);

    friend class ReplyBlock;
    friend struct ReplyBlock::State;
    // Sends one frame whole. `beforeWaiting`, when given, runs (with writeMutex_ held) before the send
    // waits for the peer to read: a caller that reads gives the reading back there.
    bool sendFrame(const std::vector<std::uint8_t>& frame, const std::function<void()>& beforeWaiting = {})
        EXCLUDES(mutex_, writeMutex_);
    void sendError(std::uint64_t id, const std::string& selector, int code, std::string_view message)
        EXCLUDES(mutex_, writeMutex_);
    // Registers and sends one call; its outcome goes to `handler`, or to `slot` for a synchronous call.
    void startCall(std::string_view selector, ArchiveValue argument, std::optional<std::chrono::nanoseconds> timeout,
                   ReplyHandler handler, std::optional<CallResult>* slot,
                   const std::function<void()>& beforeWaiting = {}) EXCLUDES(mutex_);
    // Why a new call is refused: the connection has ended or is ending (the outcome the pending calls get).
    std::optional<CallError> refusalOfNewCalls() const REQUIRES(mutex_);
    void complete(Pending call, CallResult result) EXCLUDES(mutex_);
    CallError failureFor(Cause cause) const;

    // Reading is a stage of the connection (ConnectionState): at most one thread reads at a time: it
    // receives, decodes and routes frames. The connection has no thread of its own: the process's event
    // watcher waits for the socket and the deadline timer, and a worker of the global queue pumps the
    // connection while it has something to do: it reads what arrived, runs the calls it read itself
    // (letting the watch hand the socket's next readiness to another worker meanwhile) and runs the
    // reply handlers, in order and never while it reads. So a frame is read, served and answered on
    // one thread, and a silent connection costs no thread. A thread waiting in callSync takes the
    // reading itself while nobody reads, so its reply wakes that thread directly; once its call is sent
    // the workers leave reading to it.
    void pump(bool fromReadiness) EXCLUDES(mutex_);
    // Lets go of the reading, waking a worker when one was turned away meanwhile.
    void releaseReading() REQUIRES(mutex_);
    // While reading: expires due deadlines, then routes the complete frames already received.
    Cause drain(bool byWorker) EXCLUDES(mutex_);
    // One receive of what is there; `readAgain` tells whether more may be waiting already.
    Cause receive(bool* readAgain) EXCLUDES(mutex_);
    // For a synchronous caller (mutex_ is let go of meanwhile): takes the reading while nobody reads
    // and rests the socket's watch (`watch`) so the reply wakes no worker; and, while reading, reads
    // until `result` has its outcome, then arms the watch again and lets go of the socket.
    bool claimReading(std::shared_ptr<dispatch::EventSource>& watch) REQUIRES(mutex_);
    void readOwnReply(std::optional<CallResult>& result, const std::shared_ptr<dispatch::EventSource>& watch)
        REQUIRES(mutex_);
    // A synchronous caller's wait for the socket or the timer.
    void awaitReadable();
    // While reading, reads until `slot` has its outcome or the reading ends.
    void readUntil(const std::optional<CallResult>& slot) EXCLUDES(mutex_);
    void handleEnvelope(Envelope envelope, bool byWorker) EXCLUDES(mutex_);
    // The reading has ended: synchronous callers get their outcome at once, the workers finish.
    void endReading(Cause cause) EXCLUDES(mutex_);
    void noteTrustFailure(PeerTrustError error) EXCLUDES(mutex_);
    void requestInvalidation(Cause cause) EXCLUDES(mutex_, writeMutex_);
    void finish(Cause cause) EXCLUDES(mutex_, writeMutex_);
    // Queues a pump on a worker unless one is queued already.
    void wakeWorker() REQUIRES(mutex_);
    // Sets the deadline timer to `deadline` (none: disarmed).
    void armTimer(std::optional<Clock::time_point> deadline) REQUIRES(mutex_);
    // A thread done with fd_ lets go of it; the last one closes the socket of a finished connection
    // (mutex_ is let go of meanwhile).
    void releaseSocket() REQUIRES(mutex_);

    const Side side_;
    PeerTrust trust_; // changed only by verifyAndPinPeer, before any reading
    const int fd_;       // socket_'s descriptor for reading: closed only once no thread uses it (releaseSocket)
    const std::shared_ptr<dispatch::Queue> queue_; // the global queue, whose workers pump the connection
    fs::UniqueFd timer_; // timerfd armed no later than the earliest deadline, so a new call never wakes a reader

    mutable locks::CheckedMutex mutex_;
    ConnectionState state_ GUARDED_BY(mutex_);
    std::shared_ptr<const InterfaceDescription> exportedInterface_ GUARDED_BY(mutex_);
    std::shared_ptr<ExportedObject> exportedObject_ GUARDED_BY(mutex_);
    std::shared_ptr<const InterfaceDescription> remoteInterface_ GUARDED_BY(mutex_);
    std::function<void()> invalidationHandler_ GUARDED_BY(mutex_);
    std::function<void()> interruptionHandler_ GUARDED_BY(mutex_);
    std::optional<PeerTrustError> trustFailure_ GUARDED_BY(mutex_);
    std::map<std::uint64_t, Pending> pending_ GUARDED_BY(mutex_);
    std::uint64_t nextId_ GUARDED_BY(mutex_) = 1;
    std::optional<Clock::time_point> armed_ GUARDED_BY(mutex_); // what timer_ is armed for
    std::deque<Delivery> deliveries_ GUARDED_BY(mutex_);
    std::deque<Completion> completions_ GUARDED_BY(mutex_); // outcomes for reply handlers, in the order they were read
    std::condition_variable_any callersReady_;  // synchronous callers wait here
    std::shared_ptr<dispatch::EventSource> readSource_ GUARDED_BY(mutex_);  // the socket's readiness (holds the connection)
    std::shared_ptr<dispatch::EventSource> timerSource_ GUARDED_BY(mutex_); // the deadline timer's (holds the connection)

    // When both are held this one is taken first: a sender that gives the reading back takes mutex_
    // while it holds this one.
    locks::CheckedMutex writeMutex_;
    fs::UniqueFd socket_ GUARDED_BY(writeMutex_); // for sending

    // Used only by the thread that reads (ConnectionState's reading stages).
    FramedSocket frames_;
    Hooks hooks_; // set before resume(), read without the lock after it
};

} // namespace quenlith::platform::xpc
