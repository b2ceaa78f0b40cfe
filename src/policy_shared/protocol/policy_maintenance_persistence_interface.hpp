#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "policy_shared/protocol/policy_maintenance_lease.hpp"

namespace quenlith::policy {

// Why the stored lease could not be read, written or removed; the implementation chooses the text.
struct PolicyMaintenancePersistenceError {
    std::string message;
    friend bool operator==(const PolicyMaintenancePersistenceError&,
                           const PolicyMaintenancePersistenceError&) = default;
};

// The device and inode numbers of the lifecycle tool's service transaction directory.
struct PolicyTransactionDirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const PolicyTransactionDirectoryIdentity&,
                           const PolicyTransactionDirectoryIdentity&) = default;
};

// The process holding an update helper's lease: its pid, user and start identity
// (PolicyMaintenanceOwner::startIdentity). The lease's own format has no place for it outside data
// removal, so the daemon keeps it in a file of its own beside the lease, for the next instance to
// tell whether the holder is gone.
struct PolicyMaintenanceLeaseHolder {
    std::string transactionID;
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint64_t startIdentity = 0;
    friend bool operator==(const PolicyMaintenanceLeaseHolder&, const PolicyMaintenanceLeaseHolder&) = default;
};

// How the daemon's runtime reaches the stored lease; the daemon's store implements it and does its
// own locking.
class PolicyMaintenancePersistence {
public:
    virtual ~PolicyMaintenancePersistence() = default;

    // The stored lease read through PolicyMaintenanceValidation::decode, or none when none is stored.
    virtual std::expected<std::optional<PolicyMaintenanceLease>, PolicyMaintenancePersistenceError>
    loadMaintenanceLease() = 0;
    // Stores PolicyMaintenanceValidation::canonicalData of `lease`, replacing any stored lease.
    virtual std::expected<void, PolicyMaintenancePersistenceError> writeMaintenanceLease(
        const PolicyMaintenanceLease& lease) = 0;
    // Removes the stored lease and the holder recorded beside it.
    virtual std::expected<void, PolicyMaintenancePersistenceError> removeMaintenanceLease() = 0;
    // The recorded holder of the stored lease, none when none is recorded.
    virtual std::expected<std::optional<PolicyMaintenanceLeaseHolder>, PolicyMaintenancePersistenceError>
    loadMaintenanceLeaseHolder() = 0;
    // Records `holder`, replacing any recorded one.
    virtual std::expected<void, PolicyMaintenancePersistenceError> writeMaintenanceLeaseHolder(
        const PolicyMaintenanceLeaseHolder& holder) = 0;
    virtual std::expected<std::optional<PolicyTransactionDirectoryIdentity>, PolicyMaintenancePersistenceError>
    serviceTransactionDirectoryIdentity() = 0;
};

} // namespace quenlith::policy
