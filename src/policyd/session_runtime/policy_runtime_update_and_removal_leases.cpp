/*
 * Grants, advances and ends two sorts of maintenance lease: the update lease a helper asks for,
 * and the fence a controller process holds while it removes data. An update request is checked
 * against the idle session and stored as a lease, later moved to its exchange phase, and ended by
 * completion or cancellation; these later calls first match the caller to the stored lease in
 * helperLease. Data removal is a grant followed by a settlement, tied to one owner process instead
 * of a deadline. Both share the session state, leases_ and the stored lease, under the state lock.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

#include <algorithm>
#include <limits>

#include "platform/crypto/sha256.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_app_update_lease_request.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_maintenance_owner.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"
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

// ---- App-update leases ------------------------------------------------------------------------------

namespace {

constexpr std::size_t maximumVersionBytes = 128;
// 256 MiB, that is 256 x 1,048,576 bytes. The limit is inclusive: a package of exactly 268,435,456
// bytes passes packageSize, one byte more fails, and so does an empty one.
constexpr std::int64_t maximumPackageBytes = 268'435'456;
constexpr std::size_t maximumAcceptedSchemas = 32;

bool packageSize(std::int64_t bytes) {
    return bytes >= 1 && bytes <= maximumPackageBytes;
}

// The request describes a candidate this daemon can let in.
bool candidateAcceptable(const policy::PolicyAppUpdateLeaseRequestV1& request, std::int64_t helperBuild,
                         const std::string& helperCDHash, const std::string& connectionID,
                         const policy::PolicyRecord& record) {
    const auto& version = request.candidateVersion();
    // These checks hold for both kinds of update. The running protocol minor must lie inside the
    // range the candidate names: with a running minor of 3, a range of 2 to 4 passes and 4 to 5
    // fails. Candidate and manifest build must be equal, which later lets the lease take both from
    // one field.
    if (!isCanonicalUUID(request.requestID()) || !isCanonicalUUID(connectionID) || request.manifestBuild() < 1 ||
        request.candidateBuild() != request.manifestBuild() || version.empty() ||
        version.size() > maximumVersionBytes || !isSHA256(request.zipSHA256()) ||
        !isSHA256(request.candidateCDHash()) || !isSHA256(helperCDHash) ||
        request.protocolMajor() != policy::PolicyContract::protocolMajor ||
        request.minimumMinor() > policy::PolicyContract::protocolMinor ||
        policy::PolicyContract::protocolMinor > request.maximumMinor() || helperBuild < 1) {
        return false;
    }
    const auto& schemas = request.acceptedPolicySchemas();
    // Without a component set, every component field must be zero or empty. A request that
    // describes components but names no set is therefore refused, not granted as a plain
    // application update with the extra fields dropped.
    if (request.componentSet() <= 0) {
        return request.candidateServiceBuild() == 0 && request.candidateDaemonSHA256().empty() &&
               request.candidatePlistSHA256().empty() && request.installPackageSHA256().empty() &&
               request.removalPackageSHA256().empty() && request.lifecycleDeclarationSHA256().empty() &&
               request.lifecycleClientCDHash().empty() && request.installPackageBytes() == 0 &&
               request.removalPackageBytes() == 0 && schemas.empty();
    }
    // The list must already be strictly ascending, which is tested by comparing it with a sorted
    // copy freed of duplicates: {1, 2, 4} equals its copy, while {2, 1} and {1, 1} do not. In an
    // ascending list the first entry is the smallest, so testing front() bounds them all, and the
    // emptiness test stands before it because front() needs an element.
    std::vector<std::int64_t> ascending = schemas;
    std::sort(ascending.begin(), ascending.end());
    ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
    // Schema numbers start at 1; a list that names 0 or less describes no reader at all.
    return request.candidateServiceBuild() >= policy::PolicyContract::minimumReaderServiceBuild(record) &&
           request.candidateServiceBuild() > policy::PolicyXPCService::serviceBuild &&
           request.candidateServiceBuild() == request.componentSet() && isSHA256(request.candidateDaemonSHA256()) &&
           isSHA256(request.candidatePlistSHA256()) && packageSize(request.installPackageBytes()) &&
           isSHA256(request.installPackageSHA256()) && packageSize(request.removalPackageBytes()) &&
           isSHA256(request.removalPackageSHA256()) && isSHA256(request.lifecycleDeclarationSHA256()) &&
           isSHA256(request.lifecycleClientCDHash()) && !schemas.empty() && schemas.size() <= maximumAcceptedSchemas &&
           schemas == ascending && schemas.front() >= 1 &&
           std::find(schemas.begin(), schemas.end(), policy::PolicyContract::stateSchema) != schemas.end();
}

// The caller is the one the lease was granted to: the very connection for an application update, the
// same helper (user, build and code) for one that brings protection components.
bool sameCaller(const PolicyMaintenanceLease& lease, std::uint32_t requesterUID, std::int64_t helperBuild,
                const std::string& helperCDHash, const std::string& connectionID) {
    // Any other kind, such as a data removal, matches no caller here, so the update calls cannot
    // advance or end its lease.
    switch (lease.kind) {
    case PolicyMaintenanceKind::appUpdate:
        return lease.creatorConnectionID == connectionID;
    case PolicyMaintenanceKind::productUpdate:
        // The connection ID is not compared for this kind, so the helper may return on a new
        // connection. It has to be able to: the exchange begins only when a daemon of the
        // candidate build is answering. A lease with productScope set is not the helper's at all.
        return !lease.productScope && lease.controllerUID == requesterUID && lease.controllerBuild == helperBuild &&
               lease.controllerCDHash == helperCDHash;
    default:
        return false;
    }
}

// The request acts on this lease: it names its transaction, and comes from the caller it was granted to.
bool actsOn(const PolicyMaintenanceLease& lease, const policy::PolicyLeaseActionRequestV1& request,
            std::uint32_t requesterUID, std::int64_t helperBuild, const std::string& helperCDHash,
            const std::string& connectionID) {
    // The transaction ID must equal the lease's, while the request ID is checked for its form
    // alone.
    return sameCaller(lease, requesterUID, helperBuild, helperCDHash, connectionID) &&
           request.transactionID() == lease.transactionID && isCanonicalUUID(request.requestID());
}

// An application-update lease whose connection is gone: the same helper (user, build and code) on a
// new connection names its transaction, which only the connection that got the lease was told (a
// later run reads it from what the killed run wrote down). Such a caller may end the lease, never
// take it on, so a helper killed midway does not keep sessions waiting for the lease's deadline.
bool ownerOfOrphanedAppLease(const PolicyMaintenanceLease& lease, const policy::PolicyLeaseActionRequestV1& request,
                             std::uint32_t requesterUID, std::int64_t helperBuild, const std::string& helperCDHash) {
    // Only application updates need this second way in, since sameCaller already ignores the
    // connection for component updates. Apart from the connection, it asks for the same proof:
    // user, build, code hash and transaction.
    return lease.kind == PolicyMaintenanceKind::appUpdate && lease.controllerUID == requesterUID &&
           lease.controllerBuild == helperBuild && lease.controllerCDHash == helperCDHash &&
           request.transactionID() == lease.transactionID && isCanonicalUUID(request.requestID());
}

} // namespace

// The lease is put together as a local value, and each refusal up to grantRequested returns before
// it is handed on. A new field should be filled in before that last call.
PolicyMaintenanceDecision PolicyRuntime::requestAppUpdateLease(const policy::PolicyAppUpdateLeaseRequestV1& request,
                                                               std::uint32_t requesterUID, std::int64_t helperBuild,
                                                               const std::string& helperCDHash,
                                                               const std::string& connectionID) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    if (auto refusal = Steps::refuseNewLease(*this)) {
        return *refusal;
    }
    // This has to pass before the session record is dereferenced for the candidate check below.
    // The store generation it yields goes into the lease, tying the lease to the store as it was
    // found idle.
    const auto idleStoreGeneration = Steps::idleSessionOf(*this, requesterUID);
    if (!idleStoreGeneration) {
        return PolicyMaintenanceDecision::code(idleStoreGeneration.error());
    }
    if (!candidateAcceptable(request, helperBuild, helperCDHash, connectionID, *state_.session.record)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::candidateIncompatible);
    }

    // Splits at the same point as candidateAcceptable: a set of 0 or less is an application update
    // with the ticket lifetime, 1 or more a component update with the component lifetime. The two
    // tests must move together, or a request could be checked as one kind and granted as the
    // other.
    const bool components = request.componentSet() >= 1;
    const auto time =
        Steps::freeLeaseTime(*this, components ? Steps::componentLeaseLifetimeNS : Steps::ticketLifetimeNS);
    if (!time) {
        return time.error();
    }

    PolicyMaintenanceLease lease =
        Steps::requestedLease(components ? PolicyMaintenanceKind::productUpdate : PolicyMaintenanceKind::appUpdate,
                              connectionID, requesterUID, helperBuild, helperCDHash, *idleStoreGeneration, *time);
    // From here on several fields change meaning with the kind. For an application update the
    // declaration hash holds the candidate's code hash, the client hash is the calling helper's
    // own, and the flat package hash is that of the zip, so a reader must look at the kind before
    // using them.
    lease.packageIdentifier = components ? policy::PolicyMaintenancePackage::service
                                         : policy::PolicyMaintenancePackage::application;
    lease.lifecycleDeclarationSHA256 = components ? request.lifecycleDeclarationSHA256() : request.candidateCDHash();
    lease.lifecycleClientCDHash = components ? request.lifecycleClientCDHash() : helperCDHash;
    lease.artifactProvenance = request.candidateVersion();
    lease.flatPackageSHA256 = components ? request.installPackageSHA256() : request.zipSHA256();
    lease.candidateServiceBuild = components ? request.candidateServiceBuild() : 0;
    // An application update leaves these fields at the values requestedLease gave them. For
    // components, candidateAcceptable has already checked the hashes, the sizes and the schema
    // list copied here.
    if (components) {
        lease.candidateDaemonSHA256 = request.candidateDaemonSHA256();
        lease.candidatePlistSHA256 = request.candidatePlistSHA256();
        lease.componentSet = request.componentSet();
        lease.installPackageBytes = request.installPackageBytes();
        lease.removalPackageBytes = request.removalPackageBytes();
        lease.removalPackageSHA256 = request.removalPackageSHA256();
        lease.acceptedPolicySchemas = request.acceptedPolicySchemas();
    }
    lease.appManifestBuild = request.manifestBuild();
    // The manifest build stands in for the candidate build, as candidateAcceptable refuses a
    // request in which they differ.
    lease.appCandidateBuild = request.manifestBuild();
    lease.appCandidateVersion = request.candidateVersion();
    lease.appCandidateCDHash = request.candidateCDHash();
    return Steps::grantRequested(*this, lease, PolicyResultCode::candidateIncompatible);
}

// Moves a lease into its exchange phase with a new deadline. An application update comes straight
// from pending, whereas a component update must first have its components committed and the new
// daemon running.
PolicyMaintenanceDecision PolicyRuntime::beginAppUpdateExchange(const policy::PolicyLeaseActionRequestV1& request,
                                                                std::uint32_t requesterUID, std::int64_t helperBuild,
                                                                const std::string& helperCDHash,
                                                                const std::string& connectionID) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    const auto held = Steps::helperLease(*this, request, requesterUID, helperBuild, helperCDHash, connectionID,
                                         /*orphanOwnerMayAct=*/false);
    if (!held) {
        return held.error();
    }
    const PolicyMaintenanceLease& lease = *held;
    const bool appUpdate = lease.kind == PolicyMaintenanceKind::appUpdate;
    // Each kind has one phase it may start from. A repeated call finds the lease already in
    // exchange and is refused, so the exchange window cannot be stretched by asking again.
    if ((!appUpdate && lease.kind != PolicyMaintenanceKind::productUpdate) ||
        lease.phase != (appUpdate ? PolicyMaintenancePhase::pending : PolicyMaintenancePhase::componentCommitted)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // A lease for service build 8 is refused while build 7 still answers. The lease is not ended
    // by this refusal, so the helper can ask again once the new daemon has taken over.
    if (!appUpdate && lease.candidateServiceBuild != policy::PolicyXPCService::serviceBuild) {
        // The new daemon is not the one answering yet.
        return PolicyMaintenanceDecision::code(PolicyResultCode::candidateIncompatible);
    }
    const PolicyClockReading reading = clock_->reading();
    // Without a continuous clock reading no new deadline can be worked out, so that case ends the
    // lease just as expiry does. The test also has to come before the reading is dereferenced
    // below.
    if (maintenanceLeaseExpired(lease) || !reading.continuousNowNS) {
        return Steps::endLease(*this, lease, PolicyResultCode::settingsTicketExpired);
    }
    // The exchange window is counted from now and does not depend on how much of the earlier
    // deadline was left. If no deadline can be formed, the stored lease stays as it was.
    const auto deadline = Steps::deadlineAfter(*reading.continuousNowNS, Steps::exchangeWindowNS);
    if (!deadline) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
    }
    const PolicyMaintenanceLease next = Steps::unbound(lease, PolicyMaintenancePhase::exchange, *deadline);
    // The new phase must be stored before it is granted. Otherwise the helper could start its
    // exchange while the stored lease still showed the earlier phase.
    if (!Steps::writePhase(*this, next)) {
        return Steps::storageFailure(*this);
    }
    return Steps::granted(next);
}

