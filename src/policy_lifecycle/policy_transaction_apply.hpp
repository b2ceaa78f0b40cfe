#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_codes.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_lifecycle_maintenance_authority_interface.hpp"
#include "policy_lifecycle/policy_platform_file_steps.hpp"
#include "policy_lifecycle/policy_product_bundles.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_removal_user_steps.hpp"
#include "policy_lifecycle/policy_service_candidate.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"
#include "policy_lifecycle/policy_transaction_rollback.hpp"

namespace quenlith::lifecycle {

// Carrying a prepared transaction forward to committed, one durable phase at a time, and cleaning
// up. Every step looks at the disk first, so a run interrupted anywhere is resumed by the next one.
class PolicyTransactionApply {
public:
    PolicyTransactionApply(const PolicyServiceTransactionConfiguration& configuration,
                           const PolicyTransactionFiles& files, const PolicyTransactionJournal& journal,
                           const PolicyServiceControl& control, const PolicyPlatformFileSteps& platform,
                           const PolicyProductStaging& staging, const PolicyProductBundles& bundles,
                           const PolicyRemovalUserSteps& userSteps, const PolicyTransactionRollback& rollback,
                           platform::log::Logger logger);
    PolicyTransactionApply(const PolicyTransactionApply&) = delete;
    PolicyTransactionApply& operator=(const PolicyTransactionApply&) = delete;

    // Carries the prepared transaction to committed and cleans up; any failure after the entry
    // checks rolls it back and reports the first error. `client` is needed for a removal's first step.
    PolicyLifecycleResult<void> applyAndCommit(const std::shared_ptr<PolicyLifecycleMaintenanceAuthority>& client,
                                               const PolicyServiceCandidate& candidate) const;
    // Whether the machine already holds what this transaction's package installs (its daemon and
    // plist, and with a manifest its application, runtime agent and platform files), or for a removal
    // no longer holds what it removes.
    PolicyLifecycleResult<bool> installedIsCandidate(PolicyLifecycleOperation operation,
                                                     const PolicyServiceCandidate& candidate) const;
    // None without a journal; whether the pending product transaction belongs to the legacy adapter.
    PolicyLifecycleResult<std::optional<bool>> pendingProductUsesLegacyAdapter() const;
    // Whether the pending transaction is a prepared removal whose first step still needs the daemon's
    // connection: not once the daemon's lease records that it authorised this removal's clean-up.
    PolicyLifecycleResult<bool> pendingRemovalRequiresLiveAuthority() const;

private:
    void applyService(PolicyLifecycleJournal& journal, const std::shared_ptr<PolicyLifecycleMaintenanceAuthority>& client) const;
    void applyRemoval(PolicyLifecycleJournal& journal, const std::shared_ptr<PolicyLifecycleMaintenanceAuthority>& client) const;
    PolicyLifecycleResult<void> adoptLegacyProduct(PolicyLifecycleJournal& journal) const;

    const PolicyTransactionFiles& files_;
    const PolicyTransactionJournal& journal_;
    const PolicyServiceControl& control_;
    const PolicyPlatformFileSteps& platform_;
    const PolicyProductStaging& staging_;
    const PolicyProductBundles& bundles_;
    const PolicyRemovalUserSteps& userSteps_;
    const PolicyTransactionRollback& rollback_;
    platform::layout::Layout layout_;
    PolicyServicePaths paths_;
    std::optional<PolicyProductManifest> productManifest_;
    bool legacyBridge_;
    std::optional<std::string> removalDeclarationSHA256_;
    platform::log::Logger logger_;
};

} // namespace quenlith::lifecycle
