#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/log/logger.hpp"
#include "platform/shell/modal_alert.hpp"
#include "neighbours/browser_coordinator_interface.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_maintenance_coordinator_interface.hpp"
#include "policy_shared/domain/policy_session_projection.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "storage/quenlith_state_store.hpp"
#include "update/launchd_item_status.hpp"
#include "update/package_update_services.hpp"
#include "update/policy_tool_runner.hpp"
#include "update/started_helper.hpp"
#include "update/maintenance_update_manager_interface.hpp"

namespace quenlith::update {

// What the coordinator asks of the model download manager before a removal.
struct MaintenanceModelStorage {
    // Reserves the model storage for an installation removal; false while a download or installation runs.
    std::function<bool()> beginInstallationRemoval;
    std::function<void()> endInstallationRemoval;
    // Stops every download and deletes the model folders; the user text of a failure.
    std::function<std::expected<void, std::string>()> removeForUninstall;
};

// What the coordinator uses of its process. Neighbours left empty are not composed: their steps are
// skipped (no update manager: a repair cannot start).
struct PolicyMaintenanceCoordinatorDependencies {
    platform::layout::Layout layout;
    std::shared_ptr<clients::PolicyClient> policy;            // required
    std::shared_ptr<storage::QuenlithStateStore> stateStore;  // required
    std::shared_ptr<MaintenanceUpdateManager> updates;
    std::shared_ptr<neighbours::BrowserCoordinatorInterface> browsers;
    // Unloads the local model at once.
    std::function<void()> unloadModel;
    MaintenanceModelStorage models;
    // The session manager: whether its session runs, and the import of the daemon's pending
    // completion receipt (true when none is left pending).
    std::function<bool()> sessionRunning;
    std::function<bool()> importPendingCompletion;
    // The package driver's services: its alerts ask the user, and removals start through it.
    QuenlithPackageUpdate::PackageUpdateServices packages;
    // Starts the removal driver (QuenlithPackageUpdate::startRemoval by default).
    std::function<QuenlithPackageUpdate::Result<std::shared_ptr<QuenlithPackageUpdate::StartedHelper>>(
        policy::PolicyProductScope, QuenlithPackageUpdate::HelperCompletion)>
        startRemoval;
    // Runs an alert on the main thread and answers its chosen button (the packages' alerts by default).
    std::function<std::string(const platform::shell::ModalAlert&)> presentAlert;
    // Quits the application after `delay`, on the main queue.
    std::function<void(std::chrono::milliseconds delay)> scheduleQuit;
    // The launchd item's status and the user's session projection (the Layout's by default).
    std::function<LaunchdItemStatus()> launchdItemStatus;
    std::function<std::optional<policy::PolicySessionProjection>()> readProjection;
    std::shared_ptr<platform::clock::Clock> clock;            // none: the system clocks
    std::shared_ptr<platform::log::Sink> logSink;             // none: the system log
    uid_t uid = 0;
    PolicyToolLimits toolLimits;
};

// The application's maintenance coordinator: the gate between session starts and maintenance, the
// protection readiness, repairs through the update manager, product package checks and the removal
// flows. One lock guards every field and is never held across a wait (daemon, alert, tool, state
// file, update manager). Operations that wait block the calling thread.
class PolicyMaintenanceCoordinator final : public clients::PolicyMaintenanceCoordinatorInterface,
                                           public std::enable_shared_from_this<PolicyMaintenanceCoordinator> {
public:
    static std::shared_ptr<PolicyMaintenanceCoordinator> create(PolicyMaintenanceCoordinatorDependencies dependencies);

    // --- Gate and readiness ------------------------------------------------------------------------
    bool beginSessionStart() override;
    void endSessionStart() override;
    bool changeIdleSessionOptions(const std::function<bool()>& change) override;
    void refresh() override;
    platform::json::Value readiness() override;
    bool ensureCurrent() override;

    // --- Product packages ------------------------------------------------------------------------
    // Failures are the user text, shown as it stands.
    // Admits and prepares the installation of `package`; on success the installation stays active
    // (the installer restarts the application). On failure the error is recorded and the installer must
    // not start. `fromSetup`: the call comes from the repair `ensureCurrent()` started.
    std::expected<void, std::string> prepareProductPackage(const std::filesystem::path& package, bool fromSetup) override;
    // Ends an admitted product installation that failed, recording `message`.
    void productInstallationFailed(const std::string& message) override;
    // The package's installer signature must name the maker's team as its one Developer ID Installer
    // leaf, and the installation assessment must accept it.
    std::expected<void, std::string> verifyInstaller(const std::filesystem::path& package);

    // --- Removals --------------------------------------------------------------------------------
    using clients::PolicyMaintenanceCoordinatorInterface::remove;
    clients::QuenlithRemovalResult remove(std::optional<policy::PolicyProductScope> scope, bool removingData) override;

    // --- Removal intent in the state file ----------------------------------------------------------
    bool recordRemovalIntent(policy::PolicyProductScope scope, const std::string& transactionID);
    bool finishRemovalIntent(bool removed);
    std::optional<platform::json::Value> pendingRemoval();
    bool deliberatelyRemoved();

private:
    explicit PolicyMaintenanceCoordinator(PolicyMaintenanceCoordinatorDependencies dependencies);

    double uptime() const;
    bool footprintAbsent() const;
    bool frozen() const;
    bool backgroundDisabled() const;
    platform::json::Value statusDictionary(const clients::PolicyControllerStatus& status, bool capability,
                                           const std::optional<std::string>& rememberedTransaction);
    platform::json::Value unreachableDictionary(const clients::PolicyClientError& error);
    std::string ask(const platform::shell::ModalAlert& alert);

    bool confirmRemoval(std::optional<policy::PolicyProductScope> scope, bool removingData);
    std::expected<void, std::string> removeInstallation(policy::PolicyProductScope scope);
    std::expected<void, std::string> removeSavedDataOnly();
    std::expected<void, std::string> erasePersistentData();
    std::string dataRemovalFailure(const std::string& description);
    void removalDriverEnded(policy::PolicyProductScope scope, const std::string& transactionID, int status);

    PolicyMaintenanceCoordinatorDependencies deps_;
    platform::log::Logger diagnostics_;

    platform::locks::CheckedMutex lock_;
    std::optional<std::string> lastDiagnosticState_;
    bool refreshing_ = false;
    double refreshedAt_ = 0;
    bool inFlight_ = false;
    bool productInstallationActive_ = false;
    // `productInstallationActive_` was set by prepareProductPackage (not by a removal's installer).
    bool productPackageAdmitted_ = false;
    std::int64_t sessionStartsInFlight_ = 0;
    std::string operation_ = "idle";
    std::optional<std::string> operationMessage_;
    platform::json::Value cached_;
};

} // namespace quenlith::update
