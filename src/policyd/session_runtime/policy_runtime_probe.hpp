#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/locks/thread_safety_annotations.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policyd/session_runtime/policy_daemon_diagnostic_gate.hpp"
#include "policyd/session_runtime/policy_preparation_engine_identity.hpp"
#include "policyd/session_runtime/policy_runtime_preparation.hpp"
#include "policyd/session_runtime/policy_runtime_state.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"
#include "policyd/session_runtime/policy_storage_error.hpp"

namespace quenlith::policyd {

// What a test sees of the runtime's inside: its state, and the internal steps a test runs one at a time
// instead of through a whole operation. The daemon never uses it; the runtime keeps it a protected face,
// which only a test's own subclass of the runtime hands out.
//
// It is inside the lock check: the state and every step but `uptime`, `maintenanceLeaseExpired` and
// `stateLockHoldCount` require the runtime's state lock, which a `Section` holds: it takes the lock and,
// on leaving, runs the section's epilogue (diagnostics, the timer) as any operation of the runtime does,
// then lets go. A test of the lock contract calls a step that checks it (`clearEngineCleanup`) without
// the lock, to see the process end.
class PolicyRuntimeProbe {
public:
    virtual PolicyStateLock& stateLock() const = 0;

    // A locked section of the runtime, for a test's own reads and steps.
    class SCOPED_CAPABILITY Section {
    public:
        explicit Section(PolicyRuntimeProbe& probe) ACQUIRE(probe.stateLock()) : probe_(probe) {
            probe_.enterSection();
        }
        ~Section() RELEASE() { probe_.leaveSection(); }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

    private:
        PolicyRuntimeProbe& probe_;
    };

    virtual PolicyRuntimeState& state() REQUIRES(stateLock()) = 0;
    // Whether the calling thread holds the state lock: 1 when it does, 0 when it does not (no lock needed).
    virtual int stateLockHoldCount() const = 0;

    // Seconds of awake system uptime, as the runtime reads them (no lock needed).
    virtual double uptime() const = 0;
    virtual void tick() REQUIRES(stateLock()) = 0;
    virtual void enforceNow() REQUIRES(stateLock()) = 0;
    virtual void applyObservations(const std::vector<policy::PolicyProcessObservation>& observations)
        REQUIRES(stateLock()) = 0;

    // The record, its storage and the session deadline.
    virtual std::expected<void, PolicyStorageError> commit(const policy::PolicyReduction& reduction)
        REQUIRES(stateLock()) = 0;
    virtual std::expected<void, PolicyStorageError> withStorageOperation(
        const std::function<std::expected<void, std::string>()>& operation) REQUIRES(stateLock()) = 0;
    virtual void establishDeadline(const std::optional<policy::PolicyActiveSession>& active)
        REQUIRES(stateLock()) = 0;
    virtual std::uint64_t currentRemainingMS() REQUIRES(stateLock()) = 0;
    virtual policy::PolicyReduction checkpoint(const policy::PolicyRecord& record) REQUIRES(stateLock()) = 0;
    virtual policy::PolicyReduction reductionForUnavailable(policy::PolicyResultCode result)
        REQUIRES(stateLock()) = 0;
    virtual void recordDiagnosticFailure(PolicyDaemonDiagnosticFailure failure, std::int64_t count)
        REQUIRES(stateLock()) = 0;

    // Engine preparation and maintenance.
    virtual bool preparationIsLive(const PolicyRuntimePreparation& preparation) REQUIRES(stateLock()) = 0;
    virtual bool preparationAllowsBegin(std::uint32_t ownerUID,
                                        const std::optional<PolicyPreparationEngineIdentity>& engine)
        REQUIRES(stateLock()) = 0;
    virtual bool clearEngineCleanup() REQUIRES(stateLock()) = 0;
    virtual std::expected<void, PolicyStorageError> reconcileMaintenanceState() REQUIRES(stateLock()) = 0;
    virtual bool maintenanceLeaseExpired(const policy::PolicyMaintenanceLease& lease) = 0;

protected:
    // Take the state lock; run the section's epilogue, then let go of it.
    virtual void enterSection() ACQUIRE(stateLock()) = 0;
    virtual void leaveSection() RELEASE(stateLock()) = 0;
    ~PolicyRuntimeProbe() = default;
};

} // namespace quenlith::policyd