PolicyMaintenanceDecision PolicyRuntime::completeAppUpdateLease(const policy::PolicyLeaseActionRequestV1& request,
                                                                std::uint32_t requesterUID, std::int64_t helperBuild,
                                                                const std::string& helperCDHash,
                                                                const std::string& connectionID) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    const auto held = Steps::helperLease(*this, request, requesterUID, helperBuild, helperCDHash, connectionID,
                                         /*orphanOwnerMayAct=*/false);
    if (!held) {
        return held.error();
    }
    const PolicyMaintenanceLease& lease = *held;
    // Completion is accepted only after beginAppUpdateExchange. A lease still pending or just
    // committed can be cancelled by its helper, but not reported as done.
    if (lease.phase != PolicyMaintenancePhase::exchange) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // The lease is ended either way, and expiry changes only the code: a helper that finishes
    // after the deadline is told settingsTicketExpired instead of ok.
    const bool expired = maintenanceLeaseExpired(lease);
    return Steps::endLease(*this, lease, expired ? PolicyResultCode::settingsTicketExpired : PolicyResultCode::ok);
}

// The one helper call that lets the owner of an orphaned application lease act. That owner gets
// through helperLease here, while the same request to begin or complete the exchange is refused.
PolicyMaintenanceDecision PolicyRuntime::cancelAppUpdateLease(const policy::PolicyLeaseActionRequestV1& request,
                                                              std::uint32_t requesterUID, std::int64_t helperBuild,
                                                              const std::string& helperCDHash,
                                                              const std::string& connectionID) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    const auto held = Steps::helperLease(*this, request, requesterUID, helperBuild, helperCDHash, connectionID,
                                         /*orphanOwnerMayAct=*/true);
    if (!held) {
        return held.error();
    }
    const PolicyMaintenanceLease& lease = *held;
    // Once the lifecycle owns the components' transaction, only the lifecycle can end it.
    if (!Steps::helperMayEnd(lease)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    return Steps::endLease(*this, lease, PolicyResultCode::ok);
}

