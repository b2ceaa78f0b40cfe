#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/locks/thread_safety_annotations.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policyd/session_runtime/policy_runtime_state.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"

namespace quenlith::policyd {


// What the runtime keeps in memory of the maintenance lease in force, beside the lease file the store
// holds: the lease's phase, whether it fences the product's data for a removal, the product
// transaction that finished last (so that a repeated final report is answered as the first was) and
// the process holding an update helper's lease.
//
// It has no lock of its own: its state is the runtime's, guarded by the runtime's state lock, which it
// names `stateLock()` in its contracts, and every member is called with that lock held (REQUIRES).
class PolicyMaintenanceLeases {
public:
    using Lease = policy::PolicyMaintenanceLease;

    // Works on the state the runtime composing it owns and hands it, under `lock`; all outlive it.
    PolicyMaintenanceLeases(PolicyStateLock& lock, PolicyRuntimeMaintenanceState& maintenance,
                            PolicyRuntimeDataRemovalState& dataRemoval)
        : lock_(lock), maintenance_(maintenance), dataRemoval_(dataRemoval) {}
    PolicyMaintenanceLeases(const PolicyMaintenanceLeases&) = delete;
    PolicyMaintenanceLeases& operator=(const PolicyMaintenanceLeases&) = delete;

    // The runtime's state lock, by the name its contracts give it.
    PolicyStateLock& stateLock() const { return lock_; }

    // String value of the phase of the lease in force; none without a lease.
    const std::optional<std::string>& phase() const REQUIRES(stateLock()) {
        return maintenance_.cachedMaintenancePhase;
    }
    // Who holds the lease in force, as the lease says; none without a lease.
    std::optional<policy::PolicyMaintenanceHolderV1> holder() const REQUIRES(stateLock());
    // The lease `transactionID` is the one in force as this instance knows it (granted or read back).
    bool knows(const std::string& transactionID) const REQUIRES(stateLock());
    // A data-removal lease is in force.
    bool fencesDataRemoval() const REQUIRES(stateLock()) { return dataRemoval_.cachedDataRemoval; }
    // The last product maintenance transaction that finished with its lease.
    const std::optional<PolicyCompletedProductMaintenance>& finishedProductMaintenance() const
        REQUIRES(stateLock()) {
        return maintenance_.completedProductMaintenance;
    }

    // The lease file read back: its phase and holder, and the fence when it is a data-removal lease.
    // The holder's start is kept for the lease this instance granted, and unknown for any other.
    void adopt(const std::optional<Lease>& lease) REQUIRES(stateLock());
    // `lease` was written: its phase and holder are the ones in force. `grantedAtUTCMS`: the wall-clock
    // time now, for a lease this instance did not know (it is being granted); a known lease keeps the
    // start it had.
    void phaseWritten(const Lease& lease, std::optional<std::uint64_t> grantedAtUTCMS) REQUIRES(stateLock());
    // A new lease was granted: no finished transaction is answered any more.
    void granted() REQUIRES(stateLock()) { maintenance_.completedProductMaintenance.reset(); }
    // The lease file was removed; the fence stays until the next reconciliation reads the store.
    void removed() REQUIRES(stateLock()) {
        maintenance_.cachedMaintenancePhase.reset();
        maintenance_.cachedHolder.reset();
    }
    // Forgets the lease in force (no phase, no holder, no data-removal fence).
    void forget() REQUIRES(stateLock());
    // A data-removal lease was written.
    void fenceDataRemoval() REQUIRES(stateLock()) { dataRemoval_.cachedDataRemoval = true; }
    // Remembers a service transaction that ended with its lease. Leases without a folder binding leave
    // nothing to remember.
    void rememberFinished(const Lease& lease) REQUIRES(stateLock());

    // The process holding the update helper's lease `transactionID`.
    void hold(const std::string& transactionID, std::function<bool()> holderEnded) REQUIRES(stateLock());
    // No holder of the lease `transactionID` is known and its recorded holder was not read yet (a
    // daemon that started while a helper held the lease).
    bool needsRecordedHolder(const std::string& transactionID) const REQUIRES(stateLock());
    // The recorded holder of `transactionID` was read (whatever it said): it is not read again.
    void recordedHolderRead(const std::string& transactionID) REQUIRES(stateLock()) {
        maintenance_.recordedHolderReadFor = transactionID;
    }
    // No lease is in force: there is no holder to watch.
    void releaseHolder() REQUIRES(stateLock()) { maintenance_.appUpdateLeaseHolder.reset(); }
    // `lease` may still be ended by its helper (`helperMayEnd`) and the process recorded as its
    // holder has ended. A holder of another lease is dropped: that lease ended since.
    bool holderEnded(const Lease& lease, bool helperMayEnd) REQUIRES(stateLock());

    // Ends the process unless the calling thread holds the state lock; from here on the analysis knows
    // the caller's name for the lock and this one's are one lock.
    void expectLocked() const ASSERT_CAPABILITY(stateLock()) { lock_.expectHeld(); }

private:
    PolicyStateLock& lock_;
    PolicyRuntimeMaintenanceState& maintenance_ GUARDED_BY(stateLock());
    PolicyRuntimeDataRemovalState& dataRemoval_ GUARDED_BY(stateLock());
};

} // namespace quenlith::policyd
