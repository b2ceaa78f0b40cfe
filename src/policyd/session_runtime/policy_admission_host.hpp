#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policyd/session_runtime/policy_clock_reading.hpp"
#include "policyd/session_runtime/policy_locked_section.hpp"
#include "policyd/session_runtime/policy_preparation_engine_identity.hpp"
#include "policyd/session_runtime/policy_storage_error.hpp"

namespace quenlith::policyd {

// What the runtime gives session admission and arming: the record it arms and the health it answers
// by, the wall-clock sample a fixed-finish session rests on, the engine preparation a begin may take
// over, the last scan that vouches for what runs, and the commit that makes an arm durable. Every member
// but `keepsMaintenanceLeases` and `uptime` is called with the runtime's state lock held (REQUIRES);
// `commit` and `reconcileMaintenance` may release it for the store's work and take it again.
class PolicyAdmissionHost : public PolicySectionOwner {
public:
    virtual const std::optional<policy::PolicyRecord>& record() const REQUIRES(stateLock()) = 0;
    // The runtime is stopped for good.
    virtual bool stopped() const REQUIRES(stateLock()) = 0;
    virtual policy::PolicyServiceHealth health() const REQUIRES(stateLock()) = 0;
    virtual void setHealth(policy::PolicyServiceHealth health) REQUIRES(stateLock()) = 0;

    // The last wall-clock sample received; `keepTrustedTimeSample` replaces it (even with none).
    virtual const std::optional<PolicyTrustedTimeSample>& trustedTimeSample() const
        REQUIRES(stateLock()) = 0;
    virtual void keepTrustedTimeSample(std::optional<PolicyTrustedTimeSample> sample)
        REQUIRES(stateLock()) = 0;
    // Start-up waits for a wall-clock sample after a reboot.
    virtual bool recoveringClock() const REQUIRES(stateLock()) = 0;

    // The engine preparation granted to `ownerUID` for `engine` lets a begin take over the pending
    // engine cleanup; `preparationTakenOver` forgets it once the arm that took it over is durable.
    virtual bool preparationAllowsBegin(std::uint32_t ownerUID,
                                        const std::optional<PolicyPreparationEngineIdentity>& engine)
        REQUIRES(stateLock()) = 0;
    virtual void preparationTakenOver() REQUIRES(stateLock()) = 0;

    // A complete scan started at most the freshness bound ago vouches for what runs; what it saw.
    virtual bool freshCompleteScan() const REQUIRES(stateLock()) = 0;
    virtual const std::vector<policy::PolicyProcessObservation>& latestProcesses() const
        REQUIRES(stateLock()) = 0;
    // Starts a scan (or asks for one after the scan in flight); lands an arm the tick's retry made durable.
    virtual void enforceNow() REQUIRES(stateLock()) = 0;
    // Makes sure the periodic timer runs (a begin waits).
    virtual void needPeriodicWork() REQUIRES(stateLock()) = 0;

    // The refusal of a request with `result`, showing the record as it stands.
    virtual policy::PolicyReduction reductionForUnavailable(policy::PolicyResultCode result)
        REQUIRES(stateLock()) = 0;
    // Makes `reduction` the runtime's record, written through the store.
    virtual std::expected<void, PolicyStorageError> commit(const policy::PolicyReduction& reduction)
        REQUIRES(stateLock()) = 0;
    // The daemon keeps maintenance leases; `reconcileMaintenance` brings the health in line with the one
    // stored (false when it could not be read).
    virtual bool keepsMaintenanceLeases() const = 0;
    virtual bool reconcileMaintenance() REQUIRES(stateLock()) = 0;

    // A session starts: no application ended yet.
    virtual void resetBlockedApplicationCount() REQUIRES(stateLock()) = 0;
    // Time left in the session in force (0 without one).
    virtual std::uint64_t remainingMS() REQUIRES(stateLock()) = 0;
    // Seconds of awake system uptime.
    virtual double uptime() const = 0;

protected:
    ~PolicyAdmissionHost() = default;
};

} // namespace quenlith::policyd