// Ties a lease to the life of its holder through a callback that tells whether the holder has
// ended. When a holder record comes along it is stored too, so that adoptRecordedLeaseHolder can
// rebuild the watch after a daemon restart.
void PolicyRuntime::holdAppUpdateLease(const std::string& transactionID, std::function<bool()> holderEnded,
                                       std::optional<policy::PolicyMaintenanceLeaseHolder> recorded) {
    LockedSection section(*this);
    leases_.expectLocked();
    // The watch in memory is set first and does not depend on the record, so the early return
    // below and a failed write both leave it standing.
    leases_.hold(transactionID, std::move(holderEnded));
    // A record that names another transaction is not written. It would be of no use later, because
    // adoption compares its transaction with the lease's.
    if (!recorded || recorded->transactionID != transactionID || !maintenancePersistence_) {
        return;
    }
    // Best effort: without the record a daemon that starts again waits for the lease's deadline, as
    // it always did; the holder this instance watches is unaffected.
    auto store = maintenancePersistence_;
    (void)withStorageOperation([store, &recorded]() -> std::expected<void, std::string> {
        auto written = store->writeMaintenanceLeaseHolder(*recorded);
        if (!written) {
            return std::unexpected(written.error().message);
        }
        return {};
    });
}

// Restores the watch on a lease's holder from the stored record. It covers only leases that
// helperMayEnd accepts, so once the lifecycle owns a transaction, a dead helper is no longer
// looked for.
void PolicyRuntime::adoptRecordedLeaseHolder(const policy::PolicyMaintenanceLease& lease) {
    leases_.expectLocked();
    if (!MaintenanceSteps::helperMayEnd(lease) || !leases_.needsRecordedHolder(lease.transactionID)) {
        return;
    }
    auto store = maintenancePersistence_;
    // The result has two layers. The outer one fails when storage is busy or the load goes wrong,
    // and the inner optional is empty when no holder was recorded, which is why !recorded and
    // !*recorded lead to different paths.
    auto recorded = withStorage<std::optional<policy::PolicyMaintenanceLeaseHolder>>(
        [store]() -> std::expected<std::optional<policy::PolicyMaintenanceLeaseHolder>, std::string> {
            auto loaded = store->loadMaintenanceLeaseHolder();
            if (!loaded) {
                return std::unexpected(loaded.error().message);
            }
            return std::move(*loaded);
        });
    if (!recorded) {
        return; // busy or failing storage: the next tick reads it
    }
    // Noted only after a load that succeeded, but before the record is judged. An absent or
    // foreign record thus counts as read, while a failed load does not.
    leases_.recordedHolderRead(lease.transactionID);
    // A holder of the lease's user, named for this very transaction; anything else is left to the
    // lease's deadline.
    if (!*recorded || (*recorded)->transactionID != lease.transactionID ||
        (*recorded)->uid != lease.controllerUID) {
        return;
    }
    // Copied out because the callback outlives this function and its local result. The process ID
    // alone would not do, since the system can give it to a new process; the user and start
    // identity tell the two apart.
    const auto holder = **recorded;
    leases_.hold(lease.transactionID, [holder] {
        return policy::PolicyMaintenanceOwner::isDefinitelyGone(holder.pid, holder.uid, holder.startIdentity);
    });
}

