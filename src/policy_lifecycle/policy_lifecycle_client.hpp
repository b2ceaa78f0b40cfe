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

// How long an opening of the daemon's connection waits for the daemon, and is tried again while it
// is between instances. An idle daemon ends itself once its connections have been quiet for 2 s, and
// the service supervisor holds the next start of a daemon that crashed back until 10 s after the last
// one (its throttle interval): a connection made then is greeted only after that, and a loaded machine
// takes its time to start the daemon on top.
inline constexpr std::chrono::milliseconds openWindow{30000};
// Opens the daemon's connection (hello included). The daemon is started on demand and ends itself when
// idle, so an opening may meet it between instances; one that went unanswered then is made again
// within `window`, and one still unanswered when it ends fails with the window named. One the daemon
// refused (or a service that is not the daemon) fails at once.
PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> openDaemonClient(
    const PolicyLifecycleClientContext& context, std::chrono::milliseconds window = openWindow);
// A client on which the daemon has answered one status call (the answer is not examined); a daemon
// that ended between the hello and its answer is asked again on a new client, within openWindow.
PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> answeringDaemonClient(
    const PolicyLifecycleClientContext& context);
struct ApprovedClaim {
    std::shared_ptr<PolicyLifecycleXPCClient> client; // the one the claim was answered on
    std::string transactionID;
};
// An update's claim once the user's controller approved it: an answering client, then `approve` (the
// controller adapter, which asks the daemon for the ticket as the console user: an exit status, 0 when
// granted), then the claim of `kind` (onLiveClient: the adapter may outlast the daemon's idle hold of
// the waiting connection).
PolicyLifecycleResult<ApprovedClaim> approvedClaim(const PolicyLifecycleClientContext& context,
                                                   const PolicyLifecycleDescriptor& descriptor,
                                                   policy::PolicyMaintenanceKind kind, bool legacy,
                                                   const std::function<PolicyLifecycleResult<int>()>& approve);
// The default of PolicyLifecycleClientContext::daemonBetweenInstances for the daemon installed at
// `installedDaemon`.
bool daemonBetweenInstances(const std::filesystem::path& installedDaemon, std::int64_t began);
// Sends `step` on `client`. The daemon ends itself when idle once its connections have been quiet for
// 2 s, so a client that did other work since its last call (an adapter that took its time) may find it
// gone: when the connection failed before `step` was answered, or an instance that has begun to exit
// refused it, a new client is opened (openDaemonClient)
// and replaces `client`, and `step` is sent once more on it. For steps that change nothing, and for
// those whose effect keeps the daemon up (a claim, a ticket request): a daemon ending itself took no
// such step, so it is never done twice.
template <class T>
PolicyLifecycleResult<T> onLiveClient(const PolicyLifecycleClientContext& context,
                                      std::shared_ptr<PolicyLifecycleXPCClient>& client,
                                      const std::function<PolicyLifecycleResult<T>(PolicyLifecycleXPCClient&)>& step) {
    auto answer = step(*client);
    if (answer || !client->hasFailed()) {
        return answer;
    }
    auto reopened = openDaemonClient(context);
    if (!reopened) {
        return std::unexpected(std::move(reopened.error()));
    }
    client = std::move(*reopened);
    return step(*client);
}
int requestProductTicket(bool legacy, const PolicyLifecycleClientContext& context = {});

// Runs a signed sibling build with exactly PATH, LANG and the Layout's variables in its environment and
// waits for it on the monotonic clock; one still running after `timeout` is terminated, killed after a
// grace and reaped, and the run fails with healthFailed. A bad signature is unsafeState. `stillWaiting`
// is called once when the build has run for PolicyServiceControl::quietWait within `timeout`.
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
