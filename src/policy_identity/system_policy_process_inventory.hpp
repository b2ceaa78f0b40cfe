#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "policy_identity/policy_process_identity_resolver.hpp"
#include "policyd/session_runtime/policy_process_inventory.hpp"

namespace quenlith::policyd {

// The daemon's process scan over /proc. Lists every process, skips those of users it does not judge
// (below 500, or outside a test root's scope: PolicyJudgedUsers), pids 0 and 1 and the daemon itself,
// groups the rest by application (processes outside any application only when executable digests are
// asked for; two workers each look at half of the list), resolves the groups with at most two workers
// and returns the observations sorted by pid (several for a process judged by each of the programs it
// maps, see PolicyProcessIdentityResolver::resolveAllInContext). A process that exists but cannot be
// resolved makes the scan incomplete; one that ended meanwhile does not. Processes of another mount
// namespace and interpreters whose program cannot be told are always resolved. An allowlist session's
// scan also takes display clients outside every application as applications of their own.
class SystemPolicyProcessInventory final : public PolicyProcessInventory {
public:
    static constexpr std::int64_t maximumProcessLimit = 4'194'304;

    explicit SystemPolicyProcessInventory(std::shared_ptr<const PolicyProcessIdentityResolver> resolver =
                                              std::make_shared<PolicyProcessIdentityResolver>());

    std::expected<std::vector<policy::PolicyProcessObservation>, PolicyProcessInventoryError> snapshot(
        const std::set<std::string>& requiredDesignatedRequirements) override;
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements) override;
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes) override;
    // With `displayClientsAreApplications`, a process that the rules above leave outside every
    // application is looked at once more: when it holds a display connection and is not platform code
    // it is an application of its own. The machine's socket table is read once, and only when such a
    // process exists; a table that cannot be read then makes the scan incomplete.
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes, bool displayClientsAreApplications) override;

    // The kernel's process limit as the scan accepts it: from 1 to the largest pid Linux can give
    // (4 194 304); no value for anything else or when it cannot be read.
    static std::optional<std::size_t> plausibleProcessLimit(std::optional<std::int64_t> limit);

    const PolicyProcessIdentityResolver& resolver() const { return *resolver_; }

private:
    std::shared_ptr<const PolicyProcessIdentityResolver> resolver_;
};

} // namespace quenlith::policyd
