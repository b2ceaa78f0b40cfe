#pragma once

#include <string_view>

#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_application_quit.hpp"
#include "policy_lifecycle/policy_kept_prior_copies.hpp"
#include "policy_lifecycle/policy_platform_file_steps.hpp"
#include "policy_lifecycle/policy_product_bundles.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_removal_user_steps.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_apply.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"
#include "policy_lifecycle/policy_transaction_preparation.hpp"
#include "policy_lifecycle/policy_transaction_reconciliation.hpp"
#include "policy_lifecycle/policy_transaction_rollback.hpp"

namespace quenlith::lifecycle {

// The root-side object of one service transaction, composed of collaborators that each own their
// part: the file-safety operations on the transaction's paths (files), the journal file, the daemon
// and the tools it runs (control), the platform files, the product's staging and bundles, the user's
// application, the removal's per-user steps, and the preparation, reconciliation, apply and rollback
// built on them. Each collaborator is made from the configuration and the ones before it, in the
// order of the members below. Single-threaded; one object per lifecycle run.
class PolicyServiceTransaction {
public:
    static constexpr std::string_view logSubsystem = "com.quenlith.guardian";
    static constexpr std::string_view logCategory = "lifecycle";

    explicit PolicyServiceTransaction(PolicyServiceTransactionConfiguration configuration);
    PolicyServiceTransaction(const PolicyServiceTransaction&) = delete;
    PolicyServiceTransaction& operator=(const PolicyServiceTransaction&) = delete;

    const PolicyServicePaths& paths() const { return files_.paths(); }
    const PolicyTransactionFiles& files() const { return files_; }
    const PolicyTransactionJournal& journal() const { return journal_; }
    const PolicyServiceControl& control() const { return control_; }
    const PolicyPlatformFileSteps& platform() const { return platform_; }
    const PolicyProductStaging& staging() const { return staging_; }
    const PolicyApplicationQuit& application() const { return application_; }
    const PolicyProductBundles& bundles() const { return bundles_; }
    const PolicyRemovalUserSteps& userSteps() const { return userSteps_; }
    const PolicyTransactionPreparation& preparation() const { return preparation_; }
    const PolicyTransactionRollback& rollback() const { return rollback_; }
    PolicyTransactionReconciliation& reconciliation() { return reconciliation_; }
    const PolicyTransactionReconciliation& reconciliation() const { return reconciliation_; }
    const PolicyTransactionApply& apply() const { return apply_; }
    const PolicyKeptPriorCopies& keptCopies() const { return keptCopies_; }

private:
    PolicyTransactionFiles files_;
    PolicyTransactionJournal journal_;
    PolicyServiceControl control_;
    PolicyPlatformFileSteps platform_;
    PolicyProductStaging staging_;
    PolicyApplicationQuit application_;
    PolicyProductBundles bundles_;
    PolicyRemovalUserSteps userSteps_;
    PolicyTransactionPreparation preparation_;
    PolicyTransactionRollback rollback_;
    PolicyTransactionReconciliation reconciliation_;
    PolicyTransactionApply apply_;
    PolicyKeptPriorCopies keptCopies_;
};

} // namespace quenlith::lifecycle