// The common gate of the begin, complete and cancel calls: it loads the lease and hands it back
// only to a caller entitled to it. For example, an application lease granted on connection A and
// named from connection B by the same helper gives settingsTicketMismatch, unless
// orphanOwnerMayAct is set.
auto PolicyRuntime::MaintenanceSteps::helperLease(PolicyRuntime& runtime,
                                                  const policy::PolicyLeaseActionRequestV1& request,
                                                  std::uint32_t requesterUID, std::int64_t helperBuild,
                                                  const std::string& helperCDHash, const std::string& connectionID,
                                                  bool orphanOwnerMayAct)
    -> std::expected<Lease, PolicyMaintenanceDecision> {
    auto held = requireLease(runtime, PolicyResultCode::settingsTicketMismatch);
    if (!held) {
        return held;
    }
    if (!actsOn(*held, request, requesterUID, helperBuild, helperCDHash, connectionID) &&
        !(orphanOwnerMayAct && ownerOfOrphanedAppLease(*held, request, requesterUID, helperBuild, helperCDHash))) {
        return std::unexpected(PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch));
    }
    return held;
}

// Used both to allow a cancel and to decide whether a recorded holder is watched, so the two stay
// in step: a holder's death matters for just those leases that the holder could have cancelled. A
// new phase is closed to helpers until it is listed here.
bool PolicyRuntime::MaintenanceSteps::helperMayEnd(const Lease& lease) {
    return (lease.kind == PolicyMaintenanceKind::appUpdate || lease.kind == PolicyMaintenanceKind::productUpdate) &&
           (lease.phase == PolicyMaintenancePhase::pending ||
            lease.phase == PolicyMaintenancePhase::componentCommitted ||
            lease.phase == PolicyMaintenancePhase::exchange);
}

