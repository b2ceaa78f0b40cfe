#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_maintenance_authority_interface.hpp"
#include "policy_lifecycle/policy_lifecycle_processes.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"
#include "policy_lifecycle/policy_user_storage_cleanup_interface.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"

namespace quenlith::lifecycle {

// A code-signature check of a bundle.
using PolicyBundleVerifier = std::function<PolicyLifecycleResult<void>(const std::filesystem::path&)>;

// Whether a running process is the validly signed program of its kind.
using PolicyProcessVerifier = std::function<bool(pid_t)>;
// Runs a tool named by its canonical path ("/bin/launchctl") with these arguments; its status as
// PolicyLifecycleProcesses::runCommand answers it (-1 not started, -2 killed after its time limit).
using PolicyCommandRunner = std::function<int(const std::filesystem::path&, const std::vector<std::string>&)>;
// Runs the per-user storage cleanup of a product removal for one user.
using PolicyUserCleanupRunner = std::function<PolicyLifecycleResult<void>(policy::PolicyProductScope, std::uint32_t)>;
// Checks, changing nothing, that the per-user storage cleanup of a product removal would get through
// one user's home.
using PolicyUserCleanupCheck = std::function<PolicyLifecycleResult<void>(std::uint32_t)>;
// The running daemon's process, or none.
using PolicyServiceProcessProbe = std::function<PolicyLifecycleResult<std::optional<PolicyServiceProcessIdentity>>()>;
// Whether that process has ended.
using PolicyServiceProcessGoneProbe = std::function<bool(const PolicyServiceProcessIdentity&)>;
using PolicyHealthProbe = std::function<bool()>;
// Checks an active repair against the daemon; the flag demands health "ready".
using PolicyActiveRepairProbe = std::function<bool(const PolicyActiveRepairProof&, bool)>;
// The daemon's status over a fresh lifecycle connection (the built-in health probes ask it).
using PolicyStatusQuery = std::function<PolicyLifecycleResult<policy::PolicyStatusResponseV1>()>;
// Stops the per-user runtime agents before the daemon is touched (the uid: the controller to include).
using PolicyRuntimeStopper = std::function<PolicyLifecycleResult<void>(std::optional<std::uint32_t>)>;

// The bounded waits of a transaction besides the health wait; every wait runs on the monotonic clock.
struct PolicyLifecycleWaits {
    std::chrono::milliseconds bootoutLimit{5000};     // until the unloaded daemon is gone
    std::chrono::milliseconds bootoutPoll{50};
    std::chrono::milliseconds applicationExitLimit{15000}; // waitForInstalledApplicationExit()
    std::chrono::milliseconds applicationExitPoll{100};
    std::chrono::milliseconds terminatedExitLimit{5000};   // the longest wait after SIGTERM
    std::chrono::milliseconds printLimit{5000};            // the captured launchctl print
};

// What a transaction is made of; every member has the production default.
struct PolicyServiceTransactionConfiguration {
    std::filesystem::path resources; // the package's lifecycle resources
    platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
    std::optional<PolicyServicePaths> paths; // PolicyServicePaths::production(layout) when absent
    uid_t expectedOwner = 0;
    gid_t expectedGroup = 0;
    std::optional<PolicyProductManifest> productManifest;
    bool legacyBridge = false;
    std::optional<std::string> removalDeclarationSHA256;
    std::optional<std::string> lifecycleClientCDHash;
    PolicyLifecyclePhaseObserver phaseObserver;   // none: nothing to do
    PolicyBundleVerifier applicationVerifier;     // none: the signature check with "com.quenlith.app"
    PolicyBundleVerifier runtimeVerifier;         // none: the signature check with "com.quenlith.runtime"
    std::shared_ptr<platform::log::Sink> logSink; // none: the system log
    PolicyJournalFailureInjector journalFailureInjector;

    PolicyProcessVerifier applicationProcessVerifier; // none: validApplicationSignature
    PolicyProcessVerifier nativeHostProcessVerifier;  // none: validNativeHostSignature
    // None: every daemon call fails with healthFailed (the lifecycle tool passes its daemon connection).
    PolicyLifecycleAuthorityFactory authorityFactory;
    PolicyCommandRunner commandRunner;                // none: runCommand on the Layout's tools
    PolicyUserCleanupRunner userCleanupRunner;        // none: "launchctl asuser" of the lifecycle tool
    // None: "launchctl asuser" of the lifecycle tool's check on the production paths, no check elsewhere.
    PolicyUserCleanupCheck userCleanupCheck;
    // None: launchd's view of the daemon (currentServiceProcessIdentity) on the production paths,
    // no process otherwise.
    PolicyServiceProcessProbe serviceProcessProbe;
    PolicyServiceProcessGoneProbe serviceProcessGoneProbe; // none: serviceProcessGone
    // The three daemon health probes; none: the built-in ones over `statusQuery` (candidate: health
    // "maintenance", or "ready" too without a manifest, and the manifest's service build; prior: the
    // given health probe, else "maintenance" or "ready"; recovery: "recovery_required").
    PolicyHealthProbe healthProbe;
    PolicyHealthProbe recoveryHealthProbe;
    PolicyHealthProbe priorHealthProbe;
    PolicyActiveRepairProbe activeRepairProbe; // none: defaultActiveRepairProbe
    PolicyStatusQuery statusQuery;             // none: no status (the built-in probes answer false)
    PolicyRuntimeStopper runtimeStopper;       // none: the daemon's engine service stopForMaintenance
    // The per-user storage cleanup of cleanupSelectedUserCurrent; none: that cleanup fails.
    std::shared_ptr<const PolicyUserStorageCleanup> userStorageCleanup;
    double healthTimeoutSeconds = 15.0;
    std::uint32_t healthPollMicroseconds = 200000;
    PolicyLifecycleWaits waits;
    PolicyCommandLimits commandLimits;
    PolicyCaptureLimits captureLimits;
};

} // namespace quenlith::lifecycle
