#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/json/value.hpp"
#include "platform/log/logger.hpp"
#include "neighbours/browser_assessment.hpp"
#include "neighbours/browser_coordinator_interface.hpp"
#include "neighbours/engine_client_interface.hpp"
#include "neighbours/llama_engine_interface.hpp"
#include "neighbours/model_download_manager_interface.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_maintenance_coordinator_interface.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_session_projection.hpp"
#include "session/backend_error.hpp"
#include "session/backend_history_entry.hpp"
#include "session/session_start_request.hpp"
#include "storage/quenlith_state_store.hpp"

namespace quenlith::session {

// Which deliverable a manager lives in. The application holds the maintenance gate around a start,
// imports completion receipts and records sessions the daemon never knew; the runtime agent owns the
// live session, follows browser readiness and records nothing.
enum class SessionManagerRole { application, runtimeAgent };

// What a manager needs of its process. Neighbours left empty are components not composed into this
// process: they have nothing to report (empty collections, "" or false in the status).
struct SessionManagerDependencies {
    SessionManagerRole role = SessionManagerRole::application;
    std::shared_ptr<clients::PolicyClient> policy;                         // required
    std::shared_ptr<storage::QuenlithStateStore> stateStore;               // required
    std::shared_ptr<neighbours::BrowserCoordinatorInterface> browsers;
    std::shared_ptr<neighbours::LlamaEngineInterface> engine;
    std::shared_ptr<neighbours::EngineClientInterface> engineClient;                   // application only
    std::shared_ptr<neighbours::ModelDownloadManagerInterface> downloads;              // application only
    std::shared_ptr<clients::PolicyMaintenanceCoordinatorInterface> maintenance;    // application only; none: no gate
    std::shared_ptr<platform::clock::Clock> clock;                         // none: the system clocks
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;            // none: the system dispatcher
    std::shared_ptr<platform::log::Sink> logSink;                          // none: the system log
    uid_t uid = 0;                                                         // the process's real user
    // The current user's status projection; none when absent or unreadable.
    std::function<std::optional<policy::PolicySessionProjection>()> readProjection;
    // The canonical form of a page URL (the browser protection's), none when the URL is unusable.
    std::function<std::optional<std::string>(std::string_view)> canonicalPageURL;
    std::string modelDisplayName; // the vision model's display name
};

// The session fields a manager keeps, as one copy taken under its lock.
struct SessionState {
    bool isRunning = false;
    std::string studyGoal;
    std::int64_t durationMinutes = 25;
    std::vector<std::string> allowedApps;
    std::string appListMode = "allowlist";
    std::vector<std::string> blockedList;
    double startTime = 0; // seconds since 1970
    std::vector<BackendHistoryEntry> history;
    bool focusLock = false;
    bool askBeforeBlocking = true;
    std::optional<std::string> policySessionID;
    std::int64_t policySessionRevision = 0;
    std::int64_t policyStoreGeneration = -1;
    std::uint64_t policyRemainingMS = 0;
    std::uint64_t policyRemainingObservedAt = 0; // continuous-clock nanoseconds
    policy::PolicyPhase policyPhase = policy::PolicyPhase::idle;
    std::string timingMode = "pause_while_powered_off";
    std::uint64_t finishAtUTCMS = 0;
    std::string timeSource = "continuous";
    bool admissionUncertain = false;
    std::optional<platform::json::Value> blockedAppEvent; // {"app_name", "timestamp"}
    std::int64_t sessionEpoch = 0;

