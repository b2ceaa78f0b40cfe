#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "policy_lifecycle/policy_active_repair.hpp"
#include "policy_lifecycle/policy_lifecycle_codes.hpp"
#include "policy_lifecycle/policy_platform_file_steps.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_service_candidate.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

// The first half of a service transaction: the checks before a begin, the begin that publishes the
// journal in phase preparing, and the completion that stages and saves everything a rollback needs.
class PolicyTransactionPreparation {
public:
    PolicyTransactionPreparation(const PolicyServiceTransactionConfiguration& configuration,
                                 const PolicyTransactionFiles& files, const PolicyTransactionJournal& journal,
                                 const PolicyServiceControl& control, const PolicyPlatformFileSteps& platform,
                                 const PolicyProductStaging& staging);
    PolicyTransactionPreparation(const PolicyTransactionPreparation&) = delete;
    PolicyTransactionPreparation& operator=(const PolicyTransactionPreparation&) = delete;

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
        PolicyLifecycleOperation operation, const std::string& transactionID, const PolicyServiceCandidate& candidate,
        const std::optional<PolicyActiveRepairProof>& activeRepairProof,
        const std::optional<policy::PolicyProductScope>& removalScope,
        const std::optional<std::uint32_t>& enrollmentControllerUID) const;
    // Stages the candidates, saves the prior files and moves the journal to prepared.
    PolicyLifecycleResult<void> completePreparation() const;

private:
    // The steps of beginPreparation (each raises): the checks before anything is made (the support
    // directory made for a first installation is named in `supportMade`), the transaction directory
    // (`created` set as soon as it exists), the journal in phase preparing with the digests of what
    // will be replaced, and the legacy adapter's product half moved into its bridge state.
    void checkBeforeBegin(PolicyLifecycleOperation operation, bool removesProduct, policyd::PolicyStore& store,
                          std::optional<PolicyDirectoryIdentity>& supportMade) const;
    void createTransactionDirectory(std::optional<PolicyDirectoryIdentity>& created) const;
    PolicyLifecycleJournal preparingJournal(PolicyLifecycleOperation operation, const std::string& transactionID,
                                            const PolicyServiceCandidate& candidate) const;
    void bridgeProductHalf(PolicyLifecycleJournal& journal, bool& bridgeWritten) const;
    void cleanupFailedBegin(const std::optional<PolicyDirectoryIdentity>& transactionIdentity,
                            const std::optional<PolicyDirectoryIdentity>& stagingIdentity,
                            const std::filesystem::path& staging, bool bridgeWritten) const;

    const PolicyTransactionFiles& files_;
    const PolicyTransactionJournal& journal_;
    const PolicyServiceControl& control_;
    const PolicyPlatformFileSteps& platform_;
    const PolicyProductStaging& staging_;
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    gid_t expectedGroup_;
    std::optional<PolicyProductManifest> productManifest_;
    bool legacyBridge_;
};

} // namespace quenlith::lifecycle
