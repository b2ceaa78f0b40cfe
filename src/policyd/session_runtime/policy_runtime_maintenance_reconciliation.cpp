#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_maintenance_owner.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/session_runtime/policy_runtime_maintenance_steps.hpp"

namespace quenlith::policyd {

using policy::PolicyMaintenanceKind;
using policy::PolicyMaintenancePhase;
using policy::PolicyPhase;
using policy::PolicyServiceHealth;

bool PolicyRuntime::maintenanceLeaseExpired(const policy::PolicyMaintenanceLease& lease) {
    // Once a package transaction owns the lease, only its folder decides when it ends.
    if (lease.phase == PolicyMaintenancePhase::packageOwned ||
        lease.phase == PolicyMaintenancePhase::cleanupAuthorized) {
        return false;
    }
    const PolicyClockReading reading = clock_->reading();
    if (!reading.bootSessionID || *reading.bootSessionID != lease.bootSessionID) {
        return true; // a reboot ends every other lease
    }
    if (!reading.continuousNowNS) {
        return true;
    }
    return *reading.continuousNowNS >= lease.deadlineContinuousNS;
}

std::expected<void, PolicyStorageError> PolicyRuntime::reconcileMaintenanceState() {
    using Steps = MaintenanceSteps;
    if (!maintenancePersistence_) {
        return {};
    }
    auto loaded = Steps::loadLease(*this);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    const std::optional<policy::PolicyMaintenanceLease> lease = std::move(*loaded);
    leases_.adopt(lease);

    auto directory = Steps::transactionDirectory(*this);
    if (!directory) {
        return std::unexpected(directory.error());
    }
    auto& health = session_.health;

    if (*directory) {
        // The transaction owns the state until its folder is gone: nothing is removed or expires.
        if (!lease) {
            const auto& record = session_.record;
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
            health = Steps::boundTo(*lease, (*directory)->device, (*directory)->inode)
                         ? PolicyServiceHealth::maintenance
                         : PolicyServiceHealth::recoveryRequired;
        } else {
            health = PolicyServiceHealth::recoveryRequired;
        }
        return {};
    }

    // No transaction folder.
    if (!lease) {
        leases_.releaseHolder();
        if (session_.record &&
            (health == PolicyServiceHealth::maintenance || health == PolicyServiceHealth::persistenceDegraded)) {
            health = PolicyServiceHealth::ready;
        }
        return {};
    }

    if (lease->kind == PolicyMaintenanceKind::dataRemove) {
        // The fence lasts as long as its owner process lives in this boot session. An unreadable boot
        // session proves nothing, and a lease without an owner ends only with the boot.
        const PolicyClockReading reading = clock_->reading();
        const bool otherBoot = reading.bootSessionID &&
                               policy::PolicyValidation::isCanonicalUUID(*reading.bootSessionID) &&
                               *reading.bootSessionID != lease->bootSessionID;
        const bool ownerGone =
            lease->dataRemovalOwnerPID && lease->dataRemovalOwnerStartIdentity &&
            policy::PolicyMaintenanceOwner::isDefinitelyGone(*lease->dataRemovalOwnerPID, lease->controllerUID,
                                                             *lease->dataRemovalOwnerStartIdentity);
        if (!otherBoot && !ownerGone) {
            health = PolicyServiceHealth::maintenance;
            return {};
        }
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
        if (lease->kind == PolicyMaintenanceKind::productUpdate && !lease->productScope &&
            lease->candidateServiceBuild == policy::PolicyXPCService::serviceBuild && reading.continuousNowNS) {
            // A legacy product transaction put this daemon in place: the application exchange follows
            // under a short lease of its own.
            if (auto next = productComponentCommittedLease(*lease, *reading.continuousNowNS)) {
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

    adoptRecordedLeaseHolder(*lease);
    if (!maintenanceLeaseExpired(*lease) && !leases_.holderEnded(*lease, Steps::helperMayEnd(*lease))) {
        health = PolicyServiceHealth::maintenance;
        return {};
    }
    if (auto removed = Steps::removeLease(*this); !removed) {
        return removed;
    }
    leases_.forget();
    health = Steps::healthAfterLease(*this, lease->kind == PolicyMaintenanceKind::corruptStateRepair);
    return {};
}

} // namespace quenlith::policyd
