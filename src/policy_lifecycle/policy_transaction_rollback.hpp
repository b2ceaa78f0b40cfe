#pragma once

#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_platform_file_steps.hpp"
#include "policy_lifecycle/policy_product_bundles.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"

namespace quenlith::lifecycle {

// Putting the state recorded before a transaction back, and finishing the rolled-back transaction.
// Every step first looks whether the installed file already is the prior one, so an interrupted
// rollback simply runs again.
class PolicyTransactionRollback {
public:
    PolicyTransactionRollback(const PolicyServiceTransactionConfiguration& configuration,
                              const PolicyTransactionFiles& files, const PolicyTransactionJournal& journal,
                              const PolicyServiceControl& control, const PolicyPlatformFileSteps& platform,
                              const PolicyProductStaging& staging, const PolicyProductBundles& bundles,
                              platform::log::Logger logger);
    PolicyTransactionRollback(const PolicyTransactionRollback&) = delete;
    PolicyTransactionRollback& operator=(const PolicyTransactionRollback&) = delete;

    // Puts the state recorded before the transaction back; journal phases rolling_back, rolled_back.
    PolicyLifecycleResult<void> rollback(const PolicyLifecycleJournal& journal) const;
    // Cleans the rolled-back (or never applied) transaction up and tells the daemon it ended.
    PolicyLifecycleResult<void> finishReconciledRollback(const PolicyLifecycleJournal& journal) const;
    // Both, logged as the rollback's outcome.
    PolicyLifecycleResult<void> rollbackAndFinish(const PolicyLifecycleJournal& journal) const;

private:
    const PolicyTransactionFiles& files_;
    const PolicyTransactionJournal& journal_;
    const PolicyServiceControl& control_;
    const PolicyPlatformFileSteps& platform_;
    const PolicyProductStaging& staging_;
    const PolicyProductBundles& bundles_;
    PolicyServicePaths paths_;
    bool legacyBridge_;
    platform::log::Logger logger_;
};

} // namespace quenlith::lifecycle