    friend bool operator==(const SessionState&, const SessionState&) = default;
};

// The process's model of one focus session. The daemon keeps the authoritative record; the manager
// keeps what the daemon last reported, the choices made at start, and the bookkeeping the interface,
// browser protection and the session lists need.
//
// One recursive lock guards every field; the state store's lock is only ever taken inside it.
// Operations that talk to the daemon block the calling thread: they capture what they need under the
// lock, wait on the daemon without it, and change state only when the session they acted on is still
// the current one.
class SessionManager : public std::enable_shared_from_this<SessionManager> {
public:
    // One local-model verdict on a browser page.
    struct PageDecision {
        std::string id;
        double timestamp = 0;
        std::string surface;
        std::string page;
        std::string classification;
        std::string contentFormat = "REGULAR";
        bool isFeed = false;
        std::optional<neighbours::BrowserPermissionAssessment> permission;
        platform::json::Value diagnostics = platform::json::Value::object(); // key to number
        friend bool operator==(const PageDecision&, const PageDecision&) = default;
    };
    using PageCompletion = std::function<void(std::optional<PageDecision>)>;

    static constexpr std::size_t maximumHistoryEntries = 2000;
    // An entry's id, and its label and each text of its settings, in bytes.
    static constexpr std::size_t maximumHistoryIDBytes = 256;
    static constexpr std::size_t maximumHistoryTextBytes = 4096;
    static constexpr std::size_t maximumCompletedSessions = 2000;
    static constexpr int completedSessionMaximumAgeDays = 365;
    static constexpr std::size_t maximumListBytes = 4194304;
    static constexpr std::size_t statusHistoryEntries = 120;

    // A new manager; in the application it imports the projection's completion receipt at once, in
    // the runtime agent it follows the browser coordinator's readiness changes.
    static std::shared_ptr<SessionManager> create(SessionManagerDependencies dependencies);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    SessionManagerRole role() const { return deps_.role; }

    // --- Start and stop ---------------------------------------------------------------------------
    std::expected<void, SessionError> startSession(const SessionStartRequest& request) EXCLUDES(lock_);
    std::expected<void, SessionError> stopSession() EXCLUDES(lock_);

    // --- Synchronisation and status -------------------------------------------------------------------
    // One pass following the daemon's status; never fails. Passes without a minimum generation or force
    // are dropped while another pass runs.
    void synchronizeFromPolicyService(std::optional<std::int64_t> minimumGeneration, bool force) EXCLUDES(lock_);
    void refreshPolicyStatusFromBackgroundOwner() { synchronizeFromPolicyService(std::nullopt, false); }
    void refreshPolicyStatusBeforeTermination() { synchronizeFromPolicyService(std::nullopt, true); }
    // The status dictionary of the interface; makes no daemon call.
    platform::json::Value getStatus() EXCLUDES(lock_);
    bool snapshotRunning() EXCLUDES(lock_);
    bool snapshotFocusLock() EXCLUDES(lock_);
    bool snapshotAskBeforeBlocking() EXCLUDES(lock_);
    static platform::json::Value blockSettingsSnapshot();
    // A copy of the session fields.
    SessionState state() EXCLUDES(lock_);

    // --- Allow and block during a session ---------------------------------------------------------------
    std::expected<void, clients::PolicyClientError> addAllowedApp(const std::string& name) EXCLUDES(lock_);
    std::expected<void, clients::PolicyClientError> addSessionBlockedApp(const std::string& name) EXCLUDES(lock_);
    void acknowledgeBlocked() EXCLUDES(lock_);
    std::string justifyContext() EXCLUDES(lock_);
    // Appends one justification verdict to the running session's history.
    void appendHistory(BackendHistoryEntry entry) EXCLUDES(lock_);

    // --- Completion receipts ----------------------------------------------------------------------------
    // True when no receipt remains pending at the daemon as far as could be seen.
    bool importPendingPolicyCompletion() EXCLUDES(lock_);

    // --- Browser protection -----------------------------------------------------------------------------
    // Calls `completion` exactly once: at once with no decision, or later from the global queue.
    void classifyPage(const std::string& browser, const std::string& submissionID, const std::string& url,
                      const std::string& title, std::optional<std::string> image, const std::string& cancellationID,
                      std::optional<std::string> encoderIdentity,
                      std::optional<neighbours::BrowserAssessmentContext> assessmentContext, PageCompletion completion)
        EXCLUDES(lock_);
    platform::json::Value browserSessionSnapshot() EXCLUDES(lock_);
    // Sends a browser heartbeat for the active session; requests made meanwhile coalesce into one more.
    void reportBrowserHealth() EXCLUDES(lock_);

