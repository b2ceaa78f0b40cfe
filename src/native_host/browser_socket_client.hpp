#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/browser_request.hpp"
#include "browser/browser_response.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/framed_socket.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace quenlith::native_host {

// The bridge hosts' client of the runtime agent's browser socket: it connects lazily, holds the agent
// to the peer checks after every connect and before every exchange (reading every byte through that
// trust, so a frame written by any other process ends the connection), remembers the extension's
// hello and replays it on each new connection, takes in the agent's session-end frame and answers
// locally from its snapshot while the agent is gone, and watches the idle connection so that a
// vanished agent is noticed at once. It never throws: a request gets the agent's reply, a local
// answer, or none (nothing to answer).
class BrowserSocketClient : public std::enable_shared_from_this<BrowserSocketClient> {
public:
    static constexpr const char* monitorQueueLabel = "com.quenlith.browser.native-host-monitor";
    // The failure a request gets when its wait for an absent agent reached `endpointWaitLimit`.
    static constexpr const char* unavailableError = "runtime_unavailable";

    // After a connect: the trust through which the socket's peer is read, or none to refuse it.
    using PeerCheck = std::function<std::optional<platform::xpc::PeerTrust>(int socket)>;

    struct Options {
        std::filesystem::path path;  // the socket; defaultPath() when empty
        bool waitForEndpoint = true; // wait for an absent socket unless a request says otherwise
        // While waiting, the folder's changes wake the client; it also tries again this often, so an
        // agent that appears without a change the watch reports is still found.
        std::chrono::milliseconds endpointRetry{1000};
        // How long one request waits for an absent agent before it is answered with the failure
        // `unavailableError` (a local answer from a held session end comes first); none: no limit.
        std::optional<std::chrono::milliseconds> endpointWaitLimit;
        PeerCheck verifyPeer;        // the installed runtime agent when not set
        // How long one frame may take to be written or to arrive once it is due (a reply after its
        // request, the rest of a frame that has begun): an agent that stalls longer is dropped.
        std::chrono::milliseconds exchangeDeadline{30000};
        std::function<void()> onPeerDisconnect; // the idle connection broke; runs without the lock
        std::function<void()> onSessionEnded;   // a session-end frame was taken in; runs with the lock
    };

    static std::shared_ptr<BrowserSocketClient> make(Options options,
                                                     std::shared_ptr<platform::dispatch::EventWatcher> watcher,
                                                     platform::dispatch::Dispatcher& dispatcher,
                                                     platform::layout::Layout layout = platform::layout::Layout::fromEnvironment());
    ~BrowserSocketClient();
    BrowserSocketClient(const BrowserSocketClient&) = delete;
    BrowserSocketClient& operator=(const BrowserSocketClient&) = delete;

    // One request and its reply. Blocking; with waiting it waits for the agent while it is absent (at
    // most `endpointWaitLimit`), and is answered once the agent accepts.
    std::optional<browser::BrowserResponse> request(const browser::NativeHostRequest& request,
                                                    std::optional<bool> waitForEndpoint = std::nullopt)
        EXCLUDES(lock_);
    void disconnect() EXCLUDES(lock_);
    // Whoever asked has gone (the browser closed the host's input): a wait for the agent ends now and
    // none starts again, and so does an exchange in progress (its socket is shut down, whatever the
    // agent does); requests are answered as if the agent were absent and waiting were off.
    // Any thread; does not take the client's lock (a waiting request holds it).
    void stopWaiting() EXCLUDES(waitLock_);

    // "browser-v1.sock" in the application group's container of the calling user.
    static std::filesystem::path defaultPath(const platform::layout::Layout& layout);

    const std::filesystem::path& path() const { return options_.path; }

private:
    BrowserSocketClient() = default;

    enum class Connection { ready, absent, waitExpired };
    Connection connectIfNeeded(bool wait) REQUIRES(lock_);
    // Waits on `signal` until `deadline`; false when waiting was stopped meanwhile (or before).
    bool waitForEndpoint(const std::shared_ptr<platform::dispatch::Semaphore>& signal,
                         platform::dispatch::Instant deadline) EXCLUDES(waitLock_);
    std::optional<browser::BrowserResponse> exchange(const browser::NativeHostRequest& request) REQUIRES(lock_);
    std::optional<browser::BrowserResponse> endedResponse(const browser::NativeHostRequest& request) const
        REQUIRES(lock_);
    bool retainSessionEnd(const browser::JSONValue& frame) REQUIRES(lock_);
    void armIdleMonitor() REQUIRES(lock_);
    // Between requests the monitor only rests (one watch per connection, not one per request); it
    // ends with the connection.
    void disarmIdleMonitor() REQUIRES(lock_);
    void endIdleMonitor() REQUIRES(lock_);
    // Ends the connection to the agent, if there is one.
    void closeConnection() REQUIRES(lock_);
    void idleEvent(int descriptor, std::uint64_t generation) EXCLUDES(lock_);
    bool writeFrame(const std::string& body) REQUIRES(lock_);
    std::optional<std::string> readFrame() REQUIRES(lock_);

    Options options_;
    std::shared_ptr<platform::dispatch::EventWatcher> watcher_;
    platform::dispatch::Dispatcher* dispatcher_ = nullptr;
    std::shared_ptr<platform::dispatch::Queue> monitorQueue_;

    platform::locks::CheckedMutex lock_;
    int descriptor_ GUARDED_BY(lock_) = -1;
    std::optional<platform::xpc::PeerTrust> trust_ GUARDED_BY(lock_);
    std::optional<platform::xpc::FramedSocket> framed_ GUARDED_BY(lock_); // reads through trust_
    std::shared_ptr<platform::dispatch::EventSource> idleMonitor_ GUARDED_BY(lock_); // watches descriptor_ while idle
    bool idleMonitorArmed_ GUARDED_BY(lock_) = false;
    std::uint64_t monitorGeneration_ GUARDED_BY(lock_) = 0; // the monitor's watch; an event of an earlier one is stale
    std::optional<browser::BrowserUISnapshot> endedSnapshot_ GUARDED_BY(lock_);
    std::optional<browser::NativeHostRequest> helloRequest_ GUARDED_BY(lock_);
    std::uint64_t connectionGeneration_ GUARDED_BY(lock_) = 0;

    // Marks the connection as in an exchange, which stopWaiting() then cuts short; false (nothing
    // marked) once waiting was stopped.
    bool beginExchange() REQUIRES(lock_) EXCLUDES(waitLock_);
    void endExchange() REQUIRES(lock_) EXCLUDES(waitLock_);

    // Guards the three below, apart from `lock_`, which a waiting request holds; taken inside `lock_`,
    // never the other way round.
    platform::locks::CheckedMutex waitLock_;
    bool waitingStopped_ GUARDED_BY(waitLock_) = false;
    std::shared_ptr<platform::dispatch::Semaphore> currentWait_ GUARDED_BY(waitLock_);
    // descriptor_ while an exchange reads or writes it; -1 once it is closed.
    int exchanging_ GUARDED_BY(waitLock_) = -1;
};

} // namespace quenlith::native_host
