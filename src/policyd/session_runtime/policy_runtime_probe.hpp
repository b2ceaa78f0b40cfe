#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policyd/session_runtime/policy_daemon_diagnostic_gate.hpp"
#include "policyd/session_runtime/policy_preparation_engine_identity.hpp"
#include "policyd/session_runtime/policy_runtime_preparation.hpp"
#include "policyd/session_runtime/policy_runtime_state.hpp"
#include "policyd/session_runtime/policy_storage_error.hpp"

namespace quenlith::policyd {

// What a test sees of the runtime's inside (`PolicyRuntime::probe`): its state, and the internal
// steps a test runs one at a time instead of through a whole operation. The daemon never uses it.
//
// `inLockedSection` takes the state lock, runs `body`, then the section's epilogue (diagnostics, the
// timer) as any operation of the runtime does. The state and every step but `uptime` are used inside it
// only, with one exception: a test of the lock contract calls a step that checks it (`clearEngineCleanup`)
// without the lock, to see the process end.
class PolicyRuntimeProbe {
public:
    virtual void inLockedSection(const std::function<void()>& body) = 0;
    virtual PolicyRuntimeState& state() = 0;

    // Seconds of awake system uptime, as the runtime reads them (no lock needed).
    virtual double uptime() const = 0;
    virtual void tick() = 0;
    virtual void enforceNow() = 0;
    virtual void applyObservations(const std::vector<policy::PolicyProcessObservation>& observations) = 0;

    // The record, its storage and the session deadline.
    virtual std::expected<void, PolicyStorageError> commit(const policy::PolicyReduction& reduction) = 0;
    virtual std::expected<void, PolicyStorageError> withStorageOperation(
        const std::function<std::expected<void, std::string>()>& operation) = 0;
    virtual void establishDeadline(const std::optional<policy::PolicyActiveSession>& active) = 0;
    virtual std::uint64_t currentRemainingMS() = 0;
    virtual policy::PolicyReduction checkpoint(const policy::PolicyRecord& record) = 0;
    virtual policy::PolicyReduction reductionForUnavailable(policy::PolicyResultCode result) = 0;
    virtual void recordDiagnosticFailure(PolicyDaemonDiagnosticFailure failure, std::int64_t count) = 0;

    // Engine preparation and maintenance.
    virtual bool preparationIsLive(const PolicyRuntimePreparation& preparation) = 0;
    virtual bool preparationAllowsBegin(std::uint32_t ownerUID,
                                        const std::optional<PolicyPreparationEngineIdentity>& engine) = 0;
    virtual bool clearEngineCleanup() = 0;
    virtual std::expected<void, PolicyStorageError> reconcileMaintenanceState() = 0;
    virtual bool maintenanceLeaseExpired(const policy::PolicyMaintenanceLease& lease) = 0;

protected:
    ~PolicyRuntimeProbe() = default;
};

} // namespace quenlith::policyd
