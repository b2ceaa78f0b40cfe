#include "policyd/session_runtime/policy_maintenance_leases.hpp"

#include <utility>

namespace quenlith::policyd {

void PolicyMaintenanceLeases::adopt(const std::optional<Lease>& lease) {
    maintenance_.cachedMaintenancePhase =
        lease ? std::optional<std::string>(std::string(policy::toString(lease->phase))) : std::nullopt;
    dataRemoval_.cachedDataRemoval = lease && lease->kind == policy::PolicyMaintenanceKind::dataRemove;
}

void PolicyMaintenanceLeases::phaseWritten(const Lease& lease) {
    maintenance_.cachedMaintenancePhase = std::string(policy::toString(lease.phase));
}

void PolicyMaintenanceLeases::forget() {
    maintenance_.cachedMaintenancePhase.reset();
    dataRemoval_.cachedDataRemoval = false;
}

void PolicyMaintenanceLeases::rememberFinished(const Lease& lease) {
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
    return !(holder && holder->transactionID == transactionID) && maintenance_.recordedHolderReadFor != transactionID;
}

bool PolicyMaintenanceLeases::holderEnded(const Lease& lease, bool helperMayEnd) {
    auto& holder = maintenance_.appUpdateLeaseHolder;
    if (!holder || holder->transactionID != lease.transactionID) {
        holder.reset(); // a lease ended since: its holder is nothing to watch any more
        return false;
    }
    return helperMayEnd && holder->ended && holder->ended();
}

} // namespace quenlith::policyd
