/*
 * Works out which health the service reports from three things: the stored maintenance lease, the
 * transaction folder and the session record. Reconciliation loads the stored lease, adopts it into
 * the in-memory lease state and then looks for the folder. A folder that exists settles the
 * outcome by itself, and without one the lease's kind, phase, clock and holder decide whether it
 * stays or is removed. The step functions below it wrap storage access and turn failures into
 * decisions. They change storage first and memory second, so a failed write or removal leaves the
 * in-memory lease as it was. Several of them call expectLocked, so callers must already hold the
 * lock.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

#include <limits>

#include "platform/crypto/random.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_maintenance_owner.hpp"
#include "policy_shared/protocol/policy_maintenance_validation.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/session_runtime/policy_runtime_maintenance_steps.hpp"

namespace quenlith::policyd {

using policy::PolicyMaintenanceKind;
using policy::PolicyMaintenancePhase;
using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;

// ---- Maintenance reconciliation ---------------------------------------------------------------------

bool PolicyRuntime::maintenanceLeaseExpired(const policy::PolicyMaintenanceLease& lease) {
    // Once a package transaction owns the lease, only its folder decides when it ends.
    if (lease.phase == PolicyMaintenancePhase::packageOwned ||
        lease.phase == PolicyMaintenancePhase::cleanupAuthorized) {
        return false;
    }
    // One reading serves both checks below, so the boot session and the time belong to the same
    // moment.
    const PolicyClockReading reading = clock_->reading();
    if (!reading.bootSessionID || *reading.bootSessionID != lease.bootSessionID) {
        return true; // a reboot ends every other lease
    }
    // Without a continuous clock the deadline cannot be checked, so the lease counts as expired
    // rather than lasting indefinitely.
    if (!reading.continuousNowNS) {
        return true;
    }
    // The deadline itself is already too late: with a deadline of 5000, a reading of 4999 keeps
    // the lease and 5000 ends it.
    return *reading.continuousNowNS >= lease.deadlineContinuousNS;
}

// Returns an error only when storage fails; the outcome itself is written straight into the
// session health through a reference. A result without an error therefore does not mean ready: the
// health may just as well be maintenance or recoveryRequired.
std::expected<void, PolicyStorageError> PolicyRuntime::reconcileMaintenanceState() {
    using Steps = MaintenanceSteps;
    // Without a store there is no lease or folder to compare, so the health keeps its value.
    if (!maintenancePersistence_) {
        return {};
    }
    auto loaded = Steps::loadLease(*this);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    // This local copy stays readable after leases_.forget() further down, where the kind of the
    // lease is still needed.
    const std::optional<policy::PolicyMaintenanceLease> lease = std::move(*loaded);
    leases_.expectLocked();
    // Adoption comes before the folder lookup, so if that lookup fails the in-memory state already
    // matches the stored lease while the health is still the old one.
    leases_.adopt(lease);

    auto directory = Steps::transactionDirectory(*this);
    if (!directory) {
        return std::unexpected(directory.error());
    }
    auto& health = state_.session.health;

    if (*directory) {
        // The transaction owns the state until its folder is gone: nothing is removed or expires.
        if (!lease) {
            // Only one case ends in recoveryRequired here: an idle record without a receipt whose
            // store generation is not 1. An idle record at generation 7 with no receipt lands
            // there; the same record at generation 1, or with a receipt still pending, reports
            // maintenance, as does having no record at all.
            const auto& record = state_.session.record;
            const bool sessionState = record && record->phase != PolicyPhase::idle;
            const bool freshEnrolment = record && record->phase == PolicyPhase::idle && record->storeGeneration == 1 &&
                                        !record->completionReceipt;
            const bool receiptPending = record && record->phase == PolicyPhase::idle && record->completionReceipt;
            health = !record || sessionState || freshEnrolment || receiptPending
                         ? PolicyServiceHealth::maintenance
                         : PolicyServiceHealth::recoveryRequired;
        } else if (lease->phase == PolicyMaintenancePhase::claimed) {
            health = PolicyServiceHealth::maintenance; // the client is setting its transaction up
        } else if (lease->phase == PolicyMaintenancePhase::packageOwned ||
                   lease->phase == PolicyMaintenancePhase::cleanupAuthorized) {
            // The folder must be the very one the lease was bound to. One that was deleted and
            // made again would normally have another inode, and then this transaction cannot be
            // trusted to continue.
            health = Steps::boundTo(*lease, (*directory)->device, (*directory)->inode)
                         ? PolicyServiceHealth::maintenance
                         : PolicyServiceHealth::recoveryRequired;
        } else {
            // A lease in another phase, such as pending, should not have a folder yet, so the two
            // contradict each other.
            health = PolicyServiceHealth::recoveryRequired;
        }
        return {};
    }

    // No transaction folder.
    if (!lease) {
        leases_.releaseHolder();
        // Only maintenance and persistenceDegraded are lifted to ready, because a clean pass shows
        // that both are over. A recoveryRequired health stays, and so does whatever was set when
        // there is no record.
        if (state_.session.record &&
            (health == PolicyServiceHealth::maintenance || health == PolicyServiceHealth::persistenceDegraded)) {
            health = PolicyServiceHealth::ready;
        }
        return {};
    }

    // This kind is settled before the phase checks and never reaches maintenanceLeaseExpired, so
    // its deadline does not end it.
    if (lease->kind == PolicyMaintenanceKind::dataRemove) {
        // The fence lasts as long as its owner process lives in this boot session. An unreadable boot
        // session proves nothing, and a lease without an owner ends only with the boot.
        const PolicyClockReading reading = clock_->reading();
        const bool otherBoot = reading.bootSessionID &&
                               policy::PolicyValidation::isCanonicalUUID(*reading.bootSessionID) &&
                               *reading.bootSessionID != lease->bootSessionID;
        // Both the process ID and the start identity must be recorded. The system reuses process
        // IDs, so the number alone could point at an unrelated process.
        const bool ownerGone =
            lease->dataRemovalOwnerPID && lease->dataRemovalOwnerStartIdentity &&
            policy::PolicyMaintenanceOwner::isDefinitelyGone(*lease->dataRemovalOwnerPID, lease->controllerUID,
                                                             *lease->dataRemovalOwnerStartIdentity);
        if (!otherBoot && !ownerGone) {
            health = PolicyServiceHealth::maintenance;
            return {};
        }
        // The stored lease goes first. If that fails, the in-memory lease and the health still
        // describe a removal in progress, and the next reconciliation tries again.
        if (auto removed = Steps::removeLease(*this); !removed) {
            return removed;
        }
        leases_.forget();
        health = Steps::healthAfterLease(*this, false);
        return {};
    }

    if (lease->phase == PolicyMaintenancePhase::cleanupAuthorized) {
        // The transaction removed its folder: it is over.
        const PolicyClockReading reading = clock_->reading();
        // All of these must hold: a product update without a scope, a candidate build equal to the
        // build now running, and a clock to set the next deadline from. Otherwise the lease is
        // simply removed below.
        if (lease->kind == PolicyMaintenanceKind::productUpdate && !lease->productScope &&
            lease->candidateServiceBuild == policy::PolicyXPCService::serviceBuild && reading.continuousNowNS) {
            // A legacy product transaction put this daemon in place: the application exchange follows
            // under a short lease of its own.
            if (auto next = productComponentCommittedLease(*lease, *reading.continuousNowNS)) {
                // The follow-up lease is written over the finished one without removing it first,
                // so a failure here returns with the old transaction not yet marked as finished.
                if (auto written = Steps::writePhase(*this, *next); !written) {
                    return written;
                }
                leases_.rememberFinished(*lease);
                health = PolicyServiceHealth::maintenance;
                return {};
            }
        }
        if (auto removed = Steps::removeLease(*this); !removed) {
            return removed;
        }
        // The finished transaction is remembered only after its lease has left storage, and before
        // the in-memory lease is dropped.
        leases_.rememberFinished(*lease);
        leases_.forget();
        health = Steps::healthAfterLease(*this, false);
        return {};
    }

    if (lease->phase == PolicyMaintenancePhase::packageOwned) {
        // The folder the lease is bound to vanished before cleanup was authorised.
        health = PolicyServiceHealth::recoveryRequired;
        return {};
    }

    // Only leases that no package transaction owns get this far. The recorded holder has to be
    // adopted before holderEnded is asked about it.
    adoptRecordedLeaseHolder(*lease);
    // Either reason is enough: a lease ends at its deadline, or earlier when its holder has ended.
    if (!maintenanceLeaseExpired(*lease) && !leases_.holderEnded(*lease, Steps::helperMayEnd(*lease))) {
        health = PolicyServiceHealth::maintenance;
        return {};
    }
    if (auto removed = Steps::removeLease(*this); !removed) {
        return removed;
    }
    leases_.forget();
    // A repair lease that ends without leaving a record goes back to recoveryRequired, while other
    // kinds go to setupRequired.
    health = Steps::healthAfterLease(*this, lease->kind == PolicyMaintenanceKind::corruptStateRepair);
    return {};
}

// ---- Maintenance steps ------------------------------------------------------------------------------

auto PolicyRuntime::MaintenanceSteps::loadLease(PolicyRuntime& runtime)
    -> std::expected<std::optional<Lease>, PolicyStorageError> {
    // The lambda gets its own copy of the store handle and does not reach into the runtime while
    // it runs. An empty optional means no lease is stored and is not an error; a failure keeps
    // only its message.
    auto store = runtime.maintenancePersistence_;
    return runtime.withStorage<std::optional<Lease>>([store]() -> std::expected<std::optional<Lease>, std::string> {
        auto loaded = store->loadMaintenanceLease();
        if (!loaded) {
            return std::unexpected(loaded.error().message);
        }
        return std::move(*loaded);
    });
}

std::expected<void, PolicyStorageError> PolicyRuntime::MaintenanceSteps::writeLease(PolicyRuntime& runtime,
                                                                                    const Lease& lease) {
    auto store = runtime.maintenancePersistence_;
    // The lease is captured by reference, so the operation must have finished before this function
    // returns.
    return runtime.withStorageOperation([store, &lease]() -> std::expected<void, std::string> {
        auto written = store->writeMaintenanceLease(lease);
        if (!written) {
            return std::unexpected(written.error().message);
        }
        return {};
    });
}

std::expected<void, PolicyStorageError> PolicyRuntime::MaintenanceSteps::removeLease(PolicyRuntime& runtime) {
    auto store = runtime.maintenancePersistence_;
    return runtime.withStorageOperation([store]() -> std::expected<void, std::string> {
        auto removed = store->removeMaintenanceLease();
        if (!removed) {
            return std::unexpected(removed.error().message);
        }
        return {};
    });
}

auto PolicyRuntime::MaintenanceSteps::transactionDirectory(PolicyRuntime& runtime)
    -> std::expected<std::optional<Directory>, PolicyStorageError> {
    auto store = runtime.maintenancePersistence_;
    return runtime.withStorage<std::optional<Directory>>(
        [store]() -> std::expected<std::optional<Directory>, std::string> {
            // As with the lease, an empty identity means there is no folder, which callers must
            // tell apart from a failed lookup.
            auto identity = store->serviceTransactionDirectoryIdentity();
            if (!identity) {
                return std::unexpected(identity.error().message);
            }
            return *identity;
        });
}

std::expected<void, PolicyStorageError> PolicyRuntime::MaintenanceSteps::writePhase(PolicyRuntime& runtime,
                                                                                    const Lease& lease) {
    // Storage is written before memory, so a failed write leaves leases_ untouched and the caller
    // sees the error.
    auto written = writeLease(runtime, lease);
    if (written) {
        // A lease the runtime did not know is being granted: its holder is reported since now. The
        // clock is read only then (a wall clock that reads as 1970 says nothing).
        std::optional<std::uint64_t> grantedAt;
        runtime.leases_.expectLocked();
        // This has to be asked before phaseWritten records the lease. For a transaction already
        // known, grantedAt stays empty, so a phase change does not pass a new grant time.
        if (!runtime.leases_.knows(lease.transactionID)) {
            if (const auto wall = runtime.clock_->reading().wallUTCMS; wall != 0) {
                grantedAt = wall;
            }
        }
        runtime.leases_.phaseWritten(lease, grantedAt);
    }
    return written;
}

PolicyMaintenanceDecision PolicyRuntime::MaintenanceSteps::storageFailure(PolicyRuntime& runtime) {
    // Besides answering the caller, this marks the service as degraded. A later reconciliation
    // that finds a record, no lease and no folder sets it back to ready.
    runtime.state_.session.health = PolicyServiceHealth::persistenceDegraded;
    return PolicyMaintenanceDecision::code(PolicyResultCode::storageDegraded);
}

auto PolicyRuntime::MaintenanceSteps::openLease(PolicyRuntime& runtime)
    -> std::expected<std::optional<Lease>, PolicyMaintenanceDecision> {
    // Checked before storage is read, so a caller is told to retry instead of seeing a lease that
    // a running or failed commit may contradict.
    if (storageBusy(runtime)) {
        return std::unexpected(PolicyMaintenanceDecision::code(PolicyResultCode::busy));
    }
    if (!runtime.maintenancePersistence_) {
        // A runtime without a store answers storageDegraded but keeps its health, unlike a store
        // that fails, which goes through storageFailure.
        return std::unexpected(PolicyMaintenanceDecision::code(PolicyResultCode::storageDegraded));
    }
    auto held = loadLease(runtime);
    if (!held) {
        return std::unexpected(storageFailure(runtime));
    }
    return std::move(*held);
}

// Builds on openLease and turns "no lease" into the code the caller chose, so each request can
// give its own answer to a missing lease.
auto PolicyRuntime::MaintenanceSteps::requireLease(PolicyRuntime& runtime, PolicyResultCode noLease)
    -> std::expected<Lease, PolicyMaintenanceDecision> {
    auto held = openLease(runtime);
    if (!held) {
        return std::unexpected(std::move(held.error()));
    }
    if (!*held) {
        return std::unexpected(PolicyMaintenanceDecision::code(noLease));
    }
    return std::move(**held);
}

std::optional<PolicyMaintenanceDecision> PolicyRuntime::MaintenanceSteps::refuseNewLease(PolicyRuntime& runtime) {
    if (busyForNewLease(runtime)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::busy);
    }
    if (!runtime.maintenancePersistence_) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::storageDegraded);
    }
    // Passing this step does not prove that the way is free; refuseUnlessFree looks at the lease
    // and the folder for that.
    return settleEndedTransaction(runtime);
}

std::optional<PolicyMaintenanceDecision> PolicyRuntime::MaintenanceSteps::settleEndedTransaction(
    PolicyRuntime& runtime) {
    runtime.leases_.expectLocked();
    // Maintenance health without a lease phase in memory means a folder alone was holding the
    // service. That folder may be gone by now, so reconciling lets the health recover before the
    // new request is judged by it.
    if (runtime.state_.session.health != PolicyServiceHealth::maintenance || runtime.leases_.phase()) {
        return std::nullopt;
    }
    if (!runtime.reconcileMaintenanceState()) {
        return storageFailure(runtime);
    }
    return std::nullopt;
}

std::optional<PolicyMaintenanceDecision> PolicyRuntime::MaintenanceSteps::refuseUnlessFree(PolicyRuntime& runtime) {
    // Storage is asked rather than leases_, and a lease or a folder is enough to refuse. A folder
    // can outlast its lease, so checking only the lease would let a second transaction start
    // beside the first.
    auto held = loadLease(runtime);
    if (!held) {
        return storageFailure(runtime);
    }
    if (*held) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::maintenanceActive);
    }
    auto directory = transactionDirectory(runtime);
    if (!directory) {
        return storageFailure(runtime);
    }
    if (*directory) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::maintenanceActive);
    }
    return std::nullopt;
}

auto PolicyRuntime::MaintenanceSteps::freeLeaseTime(PolicyRuntime& runtime, std::uint64_t lifetimeNS)
    -> std::expected<LeaseTime, PolicyMaintenanceDecision> {
    // The time is read before the storage checks, so whatever they take is counted against the
    // lease's lifetime.
    const PolicyClockReading reading = runtime.clock_->reading();
    if (!usable(reading)) {
        return std::unexpected(PolicyMaintenanceDecision::code(PolicyResultCode::enforcementUnhealthy));
    }
    if (auto refusal = refuseUnlessFree(runtime)) {
        return std::unexpected(std::move(*refusal));
    }
    // A lifetime that would run past the end of the clock's range is rejected as an invalid
    // request instead of wrapping round to a deadline in the past.
    const auto deadline = deadlineAfter(*reading.continuousNowNS, lifetimeNS);
    if (!deadline) {
        return std::unexpected(PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest));
    }
    return LeaseTime{*reading.bootSessionID, *deadline};
}

std::expected<std::int64_t, PolicyResultCode> PolicyRuntime::MaintenanceSteps::idleSessionOf(
    const PolicyRuntime& runtime, std::uint32_t controllerUID) {
    // The order of the checks decides the answer. An idle record of another user that also has a
    // pending receipt gives wrongControllerUID, so that caller does not learn about the receipt.
    const auto& record = runtime.state_.session.record;
    if (!record || record->phase != policy::PolicyPhase::idle) {
        return std::unexpected(PolicyResultCode::notIdle);
    }
    if (runtime.state_.session.health != PolicyServiceHealth::ready) {
        return std::unexpected(PolicyResultCode::storageDegraded);
    }
    if (record->controllerUID != controllerUID) {
        return std::unexpected(PolicyResultCode::wrongControllerUID);
    }
    if (record->completionReceipt) {
        return std::unexpected(PolicyResultCode::pendingReceipt);
    }
    return record->storeGeneration;
}

std::expected<std::int64_t, PolicyResultCode> PolicyRuntime::MaintenanceSteps::ticketSessionOf(
    const PolicyRuntime& runtime, policy::PolicyMaintenanceKind kind, std::uint32_t controllerUID) {
    if (kind != policy::PolicyMaintenanceKind::corruptStateRepair) {
        return idleSessionOf(runtime, controllerUID);
    }
    // A repair is allowed only where there is no record and the health is setupRequired or
    // recoveryRequired. With no record there is no user ID to compare and no store generation to
    // return, hence the 0.
    const auto health = runtime.state_.session.health;
    if ((health != PolicyServiceHealth::setupRequired && health != PolicyServiceHealth::recoveryRequired) ||
        runtime.state_.session.record) {
        return std::unexpected(PolicyResultCode::recoveryRequired);
    }
    return 0;
}

std::expected<void, PolicyStorageError> PolicyRuntime::MaintenanceSteps::grant(PolicyRuntime& runtime,
                                                                               const Lease& lease) {
    auto written = writePhase(runtime, lease);
    if (written) {
        // Reached only after the lease is stored, so the service never reports maintenance for a
        // grant that failed to be written.
        runtime.leases_.expectLocked();
        runtime.leases_.granted();
        runtime.state_.session.health = PolicyServiceHealth::maintenance;
    }
    return written;
}

auto PolicyRuntime::MaintenanceSteps::requestedLease(PolicyMaintenanceKind kind, const std::string& connectionID,
                                                     std::uint32_t uid, std::int64_t build, const std::string& cdHash,
                                                     std::int64_t idleStoreGeneration, const LeaseTime& time) -> Lease {
    // Builds the lease in memory only; nothing is stored until it is granted. Each call takes a
    // new transaction ID, and the folder binding, product and removal-owner fields are left as a
    // new lease has them.
    Lease lease;
    lease.schema = 1;
    lease.transactionID = newTransactionID();
    lease.creatorConnectionID = connectionID;
    lease.kind = kind;
    lease.phase = PolicyMaintenancePhase::pending;
    lease.controllerUID = uid;
    lease.controllerBuild = build;
    lease.controllerCDHash = cdHash;
    lease.lifecycleSchema = 1;
    lease.idleStoreGeneration = idleStoreGeneration;
    lease.bootSessionID = time.bootSessionID;
    lease.deadlineContinuousNS = time.deadlineContinuousNS;
    return lease;
}

PolicyMaintenanceDecision PolicyRuntime::MaintenanceSteps::grantRequested(PolicyRuntime& runtime, const Lease& lease,
                                                                          PolicyResultCode malformed) {
    // Checked before storage is touched, so a lease that cannot be encoded is answered with the
    // caller's code and does not mark storage as degraded.
    if (!writable(lease)) {
        return PolicyMaintenanceDecision::code(malformed);
    }
    if (!grant(runtime, lease)) {
        return storageFailure(runtime);
    }
    return granted(lease);
}

PolicyMaintenanceDecision PolicyRuntime::MaintenanceSteps::endLease(PolicyRuntime& runtime, const Lease& lease,
                                                                    PolicyResultCode answer) {
    if (!removeLease(runtime)) {
        return storageFailure(runtime);
    }
    runtime.leases_.expectLocked();
    runtime.leases_.removed();
    // Reconciliation would not help a repair: with no lease, no folder and no record it leaves the
    // health alone, which would then stay at maintenance. The health is therefore set directly.
    if (lease.kind == policy::PolicyMaintenanceKind::corruptStateRepair) {
        runtime.state_.session.health = PolicyServiceHealth::recoveryRequired;
    } else if (!runtime.reconcileMaintenanceState()) {
        return storageFailure(runtime);
    }
    return PolicyMaintenanceDecision::code(answer);
}

PolicyMaintenanceDecision PolicyRuntime::MaintenanceSteps::granted(const Lease& lease) {
    std::optional<std::string> scope;
    if (lease.productScope) {
        scope = std::string(policy::toString(*lease.productScope));
    }
    return PolicyMaintenanceDecision{PolicyResultCode::ok, lease.transactionID, lease.deadlineContinuousNS,
                                     std::move(scope)};
}

// Stricter than storageBusy alone, since a new lease must also wait for runtime preparation and
// for a pending engine cleanup, while openLease only needs storage to be free.
bool PolicyRuntime::MaintenanceSteps::busyForNewLease(const PolicyRuntime& runtime) {
    const auto& record = runtime.state_.session.record;
    // A runtime that claimed its idle exit grants nothing more: the process ends at once, and a caller
    // whose connection it took asks the next instance, which must not find a lease it never saw granted.
    return runtime.state_.preparation.runtimePreparation || (record && record->pendingEngineCleanup) ||
           storageBusy(runtime) || runtime.state_.session.stopped;
}

bool PolicyRuntime::MaintenanceSteps::storageBusy(const PolicyRuntime& runtime) {
    runtime.storage_.expectLocked();
    // A failed commit counts as busy even with nothing in flight, because the state in memory and
    // the state in storage may then differ.
    return runtime.storage_.inFlight() || runtime.storage_.failedCommit().has_value();
}

PolicyServiceHealth PolicyRuntime::MaintenanceSteps::healthAfterLease(const PolicyRuntime& runtime, bool repairTicket) {
    // A record outweighs the repair flag: once there is one, the service is ready whichever kind
    // of lease has ended.
    if (runtime.state_.session.record) {
        return PolicyServiceHealth::ready;
    }
    return repairTicket ? PolicyServiceHealth::recoveryRequired : PolicyServiceHealth::setupRequired;
}

bool PolicyRuntime::MaintenanceSteps::usable(const PolicyClockReading& reading) {
    // A new lease stores this boot session and is later compared with it, so a missing or
    // malformed ID would make the lease look as if it came from another boot.
    return reading.bootSessionID && policy::PolicyValidation::isCanonicalUUID(*reading.bootSessionID) &&
           reading.continuousNowNS.has_value();
}

std::optional<std::uint64_t> PolicyRuntime::MaintenanceSteps::deadlineAfter(std::uint64_t now, std::uint64_t span) {
    // Subtracting from the maximum keeps the check itself from overflowing. With a span of 10, a
    // time of max - 10 still gives max, while max - 9 gives no deadline.
    if (now > std::numeric_limits<std::uint64_t>::max() - span) {
        return std::nullopt;
    }
    return now + span;
}

std::string PolicyRuntime::MaintenanceSteps::newTransactionID() {
    return platform::crypto::randomUUID();
}

bool PolicyRuntime::MaintenanceSteps::boundTo(const Lease& lease, std::uint64_t device, std::uint64_t inode) {
    // An empty optional never equals a number, so a lease that has not been bound to a folder
    // matches none.
    return lease.transactionDirectoryDevice == device && lease.transactionDirectoryInode == inode;
}

bool PolicyRuntime::MaintenanceSteps::newerOrSameBytes(std::int64_t candidateServiceBuild,
                                                       const std::optional<std::string>& candidateDaemonSHA256,
                                                       const std::optional<std::string>& installedDaemonSHA256) {
    // With build 7 running, candidate 8 passes whatever its hashes, candidate 7 passes only if
    // both hashes are present and equal, and candidate 6 is refused.
    if (candidateServiceBuild > policy::PolicyXPCService::serviceBuild) {
        return true;
    }
    return candidateServiceBuild == policy::PolicyXPCService::serviceBuild && installedDaemonSHA256 &&
           candidateDaemonSHA256 && *installedDaemonSHA256 == *candidateDaemonSHA256;
}

auto PolicyRuntime::MaintenanceSteps::unbound(const Lease& lease, policy::PolicyMaintenancePhase phase,
                                              std::uint64_t deadline) -> Lease {
    // Starts from a full copy, so the transaction ID, kind and controller fields carry over. The
    // folder, product and removal-owner fields are cleared, because values from the earlier phase
    // would tie the new one to the wrong folder or process.
    Lease next = lease;
    next.phase = phase;
    next.deadlineContinuousNS = deadline;
    next.transactionDirectoryDevice.reset();
    next.transactionDirectoryInode.reset();
    next.productManifestSHA256.reset();
    next.productScope.reset();
    next.dataRemovalOwnerPID.reset();
    next.dataRemovalOwnerStartIdentity.reset();
    return next;
}

bool PolicyRuntime::MaintenanceSteps::writable(const Lease& lease) {
    // A lease is writable when its canonical form can be produced; the encoded data itself is
    // dropped here.
    return policy::PolicyMaintenanceValidation::canonicalData(lease).has_value();
}

} // namespace quenlith::policyd
