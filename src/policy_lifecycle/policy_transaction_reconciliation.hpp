#pragma once

#include <optional>
#include <string>

#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_codes.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_service_candidate.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"
#include "policy_lifecycle/policy_transaction_rollback.hpp"

namespace quenlith::lifecycle {

// What a reconciliation settled, read later in the same run.
struct PolicyReconciliationOutcome {
    bool recoveredUnpublishedPreparation = false;
    bool recoveredRollback = false;
    // A removal's preparation that an earlier run began is pending: the run completes it under the
    // approval that run claimed, and the removal then goes on.
    bool resumedRemovalPreparation = false;
    friend bool operator==(const PolicyReconciliationOutcome&, const PolicyReconciliationOutcome&) = default;
};

// Settling a transaction an earlier run left behind, before anything new is prepared.
class PolicyTransactionReconciliation {
public:
    PolicyTransactionReconciliation(const PolicyServiceTransactionConfiguration& configuration,
                                    const PolicyTransactionFiles& files, const PolicyTransactionJournal& journal,
                                    const PolicyServiceControl& control, const PolicyProductStaging& staging,
                                    const PolicyTransactionRollback& rollback, platform::log::Logger logger);
    PolicyTransactionReconciliation(const PolicyTransactionReconciliation&) = delete;
    PolicyTransactionReconciliation& operator=(const PolicyTransactionReconciliation&) = delete;

    // Set by reconcileExisting.
    PolicyReconciliationOutcome outcome;

    // Settles a transaction an earlier run left behind: true when it must be finished forward (and
    // nothing new may be prepared), false when nothing is pending any more.
    PolicyLifecycleResult<bool> reconcileExisting(PolicyLifecycleOperation operation,
                                                  const PolicyServiceCandidate& candidate);

private:
    // The steps of reconcileExisting (each raises): a transaction directory without a journal (a begin
    // that ended before it published its journal, or a clean-up that ended half-way); the journal is
    // this package's; an installation whose daemon enrolled the controller before the run ended; and
    // the journal's own recovery action taken.
    bool reconcileWithoutJournal();
    void requireThisPackagesJournal(const PolicyLifecycleJournal& journal, PolicyLifecycleOperation operation,
                                    const PolicyServiceCandidate& candidate) const;
    bool enrolledBeforeItEnded(const PolicyLifecycleJournal& journal) const;
    bool settle(const PolicyLifecycleJournal& journal);
    // Removes the empty staging directories an unpublished preparation left (raises).
    void removeUnpublishedStaging() const;
    // Reports the end of a transaction whose folder is gone but whose lease the daemon still holds in
    // "cleanup_authorized" (raises).
    void finishEndedTransactionLease() const;

    const PolicyTransactionFiles& files_;
    const PolicyTransactionJournal& journal_;
    const PolicyServiceControl& control_;
    const PolicyProductStaging& staging_;
    const PolicyTransactionRollback& rollback_;
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    gid_t expectedGroup_;
    std::optional<PolicyProductManifest> productManifest_;
    bool legacyBridge_;
    std::optional<std::string> removalDeclarationSHA256_;
    platform::log::Logger logger_;
};

} // namespace quenlith::lifecycle
