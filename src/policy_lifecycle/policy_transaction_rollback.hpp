#pragma once

#include <filesystem>
#include <string>

#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_platform_file_steps.hpp"
#include "policy_lifecycle/policy_product_bundles.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"
#include "policyd/session_runtime/policy_store.hpp"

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
    // The steps of rollback (each raises): a policy slot restored from its saved copy (or already
    // holding the recorded digest), the prior daemon put back, the legacy adapter's saved state put
    // back (the journal in its legacy form, which the steps after read), the prior property list put
    // back and the prior daemon loaded, and the slots a first installation's daemon wrote removed.
    std::filesystem::path slotPath(policyd::PolicyStoreSlot slot) const;
    void restoreSlot(const std::filesystem::path& saved, const std::filesystem::path& slot,
                     const std::string& digest) const;
    void restoreDaemon(const PolicyLifecycleJournal& current) const;
    PolicyLifecycleJournal restoreLegacyState(const PolicyLifecycleJournal& current) const;
    void restoreDefinitionAndLoad(const PolicyLifecycleJournal& effective) const;
    void removeInstallSlots(const PolicyLifecycleJournal& effective) const;
    // After a first installation rolled back: the status its daemon published and the state folder
    // it made, so that nothing of it is left.
    void removeFirstInstallationTraces(const PolicyLifecycleJournal& journal) const;

    const PolicyTransactionFiles& files_;
    const PolicyTransactionJournal& journal_;
    const PolicyServiceControl& control_;
    const PolicyPlatformFileSteps& platform_;
    const PolicyProductStaging& staging_;
    const PolicyProductBundles& bundles_;
    PolicyServicePaths paths_;
    platform::layout::Layout layout_;
    bool legacyBridge_;
    platform::log::Logger logger_;
};

} // namespace quenlith::lifecycle
