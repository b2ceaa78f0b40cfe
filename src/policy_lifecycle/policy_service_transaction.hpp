#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_codes.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_lifecycle_maintenance_authority_interface.hpp"
#include "policy_lifecycle/policy_lifecycle_processes.hpp"
#include "policy_lifecycle/policy_platform_file_steps.hpp"
#include "policy_lifecycle/policy_application_quit.hpp"
#include "policy_lifecycle/policy_product_bundles.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_removal_user_steps.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"
#include "policy_lifecycle/policy_user_storage_cleanup_interface.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"

namespace quenlith::lifecycle {

// The root-side object of one service transaction: every path it may touch, the owner and group
// those paths must have, the package's manifest, and the file-safety operations every transaction
// step uses. Directories are opened read-only without following a link; files without following a
// link; every change is made durable with fsync of the file and its directory; every refusal is
// unsafeState unless said otherwise. No owner, mode or link of an existing path is ever changed.
// Single-threaded; one object per lifecycle run.
class PolicyServiceTransaction {
public:
    static constexpr std::string_view logSubsystem = "com.quenlith.guardian";
    static constexpr std::string_view logCategory = "lifecycle";

    explicit PolicyServiceTransaction(PolicyServiceTransactionConfiguration configuration);
    PolicyServiceTransaction(const PolicyServiceTransaction&) = delete;
    PolicyServiceTransaction& operator=(const PolicyServiceTransaction&) = delete;

    // Set by reconciliation; read later in the same run.
    bool recoveredUnpublishedPreparation = false;
    bool recoveredRollback = false;
    // A removal's preparation that an earlier run began is pending: the run completes it under the
    // approval that run claimed, and the removal then goes on.
    bool resumedRemovalPreparation = false;

    const std::filesystem::path& resources() const { return resources_; }
    const std::optional<PolicyProductManifest>& productManifest() const { return productManifest_; }
    bool legacyBridge() const { return legacyBridge_; }
    const std::optional<std::string>& removalDeclarationSHA256() const { return removalDeclarationSHA256_; }
    const std::optional<std::string>& lifecycleClientCDHash() const { return lifecycleClientCDHash_; }
    const PolicyServicePaths& paths() const { return paths_; }
    uid_t expectedOwner() const { return expectedOwner_; }
    gid_t expectedGroup() const { return expectedGroup_; }
    const platform::layout::Layout& layout() const { return layout_; }
    const platform::codesign::CodeSigning& signing() const { return signing_; }
    const platform::log::Logger& logger() const { return logger_; }
    const PolicyTransactionFiles& files() const { return files_; }
    const PolicyTransactionJournal& journal() const { return journal_; }
    const PolicyServiceControl& control() const { return control_; }
    const PolicyPlatformFileSteps& platform() const { return platform_; }
    const PolicyProductStaging& staging() const { return staging_; }
    const PolicyApplicationQuit& application() const { return application_; }
    const PolicyProductBundles& bundles() const { return bundles_; }
    const PolicyRemovalUserSteps& userSteps() const { return userSteps_; }

    // --- Preparation ----------------------------------------------------------------------------

    // No transaction directory, and the daemon's lease, if any, is pending or claimed and unbound.
    PolicyLifecycleResult<bool> hasUnboundMaintenanceTicket() const;
    // Nothing of the service is present: no daemon or plist installed, no daemon running, and the
    // support directory absent or empty.
    PolicyLifecycleResult<bool> initialInstallationEligible() const;
    // The proof that reinstalling the candidate leaves the running session as it is.
    PolicyLifecycleResult<PolicyActiveRepairProof> proveActiveSameByteRepair(std::int64_t candidateServiceBuild,
                                                                             const std::string& candidateDaemonSHA256,
                                                                             const std::string& candidatePlistSHA256) const;
    // Creates the transaction directory (and for a product the staging directory), records the
    // digests of what will be replaced and writes the journal in phase preparing; the transaction
    // directory's identity. A refused begin leaves nothing behind unless it was already published.
    PolicyLifecycleResult<PolicyDirectoryIdentity> beginPreparation(
        PolicyLifecycleOperation operation, const std::string& transactionID,
        const std::optional<std::string>& candidateDaemonSHA256, const std::optional<std::string>& candidatePlistSHA256,
        const std::optional<PolicyActiveRepairProof>& activeRepairProof,
        const std::optional<policy::PolicyProductScope>& removalScope,
        const std::optional<std::uint32_t>& enrollmentControllerUID) const;
    // Stages the candidates, saves the prior files and moves the journal to prepared.
    PolicyLifecycleResult<void> completePreparation() const;

