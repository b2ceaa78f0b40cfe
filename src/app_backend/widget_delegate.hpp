#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_backend/quenlith_scheme_handler.hpp"
#include "app_backend/session_status_snapshot.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/log/logger.hpp"
#include "platform/shell/application_shell_interface.hpp"
#include "neighbours/model_download_manager_interface.hpp"
#include "policy_clients/policy_maintenance_coordinator_interface.hpp"

namespace quenlith::app {

// What the application's delegate works with. The program entry composes the real ones; tests give a
// fake shell, a virtual dispatcher and recorders.
struct WidgetDelegateEnvironment {
    std::shared_ptr<platform::shell::ApplicationShell> shell;                 // required
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;               // required; main queue = the shell's
    std::shared_ptr<QuenlithSchemeHandler> schemeHandler;                     // required
    std::function<platform::json::Value()> sessionStatus;                     // required
    std::function<bool()> isFrozenForDataRemoval;                             // none: never frozen
    // Ends the process at once with the status (no normal termination sequence).
    std::function<void(int status)> exitNow;                                  // required
    // Opens a web URL in the user's default handler.
    std::function<void(const std::string& url)> openExternally;
    // Seconds on the clock the snapshot samples; none: the dispatcher's clock.
    std::function<double()> now;
    std::vector<std::string> arguments;
    std::shared_ptr<platform::log::Sink> logSink;                             // none: the system log

    // Single instance: true when this copy may go on; otherwise it has handed over and exits with 0.
    std::function<bool()> singleInstanceCheck;
    // The reopen signal: observe (the handler runs on the main queue), stop observing.
    std::function<void(std::function<void()> onReopen)> observeReopen;
    std::function<void()> stopObservingReopen;

    // Neighbours composed later; each launch step is skipped while its neighbour is absent.
    std::function<void()> legacyBrowserArtifactCleanup;       // removes old artefacts, installs manifests
    std::function<void()> installCurrentBrowserManifests;     // on each activation
    std::shared_ptr<clients::UpdateManager> updates;
    std::shared_ptr<neighbours::ModelDownloadManagerInterface> downloads;

    std::chrono::nanoseconds statusInterval = std::chrono::milliseconds(600);
    std::chrono::nanoseconds timeEntryInterval = std::chrono::seconds(1);
    std::chrono::nanoseconds flushLimit = std::chrono::seconds(2);
    std::chrono::nanoseconds repairPollInterval = std::chrono::milliseconds(500);
};

// The application's delegate: launch, the window's script messages, navigation, the menu-bar item's
// time entry, and the way the process ends (the page saves its preferences first, for at most 2 s).
// Everything runs on the main queue.
class WidgetDelegate : public std::enable_shared_from_this<WidgetDelegate> {
public:
    enum class TerminateReply { terminateNow, cancel };

    static constexpr const char* startURL = "quenlith://app/index.html";
    static constexpr const char* repairVerifiedLine =
        "[Quenlith][repair] verified model installation; starting vision warm-up";
    static constexpr const char* repairReadyLine =
        "[Quenlith][repair] Model installation verified; inference starts with session preparation.";

    explicit WidgetDelegate(WidgetDelegateEnvironment environment);
    ~WidgetDelegate();
    WidgetDelegate(const WidgetDelegate&) = delete;
    WidgetDelegate& operator=(const WidgetDelegate&) = delete;

    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    // A second start of the application (the shell's reopen signal): shows the window, answers true.
    bool applicationShouldHandleReopen();
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();

    // Every quit request (menu, page, window close, daemon maintenance, SIGTERM, SIGINT) comes here:
    // asks `applicationShouldTerminate` and ends the process when it answers terminate now.
    void requestQuit();

    // Handlers the shell calls.
    void scriptMessage(const std::string& name, const std::optional<std::string>& bodyJSON);
    bool decideNavigation(const platform::shell::NavigationRequest& request);
    void newWindowRequested(const std::optional<std::string>& url);
    void showQuenlithWindow();
    void quitQuenlith();

    void refreshStatus();
    void updateTimeItem();

    // Observed state, for tests.
    bool dragInProgress() const { return dragInProgress_; }
    bool terminationPreferenceFlushPending() const { return terminationPreferenceFlushPending_; }
    bool terminationCleanupFinished() const { return terminationCleanupFinished_; }
    bool timeEntryTimerRunning() const { return menuTimer_ != nullptr; }

private:
    double now() const;
    void endProcess();
    void startModelRepairDiagnostic();
    void pollRepair();
    void buildWindow();
    void buildStatusItem();

    WidgetDelegateEnvironment env_;
    platform::log::Logger logger_;
    std::shared_ptr<platform::dispatch::Queue> main_;
    std::shared_ptr<platform::dispatch::Timer> statusTimer_;
    std::shared_ptr<platform::dispatch::Timer> menuTimer_;
    SessionSnapshotState snapshot_;
    platform::shell::Point dragInitialMouse_;
    platform::shell::Point dragInitialOrigin_;
    bool dragInProgress_ = false;
    bool reopenObserved_ = false;
    bool terminationPreferenceFlushPending_ = false;
    bool terminationCleanupFinished_ = false;
    bool ended_ = false;
};

} // namespace quenlith::app
