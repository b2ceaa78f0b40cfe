#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The daemon's side of a service transaction: the points at which the daemon must learn where the
// transaction stands. `device` and `inode` name the transaction's private directory, to which the
// daemon bound the maintenance ticket. Every failure is a transaction error (healthFailed for anything
// the daemon does or fails to do). The lifecycle tool's daemon connection implements it.
class PolicyLifecycleMaintenanceAuthority {
public:
    virtual ~PolicyLifecycleMaintenanceAuthority() = default;

    virtual PolicyLifecycleResult<void> adoptLegacyProduct(const std::string& transactionID,
                                                           const std::string& manifestSHA256, std::uint64_t device,
                                                           std::uint64_t inode) = 0;
    virtual PolicyLifecycleResult<void> enroll(const std::string& transactionID, std::uint32_t controllerUID,
                                               std::uint64_t device, std::uint64_t inode) = 0;
    virtual PolicyLifecycleResult<void> advance(const std::string& transactionID, std::uint64_t device,
                                                std::uint64_t inode) = 0;
    // `phase` is "cleanup_authorized", "committed" or "rolled_back".
    virtual PolicyLifecycleResult<void> finish(const std::string& transactionID, std::string_view phase,
                                               std::uint64_t device, std::uint64_t inode) = 0;
};

// Opens a fresh connection to the daemon as maintenance authority.
using PolicyLifecycleAuthorityFactory =
    std::function<PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleMaintenanceAuthority>>()>;

} // namespace quenlith::lifecycle
