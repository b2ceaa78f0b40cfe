#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "browser/browser_connection_peer.hpp"
#include "browser/browser_request.hpp"
#include "browser/browser_response.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::browser {

// Where the browser socket lives: the application-group container of the user.
struct BrowserAppIPCPath {
    static constexpr std::string_view appGroupID = "group.com.quenlith.app";
    static constexpr std::string_view socketName = "browser-v1.sock";
    // "~/Library/Group Containers/group.com.quenlith.app/browser-v1.sock" of this user, through the
    // Layout; empty when the user has no home folder.
    static std::filesystem::path socketPath(const platform::layout::Layout& layout = platform::layout::Layout::fromEnvironment());
};

// The local endpoint through which the bridge hosts reach browser protection. A Unix stream socket of
// frames (4-byte little-endian length, then at most BrowserProtocol::maxMessageBytes of JSON) with at
// most 128 connections; every request is checked against the verified peer, handed to the handler and
// answered with exactly one reply. At a session's end a notice goes to every verified client, whose
// acknowledgements are awaited briefly, and later clients get it replayed.
//
// Threads: none of its own. The accept loop and the connections are served on readiness by workers of
// the dispatcher's global queue, only while they have something to do; a request with the handler holds
// no thread, and a session end is delivered to every client from the calling thread.
class BrowserSocketServer {
public:
    using Completion = std::function<void(BrowserResponse)>;
    using Handler = std::function<void(const NativeHostRequest& request, const std::string& connectionID, Completion)>;
    using Disconnected = std::function<void(const std::string& connectionID)>;

    static constexpr std::size_t maximumClients = 128;
    static constexpr int listenBacklog = 16;

    struct Options {
        std::filesystem::path socketPath = BrowserAppIPCPath::socketPath();
        std::shared_ptr<platform::dispatch::Dispatcher> dispatcher; // default: the process's
        // How long a session end waits for the acknowledgements.
        std::chrono::milliseconds acknowledgementWait{1000};
    };

    BrowserSocketServer(Options options, BrowserPeerCheck peerCheck, Handler handler, Disconnected disconnected);
    ~BrowserSocketServer();
    BrowserSocketServer(const BrowserSocketServer&) = delete;
    BrowserSocketServer& operator=(const BrowserSocketServer&) = delete;

    // (Re)creates the 0700 folder and the 0600 socket and starts accepting; the socket file appears
    // only once it accepts. Only a socket of this user with one link is replaced at the path (anything
    // else: EACCES, left as it was). The socket is made through a descriptor of its folder, so the
    // folder's path may be of any length.
    std::expected<void, std::error_code> start();
    // Stops accepting, closes every connection and removes the socket file if it is still the one this
    // server bound (another instance may have replaced it since). Safe when not started.
    void stop();
    // Sends the session-end notice to every verified client and remembers it for later ones; returns
    // once the acknowledgements came or the wait passed.
    void sessionDidEnd(const std::string& sessionID, const BrowserUISnapshot& snapshot);

    const std::filesystem::path& socketPath() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace quenlith::browser
