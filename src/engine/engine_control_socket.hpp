#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/dispatch.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/peer_trust.hpp"
#include "storage/quenlith_safe_storage_error.hpp"

namespace quenlith::engine {

// The peer check of one end of a control-socket connection, made before anything of the peer is
// read: the trust through which every byte of the peer is then read (bytes another process wrote
// close the connection), or nothing to refuse the peer.
using EnginePeerCheck = std::function<std::optional<platform::xpc::PeerTrust>(int socket)>;

// Why the server did not start: the safe-storage error of its folder, or a POSIX code.
struct EngineSocketError {
    int code = 0; // errno; 0 with `storage`
    std::optional<storage::QuenlithSafeStorageError> storage;
    std::string description() const;
    friend bool operator==(const EngineSocketError&, const EngineSocketError&) = default;
};

// The control socket "runtime-v1.sock" between the application (the only client) and the runtime
// agent (the only server): one request frame and one reply frame per connection, each a 4-byte
// little-endian length of 1 to EngineContract::maximumBytes and that much JSON.
//
// Peer checks on both ends go through the transport's peer trust: the server checks the client, then
// greets it (the transport's 8-byte greeting), and only then does the client write: so no byte can
// have been queued by an image the client ran before it was checked. The client checks the server
// meanwhile, right after it connects; then it takes the greeting (nothing more may have arrived by
// then), and only then writes. Each frame must come from the checked process, and the process must
// still run untraced in the checked image when it has arrived.
//
// Threads: none of its own. The accept loop and every connection are served on readiness by workers
// of the dispatcher's global queue, only while they have something to do; a handler may keep its reply
// until the deadline without holding a thread.
//
// Admission: a connection holds one of `maximumClients` slots while there is work for it (checking
// its peer, then handling its request), and none while it only waits for its peer's request frame, so
// clients that stall mid-frame hold back no one. At most `maximumReading` connections are checked or
// wait for their frame at once; when every place is taken, the one that has waited longest for its
// frame gives up its place to a new connection once it has waited `stalledReader` (a client writes its
// request right after the greeting, so that one has stalled). A connection accepted while it cannot be
// admitted waits, ungreeted, until it can (at most `maximumWaiting` of them; one more is closed at
// once), so a burst of clients is answered in turn rather than refused.
class EngineControlSocket {
public:
    using ReplyFunction = std::function<void(std::string reply)>;
    // Called once per connection with the request body as received, on a worker of the global queue.
    // Call `reply` from any thread: while the handler runs, the last value given is sent once it
    // returns; after it returned, the first one is sent at once (an empty one sends nothing); later
    // calls change nothing.
    using Handler = std::function<void(std::string request, ReplyFunction reply)>;

    static constexpr std::size_t maximumClients = 16;
    static constexpr std::size_t maximumReading = 64;
    static constexpr std::size_t maximumWaiting = 64;
    static constexpr std::chrono::milliseconds stalledReader{200};
    static constexpr int listenBacklog = 16;
    static constexpr std::chrono::milliseconds defaultDeadline{15000};
    // From the greeting to the whole request frame: the client writes it at once, so a connection
    // that stalls mid-frame is closed after this, not after the request's deadline.
    static constexpr std::chrono::milliseconds defaultFrameDeadline{2000};

    struct Options {
        std::filesystem::path socketPath;                        // empty: EngineContract::socketPath()
        std::chrono::milliseconds requestDeadline = defaultDeadline; // per connection
        std::chrono::milliseconds frameDeadline = defaultFrameDeadline; // for the request frame
        EnginePeerCheck verifyClient; // none: EngineContract::verifySocket for the application
        platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
        std::shared_ptr<platform::dispatch::Dispatcher> dispatcher; // none: the process's
    };

    EngineControlSocket();
    explicit EngineControlSocket(Options options);
    // Stops the server when it still listens, then waits for every connection being served (each ends
    // by its reply or its deadline).
    ~EngineControlSocket();
    EngineControlSocket(const EngineControlSocket&) = delete;
    EngineControlSocket& operator=(const EngineControlSocket&) = delete;

    // Prepares the socket's folder (0700, the user's), replaces an earlier socket of this user with
    // one link (anything else there: EACCES, left as it was), and puts a 0600 socket at the path that
    // accepts from the moment it can be found; then starts accepting. Only on a stopped server.
    std::expected<void, EngineSocketError> start(Handler handler);
    // Stops accepting and removes the socket file only when it is still the one this server bound.
    // Connections being served run to their own end; those still waiting for a slot are closed.
    void stop();

    const std::filesystem::path& socketPath() const;

    struct ClientOptions {
        std::filesystem::path socketPath;              // empty: EngineContract::socketPath()
        EnginePeerCheck verifyPeer;                    // none: EngineContract::verifySocket for the agent
        std::chrono::milliseconds deadline = defaultDeadline;
    };
    // The client: one request, the reply body, or nothing (no socket, too long a path, nobody
    // listening, a refused server, a failed write, no valid reply frame before the deadline).
    static std::optional<std::string> request(std::string_view body, const ClientOptions& options);
    static std::optional<std::string> request(std::string_view body);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace quenlith::engine
