/*
 * Fences the runtime for a controller process that removes application data, and lifts the fence
 * when it is done. Beginning checks the caller, the session and existing maintenance state, then
 * writes a dataRemove lease that names one process run in one boot. Finishing accepts only a
 * caller that matches this lease, settles an unfetched receipt, runs the caller's removal
 * callback, and either drops the lease or keeps it for a further call. In both directions the
 * stored lease changes before leases_ and the health in session_, so memory does not claim a
 * change that storage refused.
 */
#include <limits>

#include "platform/crypto/sha256.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/session_runtime/policy_runtime_maintenance_steps.hpp"

namespace quenlith::policyd {

using policy::PolicyMaintenanceKind;
using policy::PolicyMaintenanceLease;
using policy::PolicyMaintenancePhase;
using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;
using policy::PolicyValidation::isCanonicalUUID;
using policy::PolicyValidation::isSHA256;

// The locked half does not take the state lock itself but expects it to be held, so
// onceStoreIsFree must call back with the lock taken.
PolicyMaintenanceDecision PolicyRuntime::beginDataRemoval(const policy::PolicyStatusRequestV1& request,
                                                          std::uint32_t controllerUID, std::int64_t controllerBuild,
                                                          const std::string& controllerCDHash,
                                                          const std::string& connectionID, std::int32_t ownerPID,
                                                          std::uint64_t ownerStartIdentity,
                                                          std::chrono::milliseconds storeWait) {
    return onceStoreIsFree(storeWait, [&] {
        return beginDataRemovalLocked(request, controllerUID, controllerBuild, controllerCDHash, connectionID,
                                      ownerPID, ownerStartIdentity);
    });
}

PolicyMaintenanceDecision PolicyRuntime::beginDataRemovalLocked(const policy::PolicyStatusRequestV1& request,
                                                                std::uint32_t controllerUID,
                                                                std::int64_t controllerBuild,
                                                                const std::string& controllerCDHash,
                                                                const std::string& connectionID,
                                                                std::int32_t ownerPID,
                                                                std::uint64_t ownerStartIdentity) {
    stateLock_.expectHeld();
    using Steps = MaintenanceSteps;
    const auto& record = session_.record;
    // A session start and a data removal never overlap.
    if (Steps::busyForNewLease(*this) || session_.stopped || admission_.beginWaits() ||
        admission_.fetchingSample()) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::busy);
    }
    // The PID must be above 1 and come with a start identity, because a PID alone can be reused;
    // the pair names one run of one process.
    if (!isCanonicalUUID(request.requestID()) || !isCanonicalUUID(connectionID) || !isSHA256(controllerCDHash) ||
        controllerBuild <= 0 || ownerPID <= 1 || ownerStartIdentity == 0) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
    }
    // notIdle also answers a runtime that has no lease store or no record, where no fence could be
    // kept.
    if (!maintenancePersistence_ || !record || record->phase != PolicyPhase::idle || record->active) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::notIdle);
    }
    if (record->controllerUID != controllerUID) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::wrongControllerUID);
    }
    // The fence is bound to the current boot, so without a valid boot ID it could not be matched
    // when the removal finishes.
    const PolicyClockReading reading = clock_->reading();
    if (!reading.bootSessionID || !isCanonicalUUID(*reading.bootSessionID)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::enforcementUnhealthy);
    }
    // A fence of a dead owner or of an earlier boot goes first.
    if (!reconcileMaintenanceState()) {
        return Steps::storageFailure(*this);
    }
    auto directory = Steps::transactionDirectory(*this);
    if (!directory) {
        return Steps::storageFailure(*this);
    }
    // The outer value tells whether the lookup worked, the inner one whether another maintenance
    // transaction is present.
    if (*directory) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::maintenanceActive);
    }
    auto held = Steps::loadLease(*this);
    if (!held) {
        return Steps::storageFailure(*this);
    }
    if (const auto& lease = *held) {
        // The same process asking again gets the fence it already holds.
        const bool sameFence =
            lease->kind == PolicyMaintenanceKind::dataRemove && lease->controllerUID == controllerUID &&
            lease->controllerCDHash == controllerCDHash && lease->bootSessionID == *reading.bootSessionID &&
            lease->dataRemovalOwnerPID == ownerPID && lease->dataRemovalOwnerStartIdentity == ownerStartIdentity;
        // Request and connection IDs are not compared, so a retry over a new connection gets the
        // same transaction ID. If PID 812 took the fence with start identity 5001, a later process
        // 812 with start identity 7300 is another owner and gets maintenanceActive.
        if (sameFence) {
            return PolicyMaintenanceDecision{PolicyResultCode::ok, lease->transactionID, 0, std::nullopt};
        }
        return PolicyMaintenanceDecision::code(PolicyResultCode::maintenanceActive);
    }
    // Health is checked only after the lease because taking a fence sets it to maintenance.
    // Checked earlier, a repeated begin would be refused with storageDegraded instead of getting
    // its own fence back. Coming after the reconciling step, it also sees what that step left
    // behind.
    if (session_.health != PolicyServiceHealth::ready || !session_.record) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::storageDegraded);
    }

    PolicyMaintenanceLease lease;
    lease.schema = 1;
    lease.transactionID = Steps::newTransactionID();
    lease.creatorConnectionID = connectionID;
    lease.kind = PolicyMaintenanceKind::dataRemove;
    lease.phase = PolicyMaintenancePhase::pending;
    lease.controllerUID = controllerUID;
    lease.controllerBuild = controllerBuild;
    lease.controllerCDHash = controllerCDHash;
    lease.packageIdentifier = policy::PolicyMaintenancePackage::applicationData;
    lease.lifecycleSchema = 1;
    // The controller's code hash has passed the SHA-256 check above, and it also fills the lease's
    // three other digest fields.
    lease.lifecycleDeclarationSHA256 = controllerCDHash;
    lease.lifecycleClientCDHash = controllerCDHash;
    lease.artifactProvenance = "settings_data_removal_v1";
    lease.flatPackageSHA256 = controllerCDHash;
    lease.candidateServiceBuild = 0;
    lease.idleStoreGeneration = session_.record->storeGeneration;
    lease.bootSessionID = *reading.bootSessionID;
    lease.deadlineContinuousNS = std::numeric_limits<std::uint64_t>::max(); // the owner's life is the limit
    lease.dataRemovalOwnerPID = ownerPID;
    lease.dataRemovalOwnerStartIdentity = ownerStartIdentity;
    // The lease must be stored before memory changes: a failed write returns here and never
    // reaches the fencing below.
    if (!Steps::writePhase(*this, lease)) {
        return Steps::storageFailure(*this);
    }
    leases_.fenceDataRemoval();
    session_.health = PolicyServiceHealth::maintenance;
    beginTimer(); // the tick watches the owner from now on
    return PolicyMaintenanceDecision{PolicyResultCode::ok, lease.transactionID, 0, std::nullopt};
}