// ---- Data removal -----------------------------------------------------------------------------------

PolicyMaintenanceDecision PolicyRuntime::beginDataRemoval(const policy::PolicyStatusRequestV1& request,
                                                          std::uint32_t controllerUID, std::int64_t controllerBuild,
                                                          const std::string& controllerCDHash,
                                                          const std::string& connectionID, std::int32_t ownerPID,
                                                          std::uint64_t ownerStartIdentity,
                                                          std::chrono::milliseconds storeWait) {
    // The lambda runs with the state lock held, which grantDataRemoval asserts on entry.
    return onceStoreIsFree(storeWait, [&]() REQUIRES(stateLock_) {
        return grantDataRemoval(request, controllerUID, controllerBuild, controllerCDHash, connectionID,
                                ownerPID, ownerStartIdentity);
    });
}

// Sets up the fence for one owner process. Asking again from the same process is harmless and
// returns the same transaction, but a different owner is turned away for as long as the fence
// stands.
PolicyMaintenanceDecision PolicyRuntime::grantDataRemoval(const policy::PolicyStatusRequestV1& request,
                                                          std::uint32_t controllerUID,
                                                          std::int64_t controllerBuild,
                                                          const std::string& controllerCDHash,
                                                          const std::string& connectionID,
                                                          std::int32_t ownerPID,
                                                          std::uint64_t ownerStartIdentity) {
    stateLock_.expectHeld();
    using Steps = MaintenanceSteps;
    const auto& record = state_.session.record;
    // A session start and a data removal never overlap.
    admission_.expectLocked();
    // A begin that waits for a scan or a time sample has not armed yet, so the record still looks
    // idle. The phase test below would miss it, and the session could then start behind the fence.
    if (Steps::busyForNewLease(*this) || state_.session.stopped || admission_.beginWaits() ||
        admission_.fetchingSample()) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::busy);
    }
    // The owner must be an ordinary process that can be told apart later. Process IDs 0 and 1
    // belong to the system itself, and a start identity of 0 is not accepted as one.
    if (!isCanonicalUUID(request.requestID()) || !isCanonicalUUID(connectionID) || !isSHA256(controllerCDHash) ||
        controllerBuild <= 0 || ownerPID <= 1 || ownerStartIdentity == 0) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
    }
    if (!maintenancePersistence_ || !record || record->phase != PolicyPhase::idle || record->active) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::notIdle);
    }
    if (record->controllerUID != controllerUID) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::wrongControllerUID);
    }
    const PolicyClockReading reading = clock_->reading();
    // A process ID and start identity mean something only within one boot, so the fence also
    // carries the boot session. Without a valid one it could not be matched again in
    // settleDataRemoval.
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
    // An existing transaction directory blocks the grant before the stored lease is even looked
    // at.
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
        // If process 412 asks twice, the second answer repeats its transaction ID and nothing is
        // written. Process 413 of the same user and code gets maintenanceActive.
        if (sameFence) {
            return PolicyMaintenanceDecision{PolicyResultCode::ok, lease->transactionID, 0, std::nullopt};
        }
        return PolicyMaintenanceDecision::code(PolicyResultCode::maintenanceActive);
    }
    // This test must follow the same-fence answer above. Granting a fence sets the health to
    // maintenance, so an earlier test would refuse the owner's repeated request. The record is
    // tested again because its store generation is read next.
    if (state_.session.health != PolicyServiceHealth::ready || !state_.session.record) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::storageDegraded);
    }

    // The owner's life, not a deadline, is the limit.
    const Steps::LeaseTime lifelong{*reading.bootSessionID, std::numeric_limits<std::uint64_t>::max()};
    // The deadline is the largest 64-bit value, which no clock reading can exceed, so this lease
    // does not run out by time.
    PolicyMaintenanceLease lease =
        Steps::requestedLease(PolicyMaintenanceKind::dataRemove, connectionID, controllerUID, controllerBuild,
                              controllerCDHash, state_.session.record->storeGeneration, lifelong);
    // A data removal has no package or declaration, so the controller's code hash, already checked
    // for its form, fills all three hash fields. They say nothing about a package here.
    lease.packageIdentifier = policy::PolicyMaintenancePackage::applicationData;
    lease.lifecycleDeclarationSHA256 = controllerCDHash;
    lease.lifecycleClientCDHash = controllerCDHash;
    lease.artifactProvenance = "settings_data_removal_v1";
    lease.flatPackageSHA256 = controllerCDHash;
    lease.candidateServiceBuild = 0;
    lease.dataRemovalOwnerPID = ownerPID;
    lease.dataRemovalOwnerStartIdentity = ownerStartIdentity;
    // The fence is stored before anything changes in memory. If the write fails, the health stays
    // ready and no fence is left half set up.
    if (!Steps::writePhase(*this, lease)) {
        return Steps::storageFailure(*this);
    }
    leases_.expectLocked();
    leases_.fenceDataRemoval();
    state_.session.health = PolicyServiceHealth::maintenance;
    beginTimer(); // the tick watches the owner from now on
    return PolicyMaintenanceDecision{PolicyResultCode::ok, lease.transactionID, 0, std::nullopt};
}

