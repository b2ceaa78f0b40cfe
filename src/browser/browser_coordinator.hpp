#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "browser/browser_classification_session.hpp"
#include "browser/browser_connection_peer.hpp"
#include "browser/browser_decision_pipeline.hpp"
#include "browser/browser_discovery.hpp"
#include "browser/browser_model_engine.hpp"
#include "browser/browser_permission_store.hpp"
#include "browser/browser_policy_store.hpp"
#include "browser/browser_request.hpp"
#include "browser/browser_response.hpp"
#include "browser/browser_socket_server.hpp"
#include "platform/clock/clock.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "platform/xpc/peer.hpp"
#include "platform/workspace/running_applications.hpp"
#include "platform/workspace/safari_extension_state.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "neighbours/browser_coordinator_interface.hpp"
#include "storage/quenlith_state_store.hpp"

namespace quenlith::browser {

// Everything browser protection knows of a focus session: the running browser processes, the
// extension connections bound to the browser socket and whether each browser is protected, the site
// policy the daemon accepted, the per-tab page state and the model work in flight. Only the runtime
// agent starts it; the application uses it for the configured site rules and policy and for reads.
//
// Lock order: the coordinator's lock may be held while it calls the page-permission store or a
// site-policy store, never the reverse; it is never held across the socket server, discovery, the
// decision pipeline, the model, the session manager or a hook.
class BrowserCoordinator final : public neighbours::BrowserCoordinatorInterface,
                                 public std::enable_shared_from_this<BrowserCoordinator> {
public:
    enum class SessionPhase { idle, starting, active };

    using PreflightResult = neighbours::BrowserPreflightResult;

    // What the process adds to the shared code. The runtime agent sets the first three; the
    // application leaves them unset.
    struct Hooks {
        // Announces that the runtime serves browsers (marker file, Safari status). Called after the
        // lock is released at the end of a successful start, after a changed policy cleared the
        // pipeline, and at the end of a session end.
        std::function<void()> announceAvailability;
        // Saves the extension's theme ("light" or "dark"); true when saved. Called from a task of the
        // global queue. Unset: "set_theme" answers "engine_required".
        std::function<bool(const std::string& theme)> setTheme;
        // Ends the process after a model watchdog expired (the pipeline retires first). Unset: the
        // pipeline keeps queueing behind a stuck run.
        std::function<void()> pipelineRetirement;
        // Draws the user's attention to a running browser that became unprotected.
        std::function<void()> requestAttention;
    };

    struct Dependencies {
        platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
        std::shared_ptr<platform::clock::Clock> clock;                 // uptime, continuous and boot clock
        std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;    // timers and the global queue
        std::shared_ptr<platform::workspace::Workspace> workspace;     // default: the process's
        std::shared_ptr<platform::workspace::SafariExtensionState> safari; // default: the stand-in
        std::optional<std::filesystem::path> socketPath;               // default: the group container's
        BrowserPeerCheck peerCheck;                                    // default: the adapter check
        // Guardian, for the default adapter check of a peer that is not dumpable; none: such a peer is
        // refused.
        platform::xpc::PeerVoucher voucher;
        // Guardian's check of an installed program of the product, which this user may not read.
        platform::xpc::InstalledCodeCheck installedCode;
        std::shared_ptr<BrowserClassificationSession> session;         // may be attached later
        std::shared_ptr<BrowserModelEngine> engine;                    // default: the shared engine
        // The stored theme and ask-before-blocking preference; default: the state file's.
        std::function<storage::QuenlithStateStore::BrowserPreferences()> preferences;
        // The product's Firefox add-on file; default: the application's resource when present.
        std::optional<std::filesystem::path> firefoxAddon;
        std::int64_t maximumQueued = 1;
        double modelWatchdog = 20.0;
        std::chrono::milliseconds acknowledgementWait{1000};
        std::shared_ptr<platform::log::Sink> logSink;
        // Whether a recorded browser process still runs; default: browserProcessIsLive.
        std::function<bool(const BrowserProcessIdentity&)> processIsLive;
        Hooks hooks;
    };

    static constexpr double connectionWindow = 2.0;
    static constexpr double safariStatusWait = 2.0;
    static constexpr const char* safariExtensionIdentifier = "com.quenlith.app.SafariWebExtension";
    static constexpr const char* safariStatusMessage = "quenlith_status";
    static constexpr const char* chromiumExtensionsPage = "chrome://extensions/?id=bfhjnpacemokgbdhfjlnpcaemokigbdf";
    static constexpr const char* firefoxAddonsPage = "about:addons";

    static std::shared_ptr<BrowserCoordinator> create(Dependencies dependencies);
    // The process's coordinator with the default dependencies, made once on first use.
    static const std::shared_ptr<BrowserCoordinator>& shared();
    ~BrowserCoordinator() override;
    BrowserCoordinator(const BrowserCoordinator&) = delete;
    BrowserCoordinator& operator=(const BrowserCoordinator&) = delete;

    // The session manager that classifies pages and reports the session (the manager is created with
    // the coordinator as its neighbour, so it is attached afterwards).
    void attachSession(std::shared_ptr<BrowserClassificationSession> session) EXCLUDES(lock_);

    // --- Lifecycle -----------------------------------------------------------------------------------
    // Serves the browser socket and follows the running browsers; the error's text when the socket
    // cannot be served.
    std::expected<void, std::string> start() override EXCLUDES(lock_);
    void stop() override EXCLUDES(lock_);
    // May block the calling thread for the rest of the connection window.
    PreflightResult beginSessionPreflight() override EXCLUDES(lock_);
    bool sessionPreflightApproved() override EXCLUDES(lock_);
    bool adoptGuardianPolicy(const std::string& sessionID, std::int64_t revision, const std::string& digest,
                             const std::vector<neighbours::BrowserRule>& rules, const std::string& siteMode,
                             std::uint64_t graceRemainingMS, bool leaseHealthy) override EXCLUDES(lock_);
    std::optional<std::string> currentPolicyDigest(const std::string& sessionID, std::int64_t revision) override
        EXCLUDES(lock_);
    void sessionDidEnd() override EXCLUDES(lock_);

    // --- Configured site rules and policy ------------------------------------------------------------
    void replaceRules(const std::vector<neighbours::BrowserRule>& rules) override;
    std::vector<neighbours::BrowserRule> rules() override;
    void replaceSitePolicy(const std::string& mode, const std::vector<std::string>& blocklist,
                           const std::vector<std::string>& allowlist) override;
    JSONValue sitePolicy() override;
    neighbours::BrowserSessionSitePolicy sessionSitePolicy() override;

    // --- Requests of the browser socket ----------------------------------------------------------------
    void handle(const NativeHostRequest& request, const std::string& connectionID,
                BrowserSocketServer::Completion completion) EXCLUDES(lock_);
    // The socket server's close callback.
    void disconnected(const std::string& connectionID) EXCLUDES(lock_);

    // --- Snapshots ---------------------------------------------------------------------------------------
    JSONValue status() override EXCLUDES(lock_);
    neighbours::BrowserReadinessSnapshot readinessSnapshot() override EXCLUDES(lock_);
    std::vector<neighbours::BrowserHealthEvidence> browserHealthSnapshot() override EXCLUDES(lock_);
    JSONValue decisions() override;
    JSONValue debugSnapshot() override EXCLUDES(lock_);
    void setOnReadinessChange(std::function<void()> handler) override EXCLUDES(lock_);

    // --- Discovery, Safari and fixes ---------------------------------------------------------------------
    bool fix(const std::string& browser, const std::optional<std::string>& state) override;
    // Discovery's update callback (public for the tests that script discovery).
    void discoveryChanged(const BrowserDiscoverySnapshot& snapshot) EXCLUDES(lock_);
    void refreshSafariState();

    // The pipeline, for the records the agent reads and for tests.
    const std::shared_ptr<BrowserDecisionPipeline>& pipeline() const { return pipeline_; }
    SessionPhase phase() EXCLUDES(lock_);

private:
    // During a session, how long a browser seen starting has to connect before it counts as not ready.
    static constexpr double startupHandshake = policy::PolicyContract::browserStartupHandshakeSeconds;

    struct ProfileConnection {
        std::string id;
        BrowserIdentity browser = BrowserIdentity::chrome;
        BrowserFamily family = BrowserFamily::chromium;
        std::string profile;
        std::string role;
        std::string extensionVersion;
        std::int64_t protocolVersion = 0;
        BrowserCapabilities capabilities;
    };

    explicit BrowserCoordinator(Dependencies dependencies);

    double uptime() const;
    std::uint64_t continuousNow() const;
    std::shared_ptr<BrowserClassificationSession> session() EXCLUDES(lock_);
    bool askBeforeBlocking();
    void log(const std::string& message) const;

    std::string readiness(BrowserIdentity browser, double now) const REQUIRES(lock_);
    bool connectionReady(const std::string& connectionID) const REQUIRES(lock_);
    bool hasLiveProcess(BrowserIdentity browser) const REQUIRES(lock_);
    std::optional<std::string> pageKey(const NativeHostRequest& request, const std::string& connectionID) const
        REQUIRES(lock_);
    std::optional<std::string> ruleOutcome(const std::string& url) const REQUIRES(lock_);
    JSONValue statusAt(double now) const REQUIRES(lock_);
    JSONValue protectionStatus(double now, std::uint64_t graceNow) const REQUIRES(lock_);
    JSONValue permissionIssues(BrowserIdentity browser) const REQUIRES(lock_);
    bool callIsCurrent(const std::string& epoch, const std::string& connectionID) const REQUIRES(lock_);

    bool bound(const NativeHostRequest& request, const std::string& connectionID) EXCLUDES(lock_);
    bool reevaluateProtection() EXCLUDES(lock_);
    void requestAttention();
    void afterReevaluation();
    void connectionWindowFired(BrowserIdentity browser, double firstSeen, const std::shared_ptr<int>& token)
        EXCLUDES(lock_);

    // Requests.
    void handleHello(const NativeHostRequest& request, const std::string& connectionID,
                     const BrowserSocketServer::Completion& completion) EXCLUDES(lock_);
    void handleClassify(const NativeHostRequest& request, const std::string& connectionID,
                        const BrowserSocketServer::Completion& completion) EXCLUDES(lock_);
    // One classification request on its way through the pipeline: the epoch and connection it was
    // asked in, the assessment it answers, and where the answer goes.
    struct ClassifyCall {
        std::string epoch;
        std::string connectionID;
        BrowserPermissionStore::Assessment assessment;
        NativeHostRequest envelope;
        BrowserSocketServer::Completion completion;
    };
    // Why the connection may not classify now; none when it may.
    std::optional<const char*> classifyRefusal(const std::string& connectionID) const REQUIRES(lock_);
    // Settles `call` without the model when a rule or an earlier verdict does; false when it is no
    // longer current.
    bool resolveBeforeClassifying(const ClassifyCall& call) EXCLUDES(lock_);
    // The pipeline's answer to `call`, recorded and sent.
    void answerClassification(const ClassifyCall& call, std::optional<BrowserClassification> classification,
                              std::optional<std::string> error, const std::function<bool()>& isCurrent) EXCLUDES(lock_);
    void handlePage(const NativeHostRequest& request, const std::string& connectionID,
                    const BrowserSocketServer::Completion& completion) EXCLUDES(lock_);
    std::optional<BrowserTabSnapshot> captureSnapshot(std::optional<BrowserTabSnapshot> snapshot, const std::string& key,
                                                      bool admit);
    // The snapshot the extension shows; `tab` goes in only for the expected epoch of an active session
    // and while `ownerIsCurrent`, when given, holds (it is asked with the lock held).
    BrowserUISnapshot uiSnapshot(std::optional<BrowserTabSnapshot> tab, const std::optional<std::string>& expectedEpoch,
                                 const std::function<bool()>& ownerIsCurrent) EXCLUDES(lock_);
    BrowserUISnapshot endedSnapshot();

    Dependencies deps_;
    platform::log::Logger logger_;
    std::shared_ptr<BrowserDecisionPipeline> pipeline_;

    mutable platform::locks::CheckedMutex lock_;
    std::shared_ptr<BrowserClassificationSession> session_ GUARDED_BY(lock_);
    BrowserPermissionStore permissions_; // behind its own lock
    BrowserPolicyStore policies_;        // behind its own lock
    BrowserPolicyStore acceptedPolicies_ GUARDED_BY(lock_);
    std::optional<std::string> acceptedPolicyDigest_ GUARDED_BY(lock_);
    std::int64_t acceptedPolicyRevision_ GUARDED_BY(lock_) = 0;
    std::string classificationEpoch_ GUARDED_BY(lock_); // upper-case UUID text
    std::uint64_t guardianGraceRemainingMS_ GUARDED_BY(lock_) = 0;
    std::uint64_t guardianGraceObservedAt_ GUARDED_BY(lock_) = 0; // continuous nanoseconds
    double guardianGraceDisplayRemainingSeconds_ GUARDED_BY(lock_) = 0;
    bool guardianLeaseHealthy_ GUARDED_BY(lock_) = false;
    bool guardianGraceDraining_ GUARDED_BY(lock_) = false;
    std::set<BrowserIdentity> attentionBrowsers_ GUARDED_BY(lock_);
    std::function<void()> onReadinessChange_ GUARDED_BY(lock_);
    std::shared_ptr<BrowserSocketServer> server_ GUARDED_BY(lock_);
    std::shared_ptr<BrowserDiscovery> discovery_ GUARDED_BY(lock_);
    bool transportHealthy_ GUARDED_BY(lock_) = false;
    std::map<BrowserIdentity, std::vector<BrowserProcessIdentity>> processes_ GUARDED_BY(lock_);
    std::map<BrowserIdentity, double> firstSeenAt_ GUARDED_BY(lock_);
    std::map<std::string, ProfileConnection> connections_ GUARDED_BY(lock_);
    std::set<BrowserIdentity> everConnected_ GUARDED_BY(lock_);
    std::optional<bool> safariEnabled_ GUARDED_BY(lock_);
    std::optional<double> safariStatusRequestedAt_ GUARDED_BY(lock_);
    std::shared_ptr<int> safariStatusTask_ GUARDED_BY(lock_);
    SessionPhase phase_ GUARDED_BY(lock_) = SessionPhase::idle;
    std::string sessionEpoch_ GUARDED_BY(lock_); // lowercase UUID text
    bool preflightApproved_ GUARDED_BY(lock_) = false;
    double connectionWindowUntil_ GUARDED_BY(lock_) = 0;
    std::map<BrowserIdentity, std::shared_ptr<int>> connectionWindowTasks_ GUARDED_BY(lock_);
};

// Whether the recorded process still runs: pid above 1 and its start identity, in seconds as
// discovery converts it, exactly the recorded launch time.
bool browserProcessIsLive(const BrowserProcessIdentity& process);

// Upper-case UUID text of a new random UUID (the form the encoder identity carries).
std::string upperCaseUUID();

} // namespace quenlith::browser
