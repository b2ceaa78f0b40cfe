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
    virtual std::expected<void, PolicyMaintenancePersistenceError> removeMaintenanceLease() = 0;
    virtual std::expected<std::optional<PolicyTransactionDirectoryIdentity>, PolicyMaintenancePersistenceError>
    serviceTransactionDirectoryIdentity() = 0;
};

} // namespace quenlith::policy