PolicyMaintenanceDecision PolicyRuntime::finishDataRemoval(const policy::PolicyLeaseActionRequestV1& request,
                                                           std::uint32_t controllerUID,
                                                           const std::string& controllerCDHash, std::int32_t ownerPID,
                                                           std::uint64_t ownerStartIdentity, bool releaseFence,
                                                           const ProjectionRemoval& removeProjection,
                                                           std::chrono::milliseconds storeWait) {
    return onceStoreIsFree(storeWait, [&]() REQUIRES(stateLock_) {
        return settleDataRemoval(request, controllerUID, controllerCDHash, ownerPID, ownerStartIdentity,
                                 releaseFence, removeProjection);
    });
}

// Clears what the service still holds for the controller, then lifts the fence if asked. The lease
// is removed last, so a failure in an earlier step leaves the fence standing and the owner can
// call again with the same transaction.
PolicyMaintenanceDecision PolicyRuntime::settleDataRemoval(const policy::PolicyLeaseActionRequestV1& request,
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
    // Every part of the owner's identity must match, and one code covers all mismatches. The
    // optional process ID and start identity are tested for presence before they are dereferenced.
    // Health is not tested, because the fence itself has set it to maintenance.
    if (!lease || lease->kind != PolicyMaintenanceKind::dataRemove || lease->transactionID != request.transactionID() ||
        lease->controllerUID != controllerUID || lease->controllerCDHash != controllerCDHash ||
        !lease->dataRemovalOwnerPID || !lease->dataRemovalOwnerStartIdentity ||
        *lease->dataRemovalOwnerPID != ownerPID || *lease->dataRemovalOwnerStartIdentity != ownerStartIdentity ||
        !reading.bootSessionID || *reading.bootSessionID != lease->bootSessionID || !state_.session.record ||
        state_.session.record->phase != PolicyPhase::idle) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }

    // A receipt the controller never fetched is dropped with the data it would have gone to.
    if (const auto& receipt = state_.session.record->completionReceipt) {
        // Derived from the transaction alone, so each attempt to settle the same removal yields
        // the same digest.
        const std::string requestSHA256 = platform::crypto::sha256Hex("data_remove:" + lease->transactionID);
        // The session and sequence come from the stored receipt itself, as the caller does not
        // name one.
        const policy::PolicyReduction reduction =
            PolicyReducer::acknowledgeCompletionReceipt(*state_.session.record, request.requestID(), requestSHA256,
                                                        receipt->sessionID, receipt->completionSequence);
        if (reduction.result != PolicyResultCode::ok) {
            return PolicyMaintenanceDecision::code(reduction.result);
        }
        if (!commit(reduction)) {
            return Steps::storageFailure(*this);
        }
    }

    // Runs whether or not the fence is to be released, and before it is, so no session can begin
    // while the projection is still being removed.
    if (!withStorageOperation(removeProjection)) {
        return Steps::storageFailure(*this);
    }

    if (releaseFence) {
        // The stored lease goes first, then the one in memory. If the removal fails, leases_ and
        // the health still show the fence that remains in the store.
        if (!Steps::removeLease(*this)) {
            return Steps::storageFailure(*this);
        }
        leases_.expectLocked();
        leases_.forget();
        state_.session.health = PolicyServiceHealth::ready;
    } else {
        // The fence stays, so the same owner may settle again, later with releaseFence set.
        state_.session.health = PolicyServiceHealth::maintenance;
    }
    return PolicyMaintenanceDecision::code(PolicyResultCode::ok);
}

} // namespace quenlith::policyd
