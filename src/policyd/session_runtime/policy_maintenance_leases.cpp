/*
 * Keeps the cached phase, holder and data-removal flag in line with the lease last read or
 * written, and separately tracks the process behind an update helper's lease. adopt() sets all
 * three from a lease read back, while phaseWritten() leaves the removal flag untouched.
 * Transaction ids tie the parts together: they decide whether a holder's start time carries over
 * and whether a watched process still belongs to the lease being asked about.
 */
#include "policyd/session_runtime/policy_maintenance_leases.hpp"

#include <utility>

namespace quenlith::policyd {

namespace {

// The holder as the lease records it: the daemon wrote each of these fields itself, from the
// connection's credentials and the request it granted, never from what a later peer says.
PolicyMaintenanceHolderRecord holderOf(const policy::PolicyMaintenanceLease& lease,
                                       std::optional<std::uint64_t> sinceUTCMS) {
    policy::PolicyMaintenanceHolderV1 holder;
    holder.kind = std::string(policy::toString(lease.kind));
    if (lease.productScope) {
        holder.scope = std::string(policy::toString(*lease.productScope));
    }
    holder.uid = lease.controllerUID;
    holder.sinceUTCMS = sinceUTCMS;
    return PolicyMaintenanceHolderRecord{lease.transactionID, std::move(holder)};
}

} // namespace

std::optional<policy::PolicyMaintenanceHolderV1> PolicyMaintenanceLeases::holder() const {
    if (!maintenance_.cachedHolder) {
        return std::nullopt;
    }
    // Returns a copy, so the caller may keep it after releasing the lock.
    return maintenance_.cachedHolder->holder;
}

bool PolicyMaintenanceLeases::knows(const std::string& transactionID) const {
    return maintenance_.cachedHolder && maintenance_.cachedHolder->transactionID == transactionID;
}

void PolicyMaintenanceLeases::adopt(const std::optional<Lease>& lease) {
    maintenance_.cachedMaintenancePhase =
        lease ? std::optional<std::string>(std::string(policy::toString(lease->phase))) : std::nullopt;
    // Without a lease this yields false, which lifts the fence.
    dataRemoval_.cachedDataRemoval = lease && lease->kind == policy::PolicyMaintenanceKind::dataRemove;
    if (!lease) {
        maintenance_.cachedHolder.reset();
        return;
    }
    // Has to be read before the next line overwrites the cached holder; knows() also guarantees
    // there is one to dereference.
    const auto since = knows(lease->transactionID) ? maintenance_.cachedHolder->holder.sinceUTCMS : std::nullopt;
    maintenance_.cachedHolder = holderOf(*lease, since);
}

void PolicyMaintenanceLeases::phaseWritten(const Lease& lease, std::optional<std::uint64_t> grantedAtUTCMS) {
    maintenance_.cachedMaintenancePhase = std::string(policy::toString(lease.phase));
    // A known lease whose start is unknown stays that way: if adopt() read it back without one, a
    // later phase change does not pass its own time off as the start.
    const auto since = knows(lease.transactionID) ? maintenance_.cachedHolder->holder.sinceUTCMS : grantedAtUTCMS;
    maintenance_.cachedHolder = holderOf(lease, since);
}

void PolicyMaintenanceLeases::forget() {
    maintenance_.cachedMaintenancePhase.reset();
    maintenance_.cachedHolder.reset();
    dataRemoval_.cachedDataRemoval = false;
}

void PolicyMaintenanceLeases::rememberFinished(const Lease& lease) {
    // Both numbers are required; if either is absent, the previously remembered transaction stays
    // in place.
    if (lease.transactionDirectoryDevice && lease.transactionDirectoryInode) {
        maintenance_.completedProductMaintenance =
            PolicyCompletedProductMaintenance{lease.transactionID, lease.lifecycleClientCDHash,
                                              *lease.transactionDirectoryDevice, *lease.transactionDirectoryInode};
    }
}

void PolicyMaintenanceLeases::hold(const std::string& transactionID, std::function<bool()> holderEnded) {
    maintenance_.appUpdateLeaseHolder = PolicyAppUpdateLeaseHolder{transactionID, std::move(holderEnded)};
}

bool PolicyMaintenanceLeases::needsRecordedHolder(const std::string& transactionID) const {
    const auto& holder = maintenance_.appUpdateLeaseHolder;
    // The second test stops repeated reads even when the first read produced no holder.
    return !(holder && holder->transactionID == transactionID) && maintenance_.recordedHolderReadFor != transactionID;
}

bool PolicyMaintenanceLeases::holderEnded(const Lease& lease, bool helperMayEnd) {
    auto& holder = maintenance_.appUpdateLeaseHolder;
    if (!holder || holder->transactionID != lease.transactionID) {
        holder.reset(); // a lease ended since: its holder is nothing to watch any more
        return false;
    }
    // The order matters: the callback is skipped when the helper may no longer end the lease, and
    // an empty std::function is tested first because calling it would throw. The callback runs
    // with the state lock held.
    return helperMayEnd && holder->ended && holder->ended();
}

} // namespace quenlith::policyd
