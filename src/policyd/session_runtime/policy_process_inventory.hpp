#pragma once

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_process_observation.hpp"

namespace quenlith::policyd {

// One scan of the process table.
struct PolicyProcessCoverage {
    std::vector<policy::PolicyProcessObservation> observations;
    // Every process was resolved.
    bool complete = false;
    // Some process had no readable executable.
    bool missingExecutable = false;
    friend bool operator==(const PolicyProcessCoverage&, const PolicyProcessCoverage&) = default;
};

// The process list itself could not be enumerated.
struct PolicyProcessInventoryError {
    std::string message;
    friend bool operator==(const PolicyProcessInventoryError&, const PolicyProcessInventoryError&) = default;
};

// The daemon's view of running processes. Scans run on the runtime's process queue without the
// state lock and may take long.
class PolicyProcessInventory {
public:
    virtual ~PolicyProcessInventory() = default;

    // `requiredDesignatedRequirements`: requirement texts whose satisfaction is evaluated for every
    // process.
    virtual std::expected<std::vector<policy::PolicyProcessObservation>, PolicyProcessInventoryError> snapshot(
        const std::set<std::string>& requiredDesignatedRequirements) = 0;

    virtual std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements) = 0;

    // `explicitExecutableHashes`: executable SHA-256 digests to compute where an executable may
    // match them.
    virtual std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes) = 0;

    // `displayClientsAreApplications`: the scan of an allowlist session. A program outside every
    // application that shows windows (a browser unpacked into a home folder, an AppImage) is then an
    // application of its own, so the allowlist judges it. Default: the scan above, without that.
    virtual std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes, bool displayClientsAreApplications) {
        (void)displayClientsAreApplications;
        return coverageSnapshot(requiredDesignatedRequirements, explicitExecutableHashes);
    }
};

} // namespace quenlith::policyd
