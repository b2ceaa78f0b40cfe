#pragma once

#include <filesystem>

#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The removal of the product's files from one user's home, run by the per-user cleanup of a product
// removal after the process has become that user. `all` also removes the user's data (the removal
// scope "product_erase"); `installation` keeps the state file and the downloaded model.
class PolicyUserStorageCleanup {
public:
    enum class Scope { installation, all };

    virtual ~PolicyUserStorageCleanup() = default;
    virtual PolicyLifecycleResult<void> run(Scope scope, const std::filesystem::path& home) const = 0;
    // Whether `run` would get through what it walks in `home`, changing nothing: the check a product
    // removal makes before it removes anything.
    virtual PolicyLifecycleResult<void> check(const std::filesystem::path& home) const = 0;
    // Then takes the product's items out of the user's dock.
    virtual PolicyLifecycleResult<void> runDockCleanup() const = 0;
};

} // namespace quenlith::lifecycle