    // --- Reconciliation -------------------------------------------------------------------------

    // Settles a transaction an earlier run left behind: true when it must be finished forward (and
    // nothing new may be prepared), false when nothing is pending any more.
    PolicyLifecycleResult<bool> reconcileExisting(PolicyLifecycleOperation operation,
                                                  const std::optional<std::string>& candidateDaemonSHA256,
                                                  const std::optional<std::string>& candidatePlistSHA256);
    PolicyLifecycleResult<void> finishReconciledRollback(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> rollbackAndFinish(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<bool> pendingRemovalRequiresLiveAuthority() const;

    // --- Apply, commit and roll back ---------------------------------------------------------------

    // Carries the prepared transaction to committed and cleans up; any failure after the entry
    // checks rolls it back and reports the first error. `client` is needed for a removal's first step.
    PolicyLifecycleResult<void> applyAndCommit(const std::shared_ptr<PolicyLifecycleMaintenanceAuthority>& client,
                                               const std::optional<std::string>& candidateDaemonSHA256,
                                               const std::optional<std::string>& candidatePlistSHA256) const;
    // Whether the machine already holds what this transaction's package installs (its daemon and
    // plist, and with a manifest its application, runtime agent and platform files), or for a removal
    // no longer holds what it removes.
    PolicyLifecycleResult<bool> installedIsCandidate(PolicyLifecycleOperation operation,
                                                     const std::optional<std::string>& candidateDaemonSHA256,
                                                     const std::optional<std::string>& candidatePlistSHA256) const;
    // None without a journal; whether the pending product transaction belongs to the legacy adapter.
    PolicyLifecycleResult<std::optional<bool>> pendingProductUsesLegacyAdapter() const;
    // Puts the state recorded before the transaction back; journal phases rolling_back, rolled_back.
    PolicyLifecycleResult<void> rollback(const PolicyLifecycleJournal& journal) const;

    // Removes each prior copy of the application that a finished update of the user's helper kept
    // aside beside the installed one, because the helper could not remove it; the names of the
    // folders removed. Folders of runs not finished, or still in use, are left to the helper.
    PolicyLifecycleResult<std::vector<std::string>> removeKeptPriorCopies() const;
    PolicyLifecycleResult<void> adoptLegacyProduct(PolicyLifecycleJournal& journal) const;

private:
    std::filesystem::path resources_;
    platform::layout::Layout layout_;
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    gid_t expectedGroup_;
    std::optional<PolicyProductManifest> productManifest_;
    bool legacyBridge_;
    std::optional<std::string> removalDeclarationSHA256_;
    std::optional<std::string> lifecycleClientCDHash_;
    platform::codesign::CodeSigning signing_;
    platform::log::Logger logger_;
    PolicyTransactionFiles files_;
    PolicyTransactionJournal journal_;
    PolicyServiceControl control_;
    PolicyPlatformFileSteps platform_;
    PolicyProductStaging staging_;
    PolicyApplicationQuit application_;
    PolicyProductBundles bundles_;
    PolicyRemovalUserSteps userSteps_;

    void applyService(PolicyLifecycleJournal& journal, const std::shared_ptr<PolicyLifecycleMaintenanceAuthority>& client) const;
    void applyRemoval(PolicyLifecycleJournal& journal, const std::shared_ptr<PolicyLifecycleMaintenanceAuthority>& client) const;
    void cleanupFailedBegin(const std::optional<PolicyDirectoryIdentity>& transactionIdentity,
                            const std::optional<PolicyDirectoryIdentity>& stagingIdentity,
                            const std::filesystem::path& staging, bool bridgeWritten) const;
    // Removes the empty staging directories an unpublished preparation left (raises).
    void removeUnpublishedStaging() const;
    // Reports the end of a transaction whose folder is gone but whose lease the daemon still holds in
    // "cleanup_authorized" (raises).
    void finishEndedTransactionLease() const;
    // Whether the daemon's lease authorised the clean-up of the transaction folder `identity` names.
    bool cleanupAuthorizedFor(const PolicyDirectoryIdentity& identity) const;
};

} // namespace quenlith::lifecycle