    // --- Session history ("session_history") ------------------------------------------------------------
    platform::json::Value sessionHistorySnapshot() EXCLUDES(lock_);
    platform::json::Value saveSessionHistory(const platform::json::Value& settings) EXCLUDES(lock_);
    platform::json::Value deleteSessionHistory(const std::string& id) EXCLUDES(lock_);
    platform::json::Value clearSessionHistory() EXCLUDES(lock_);
    platform::json::Value importSessionHistory(const platform::json::Value& items) EXCLUDES(lock_);

    static std::optional<platform::json::Value> decodedSessionHistory(std::string_view bytes);
    static bool validHistorySettings(const platform::json::Value& settings);
    static bool settingsEqual(const std::optional<platform::json::Value>& a, const std::optional<platform::json::Value>& b);
    static std::string labelForSettings(const platform::json::Value& settings);

    // --- Completed sessions ("completed_sessions") ------------------------------------------------------
    // The list as one consistent copy: read and copied in one hold of the manager's lock, so a
    // completion imported meanwhile is either wholly in it or not at all.
    platform::json::Value completedSessionsSnapshot() EXCLUDES(lock_);

    // How many times the calling thread holds the manager's lock: 0 when it does not (tests check that
    // completions run without it).
    int lockHoldCount() const { return lock_.holdCount(); }

private:
    explicit SessionManager(SessionManagerDependencies dependencies);
    void installReadinessHandler();

    bool isApplication() const { return deps_.role == SessionManagerRole::application; }
    double wallSeconds() const;
    std::uint64_t continuousNow() const;
    void log(std::string_view message) const;
    std::optional<policy::PolicySessionProjection> readProjection() const;
    // Whether the user chose that browser protection asks before blocking a page (yes when unknown).
    bool storedAskBeforeBlocking() const;

    void endSessionState(bool completedNaturally) REQUIRES(lock_);
    double elapsedSeconds() REQUIRES(lock_);
    double policyElapsedSeconds(std::uint64_t now) const REQUIRES(lock_);
    // Tells browser protection that the session ended.
    void tellBrowsersSessionEnded() REQUIRES(lock_);

    bool importCompletionReceipt(const policy::PolicyCompletionReceipt& receipt) REQUIRES(lock_);
    void importProjectionReceipt() REQUIRES(lock_);
    void recordCompletedSession(bool completedNaturally) REQUIRES(lock_);
    void loadCompletedSessions() REQUIRES(lock_);
    bool saveCompletedSessions() REQUIRES(lock_);
    void writeSessionHistory(bool allowInvalidRecovery) REQUIRES(lock_);
    std::string newHistoryId() REQUIRES(lock_);
    void loadSessionHistory() REQUIRES(lock_);

    SessionManagerDependencies deps_;
    platform::log::Logger logger_;

    // Guards the state below; every function that needs it says so (REQUIRES). Lock order: manager,
    // then state store.
    mutable platform::locks::CheckedRecursiveMutex lock_;
    SessionState s_ GUARDED_BY(lock_);
    platform::json::Value sessionHistory_ GUARDED_BY(lock_) = platform::json::Value::array();
    bool sessionHistoryLoaded_ GUARDED_BY(lock_) = false;
    bool sessionHistoryStorageInvalid_ GUARDED_BY(lock_) = false;
    std::int64_t historyIdCounter_ GUARDED_BY(lock_) = 0;
    platform::json::Value completedSessions_ GUARDED_BY(lock_) = platform::json::Value::array();
    bool completedSessionsLoaded_ GUARDED_BY(lock_) = false;
    bool completedSessionsUnsaved_ GUARDED_BY(lock_) = false; // memory holds a change the last save could not write
    bool browserReportInFlight_ GUARDED_BY(lock_) = false;
    bool browserReportPending_ GUARDED_BY(lock_) = false;
    bool policyRefreshInFlight_ GUARDED_BY(lock_) = false;
};

} // namespace quenlith::session