// Each call that passes the checks and settles the receipt runs removeProjection, even a retry or
// a second call made just to release the fence, so the callback must bear running again. With
// releaseFence false the lease stays, and the same owner can call once more with the same
// transaction ID.
PolicyMaintenanceDecision PolicyRuntime::finishDataRemoval(const policy::PolicyLeaseActionRequestV1& request,
                                                           std::uint32_t controllerUID,
                                                           const std::string& controllerCDHash, std::int32_t ownerPID,
                                                           std::uint64_t ownerStartIdentity, bool releaseFence,
                                                           const ProjectionRemoval& removeProjection,
                                                           std::chrono::milliseconds storeWait) {
    return onceStoreIsFree(storeWait, [&] {
        return finishDataRemovalLocked(request, controllerUID, controllerCDHash, ownerPID, ownerStartIdentity,
                                       releaseFence, removeProjection);
    });
}

PolicyMaintenanceDecision PolicyRuntime::finishDataRemovalLocked(const policy::PolicyLeaseActionRequestV1& request,
                                                                 std::uint32_t controllerUID,
                                                                 const std::string& controllerCDHash,
                                                                 std::int32_t ownerPID,
                                                                 std::uint64_t ownerStartIdentity, bool releaseFence,
                                                                 const ProjectionRemoval& removeProjection) {
    stateLock_.expectHeld();
    using Steps = MaintenanceSteps;
    if (Steps::storageBusy(*this)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::busy);
    }
    if (!maintenancePersistence_ || !isCanonicalUUID(request.requestID()) ||
        !isCanonicalUUID(request.transactionID())) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
    }
    auto held = Steps::loadLease(*this);
    if (!held) {
        return Steps::storageFailure(*this);
    }
    const PolicyClockReading reading = clock_->reading();
    const auto& lease = *held;
    // The lease must match in kind, transaction, controller, process run and boot, and any
    // difference gets the same code. Each test for an absent value comes before the comparison
    // that dereferences it, so their order matters.
    if (!lease || lease->kind != PolicyMaintenanceKind::dataRemove || lease->transactionID != request.transactionID() ||
        lease->controllerUID != controllerUID || lease->controllerCDHash != controllerCDHash ||
        !lease->dataRemovalOwnerPID || !lease->dataRemovalOwnerStartIdentity ||
        *lease->dataRemovalOwnerPID != ownerPID || *lease->dataRemovalOwnerStartIdentity != ownerStartIdentity ||
        !reading.bootSessionID || *reading.bootSessionID != lease->bootSessionID || !session_.record ||
        session_.record->phase != PolicyPhase::idle) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }

    // A receipt the controller never fetched is dropped with the data it would have gone to.
    if (const auto& receipt = session_.record->completionReceipt) {
        // The digest depends on the transaction ID alone, so a repeat within the same removal
        // presents the same one, even under a new request ID.
        const std::string requestSHA256 = platform::crypto::sha256Hex("data_remove:" + lease->transactionID);
        const policy::PolicyReduction reduction = PolicyReducer::acknowledgeCompletionReceipt(
            *session_.record, request.requestID(), requestSHA256, receipt->sessionID, receipt->completionSequence);
        if (reduction.result != PolicyResultCode::ok) {
            return PolicyMaintenanceDecision::code(reduction.result);
        }
        // receipt refers into the session record, so it must not be used after this call, which
        // may replace that record.
        if (!commit(reduction)) {
            return Steps::storageFailure(*this);
        }
    }

    // The receipt is settled before this step. If the removal then fails, the lease has not been
    // removed here, and its owner can call again.
    if (!withStorageOperation(removeProjection)) {
        return Steps::storageFailure(*this);
    }

    if (releaseFence) {
        // The stored lease goes before the fence in memory: if its removal fails, the runtime
        // neither forgets the fence nor turns ready.
        if (!Steps::removeLease(*this)) {
            return Steps::storageFailure(*this);
        }
        leases_.forget();
        session_.health = PolicyServiceHealth::ready;
    } else {
        // The lease is still stored, so health must not return to ready yet.
        session_.health = PolicyServiceHealth::maintenance;
    }
    return PolicyMaintenanceDecision::code(PolicyResultCode::ok);
}

} // namespace quenlith::policyd
