#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "policy_identity/policy_display_clients.hpp"
#include "policy_identity/policy_process_identity_resolver.hpp"
#include "policyd/enforcement/policy_live_processes.hpp"
#include "policyd/enforcement/policy_seen_processes.hpp"
#include "policyd/session_runtime/policy_process_inventory_interface.hpp"

namespace quenlith::policyd {

// The daemon's process scan over /proc. Lists every process, skips those of users it does not judge
// (below 500, or outside a test root's scope: PolicyJudgedUsers), pids 0 and 1 and the daemon itself,
// groups the rest by application (processes outside any application only when executable digests are
// asked for, or when their path says too little of what they run: see
// PolicyProgramFiles::hidesWhatItRuns; two workers each look at half of the list), resolves the groups
// with at most two workers and returns the observations sorted by pid (several for a process judged by
// each of the programs it maps, see PolicyProcessIdentityResolver::resolveAllInContext). A process that
// exists but cannot be resolved makes the scan incomplete; one that ended meanwhile does not. Processes
// of another mount namespace and interpreters whose program cannot be told are always resolved. An
// allowlist session's scan also asks the display servers for their clients, and takes display clients
// outside every application as applications of their own. A process seen by an earlier scan and
// unchanged is grouped and judged as it was then (PolicySeenProcesses), so a scan's work grows with the
// processes it has not seen. Given the table the kernel's process reports keep (PolicyLiveProcesses),
// a scan takes its processes from it instead of walking /proc, and reads nothing of a process the
// kernel reported nothing of since the last scan (its user, key, grouping and observations are those
// kept), but for the full looks of PolicySeenProcesses's rotation; it walks when the table says so.
class SystemPolicyProcessInventory final : public PolicyProcessInventory {
public:
    static constexpr std::int64_t maximumProcessLimit = 4'194'304;

    // `displays`: the display servers asked (none: the machine's X displays under the resolver's Layout).
    // `live`: the table of processes the kernel's reports keep (none: every scan walks /proc).
    explicit SystemPolicyProcessInventory(std::shared_ptr<const PolicyProcessIdentityResolver> resolver =
                                              std::make_shared<PolicyProcessIdentityResolver>(),
                                          std::shared_ptr<PolicyDisplayClients> displays = nullptr,
                                          std::shared_ptr<PolicyLiveProcesses> live = nullptr);

    std::expected<std::vector<policy::PolicyProcessObservation>, PolicyProcessInventoryError> snapshot(
        const std::set<std::string>& requiredDesignatedRequirements) override;
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements) override;
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes) override;
    // With `displayClientsAreApplications` (an allowlist session's scan), the display servers' client
    // lists and the machine's socket tables are read first, and a process that the rules above leave
    // outside every application is looked at once more: when a display server names it as a client's,
    // or it holds a display connection (or reaches one through a relay), it is an application of its
    // own, whenever it started (the desktop catalogue's members stay exempt). The coverage carries the
    // servers' clients of the users judged, for the pass to close those it does not allow. Tables that
    // cannot be read, and a display connection of a user judged to a display no server was asked about
    // (a Wayland compositor, an X server without client ids or not root's), make the scan incomplete;
    // so does such a connection that no process holds.
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes, bool displayClientsAreApplications) override;
    void closeDisplayClients(const std::vector<PolicyDisplayClient>& clients) override;
    // The processes `pids` alone, judged as the scan above judges them (no successor is looked for)
    // without reading the socket tables.
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageOf(
        std::span<const std::int32_t> pids, const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes) override;
    // Each of `pids` of a judged user, by the image it was started from alone (the resolver's
    // resolveStartedImageInContext).
    std::vector<policy::PolicyProcessObservation> startedImagesOf(
        std::span<const std::int32_t> pids, const std::set<std::string>& requiredDesignatedRequirements) override;
    // The kernel's process limit as the scan accepts it: from 1 to the largest pid Linux can give
    // (4 194 304); no value for anything else or when it cannot be read.
    static std::optional<std::size_t> plausibleProcessLimit(std::optional<std::int64_t> limit);

    const PolicyProcessIdentityResolver& resolver() const { return *resolver_; }

private:
    // Steps 3 to 6 over `pids`: the whole process table (`wholeTable`) or a few of its processes;
    // `pass`, the table's pass without a walk, says which the table vouches for.
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> judge(
        const std::vector<pid_t>& pids, bool wholeTable, const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes, bool displayClientsAreApplications,
        const PolicyLiveProcesses::Pass* pass);

    std::shared_ptr<const PolicyProcessIdentityResolver> resolver_;
    std::shared_ptr<PolicyDisplayClients> displays_;
    // What the scans of the whole table saw, for the next one (see PolicySeenProcesses), and each
    // user's applications as the last of them saw them.
    std::shared_ptr<PolicySeenProcesses> seen_;
    platform::locks::CheckedMutex viewsMutex_;
    std::map<uid_t, PolicyApplicationCatalog::View> previousViews_ GUARDED_BY(viewsMutex_);
    // A scan of the whole table's list of observations: the last one's when every observation in it is
    // as it was (those of the processes `settled` are by construction; `looked`, by pid, are the
    // others'), else a new one made of `looked` and what the settled processes give.
    PolicyObservationList wholeList(std::vector<policy::PolicyProcessObservation> looked,
                                    const std::vector<pid_t>& settled);
    platform::locks::CheckedMutex listMutex_;
    std::shared_ptr<const std::vector<policy::PolicyProcessObservation>> lastList_ GUARDED_BY(listMutex_);
    const std::shared_ptr<PolicyLiveProcesses> live_;
};

} // namespace quenlith::policyd
