#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/log/logger.hpp"
#include "policy_clients/policy_maintenance_coordinator_interface.hpp"
#include "storage/quenlith_signed_manifest.hpp"
#include "update/package_update_services.hpp"
#include "update/release_notification.hpp"
#include "update/started_helper.hpp"
#include "update/update_downloader.hpp"
#include "update/maintenance_update_manager_interface.hpp"
#include "update/update_state.hpp"

namespace quenlith::update {

// What the update manager uses of the process. `standard` gives the product's; tests substitute the
// transport, the clock, the running system, the helper start and the log.
struct UpdateManagerEnvironment {
    using HelperStarter = std::function<QuenlithPackageUpdate::Result<std::shared_ptr<QuenlithPackageUpdate::StartedHelper>>(
        const std::filesystem::path& manifest, const std::string& channel, QuenlithPackageUpdate::HelperCompletion)>;

    std::shared_ptr<UpdateDownloader> downloader;
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;
    // The running application's Info.plist ("CFBundleVersion", "CFBundleShortVersionString").
    platform::json::Value infoPlist = platform::json::Value::object();
    // The update-signing keys every manifest must verify with.
    std::map<std::string, std::string> updateKeys;
    // Seconds since 1970.
    std::function<double()> now;
    // Whether the running system meets a manifest's minimum system version.
    std::function<bool(std::string_view)> systemMeets;
    // The session manager's view: a session runs.
    std::function<bool()> sessionRunning;
    // Starts the update helper on a staged manifest (the package driver's start by default).
    HelperStarter startHelper;
    // The maker's download page, named when fresh metadata cannot be had.
    std::string downloadPage;
    std::shared_ptr<platform::log::Sink> logSink;
    NotificationCenter* notifications = nullptr;

    // The build's transport, keys and download page, the running bundle's Info.plist, the wall clock,
    // the kernel release, the package driver's helper start and the system log, on `layout`.
    static UpdateManagerEnvironment standard(const platform::layout::Layout& layout);
};

// The application's one update manager: finds the channel's newer signed build, fetches and verifies
// it into the update cache, re-verifies it just before the update helper installs it, and reports its
// state and progress to the interface. Checks and downloads run one at a time on the serial queue
// "com.quenlith.update"; a lock guards every field and is never held across a fetch, a file check, the
// coordinator or the helper start. `stopForDataRemoval` freezes it for good.
class ApplicationUpdateManager final : public clients::UpdateManager,
                                       public update::MaintenanceUpdateManager,
                                       public std::enable_shared_from_this<ApplicationUpdateManager> {
public:
    static std::shared_ptr<ApplicationUpdateManager> make(UpdateManagerEnvironment environment);
    ~ApplicationUpdateManager() override;

    // The coordinator that admits installations (held weakly: it holds this manager too).
    void setCoordinator(std::weak_ptr<clients::PolicyMaintenanceCoordinatorInterface> coordinator);

    // "CFBundleVersion" read as a decimal integer; 0 when missing, not a string or not a number.
    std::int64_t currentBuild() const { return currentBuild_; }

    // Runs on the update queue (the entry points put it there).
    void check(bool allowCurrent);
    void downloadLatest();

    // Runs a check on the update queue and returns when it has run.
    void checkNow() override;
    // Queues a check without waiting.
    void checkInBackground();
    void checkOnLaunch() override;
    void startLiveUpdates() override;
    // Queues the download of the available update and returns at once.
    void startDownload() override;
    // Re-verifies the staged update, has the coordinator prepare it and starts the helper; blocks until
    // that is decided. {"status": "applying", "build": N} or {"status": "error", "error": text}.
    platform::json::Value applyStagedUpdate() override;
    bool startProductMaintenance(std::function<void(platform::json::Value)> completion) override;
    void stopForDataRemoval() override;

    platform::json::Value statusDict() override;
    platform::json::Value progressDict() override;

    // For tests: the state, and the helper process while one runs.
    UpdateState state() const;
    std::shared_ptr<QuenlithPackageUpdate::StartedHelper> installationHelper() const;

private:
    explicit ApplicationUpdateManager(UpdateManagerEnvironment environment);

    void setError(const std::string& userText, std::string_view code);
    // Removes the update cache's build folders that are no longer needed: those of the running build
    // and older ones (installed or superseded), and those older than `staged`, the build staged now.
    // The staged build's folder always stays. Runs on the update queue, so no fetch writes meanwhile.
    void pruneUpdateCache(std::optional<std::int64_t> staged);
    void helperFinished(int status);
    // Queues `work` on the update queue, holding this manager weakly.
    void enqueue(std::function<void(ApplicationUpdateManager&)> work);

    UpdateManagerEnvironment environment_;
    platform::log::Logger diagnostics_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::int64_t currentBuild_ = 0;
    std::string currentVersion_;

    mutable platform::locks::CheckedMutex lock_;
    bool frozenForDataRemoval_ = false;
    UpdateState state_ = UpdateState::idle;
    std::optional<storage::QuenlithSignedManifest> latest_;
    std::optional<std::string> errorMessage_;
    std::int64_t bytesDone_ = 0;
    std::int64_t bytesTotal_ = 0;
    std::optional<std::filesystem::path> stagedArchive_;
    std::optional<std::filesystem::path> stagedManifest_;
    bool productMaintenanceInFlight_ = false;
    bool installerOpened_ = false;
    std::shared_ptr<QuenlithPackageUpdate::StartedHelper> installationHelper_;
    std::uint64_t helperCompletions_ = 0; // helpers that have ended
    std::vector<NotificationCenter::Token> streamObservers_;
    bool launchCheckPending_ = false;
    std::weak_ptr<clients::PolicyMaintenanceCoordinatorInterface> coordinator_;
};

} // namespace quenlith::update
