#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_codes.hpp"
#include "policy_lifecycle/policy_lifecycle_xpc_client.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"

namespace quenlith::lifecycle {

// What a lifecycle run reaches of the world; every member has the production default.
struct PolicyLifecycleClientContext {
    platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
    // The running build; none: the image /proc/self/exe names (never argv[0]).
    std::optional<std::filesystem::path> executable;
    PolicyLifecycleXPCClient::ConnectionFactory connection; // none: the daemon's verified service
    std::shared_ptr<platform::log::Sink> logSink;           // none: the system log
    // Whether the daemon was between instances when an opening begun at `began` (a boot-clock time in
    // the unit of start identities) went unanswered: no instance that already ran then runs any more.
    // None: the processes running the installed daemon (an instance ending itself is given a moment).
    std::function<bool(std::int64_t began)> daemonBetweenInstances;
};

// The lifecycle tool's two entries and the pieces they are made of. Exit statuses: 0 done (the probe:
// the daemon supports product maintenance), 10 the probe's "no", 64 not root / an action this build
// does not take / resources that do not fit the action, 70 the action failed (logged).
namespace PolicyLifecycleClient {

inline constexpr int exitOK = 0;
inline constexpr int exitLegacyDaemon = 10;
inline constexpr int exitUsage = 64;
inline constexpr int exitFailed = 70;

inline constexpr std::string_view reconcileAndPrepare = "reconcile-and-prepare";
inline constexpr std::string_view applyAndCommitCurrent = "apply-and-commit-current";
inline constexpr std::string_view cleanupUserCurrent = "cleanup-user-current";
inline constexpr std::string_view checkUserCurrent = "check-user-current";
inline constexpr std::string_view probeProductMaintenance = "probe-product-maintenance";

inline constexpr std::string_view legacyRootAdapter = "LegacyBridge/QuenlithLegacyRoot";
inline constexpr std::string_view productControllerAdapter = "QuenlithProductController";
inline constexpr std::string_view legacyControllerAdapter = "LegacyBridge/QuenlithLegacyController";
inline constexpr std::string_view productLifecycleTool = "QuenlithProductLifecycle";
inline constexpr std::string_view applicationIdentifier = "com.quenlith.app";

// Whether a build with this `legacy` flag takes `action`.
bool acceptsAction(std::string_view action, bool legacy);
// The folder of the package's resources for the build at `executable`: its own folder, or two above
// it for a legacy build (the folder holding "LegacyBridge").
std::filesystem::path resourcesDirectory(const std::filesystem::path& executable, bool legacy);

int run(std::string_view action, bool legacy, const PolicyLifecycleClientContext& context = {});

// How long an opening of the daemon's connection is tried again while the daemon is between
// instances: the reply deadline of one call.
inline constexpr std::chrono::milliseconds openWindow{10000};
// Opens the daemon's connection (hello included). The daemon is started on demand and ends itself when
// idle, so an opening may meet it between instances; one that went unanswered then is made again
// within `window`. One the daemon refused (or a service that is not the daemon) fails at once.
PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> openDaemonClient(
    const PolicyLifecycleClientContext& context, std::chrono::milliseconds window = openWindow);
// The default of PolicyLifecycleClientContext::daemonBetweenInstances for the daemon installed at
// `installedDaemon`.
bool daemonBetweenInstances(const std::filesystem::path& installedDaemon, std::int64_t began);
int requestProductTicket(bool legacy, const PolicyLifecycleClientContext& context = {});

// Runs a signed sibling build with exactly PATH, LANG and the Layout's variables in its environment,
// polling on the monotonic clock; one still running after `timeout` is terminated, killed after a
// grace and reaped, and the run fails with healthFailed. A bad signature is unsafeState. `stillWaiting`
// is called once when the build has run for PolicyServiceTransaction::quietWait.
PolicyLifecycleResult<int> runAdapter(const platform::layout::Layout& layout, const std::filesystem::path& file,
                                      const std::vector<std::string>& arguments, std::string_view identifier,
                                      std::chrono::milliseconds timeout,
                                      const std::function<void()>& stillWaiting = {});
// The answer of a known `pending`; false with nothing pending and no daemon installed; otherwise the
// probe decides (0 false, 10 true, anything else healthFailed).
PolicyLifecycleResult<bool> requiresLegacyProductAdapter(std::optional<bool> pending, bool installedService,
                                                         const std::function<PolicyLifecycleResult<int>()>& probe);
// The approved scope for a remove operation, none for every other.
std::optional<policy::PolicyProductScope> preparationRemovalScope(PolicyLifecycleOperation operation,
                                                                  std::optional<policy::PolicyProductScope> approvedScope);

} // namespace PolicyLifecycleClient
} // namespace quenlith::lifecycle
