#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"

namespace quenlith::lifecycle {

// The platform files of a product transaction (PolicyPlatformFiles): the tool stand-ins and the trust
// anchors, installed from the candidate application with the daemon, put back by a rollback, and
// removed last by a product removal (or by a rerun of a removal stopped after its journal went).
class PolicyPlatformFileSteps {
public:
    PolicyPlatformFileSteps(const PolicyServiceTransactionConfiguration& configuration,
                            const PolicyTransactionFiles& files, platform::log::Logger logger);

    // Those installed now, by name with their digests; unsafeState for one that is not a fixed file of
    // its mode.
    PolicyLifecycleResult<std::map<std::string, std::string>> installedPlatformFiles() const;
    // Copies those the journal records as installed into the transaction directory.
    PolicyLifecycleResult<void> savePriorPlatformFiles(const PolicyLifecycleJournal& journal) const;
    // Installs the candidate's (each checked against the manifest) and removes the recorded ones the
    // candidate no longer carries.
    PolicyLifecycleResult<void> installPlatformFiles(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> verifyPlatformFiles(const PolicyLifecycleJournal& journal) const;
    // Puts back those installed when the transaction began (and removes what it added, but for trust
    // anchors that were not there before: see removeAddedTrustAnchors).
    PolicyLifecycleResult<void> restorePlatformFiles(const PolicyLifecycleJournal& journal) const;
    // The last step of a rollback: trust anchors the transaction installed where there were none go,
    // now that nothing they vouch for is in place any more.
    PolicyLifecycleResult<void> removeAddedTrustAnchors(const PolicyLifecycleJournal& journal) const;
    // After a product removal: the trust anchors go at once, the tools once nothing of the removal
    // that may still run them runs any more (PolicyPlatformRetirement).
    PolicyLifecycleResult<void> removePlatformFiles(const PolicyLifecycleJournal& journal) const;
    // The desktop entry, then the tools and the trust anchors that `isProducts` accepts (by name and
    // digest), once nothing else of the product is left.
    PolicyLifecycleResult<void> retirePlatformFiles(
        const std::function<bool(const std::string& name, const std::string& digest)>& isProducts) const;
    // A product removal run again after it stopped once its journal and Guardian's state folder were
    // gone: nothing of the product is left but its group, desktop entry, tools and trust anchors (and an
    // empty state folder), which go now. False, changing nothing, when anything else of the product is there
    // or this is not a product removal.
    PolicyLifecycleResult<bool> finishEndedProductRemoval() const;

private:
    void removeEmptyToolFolders() const;

    const PolicyTransactionFiles& files_;
    platform::layout::Layout layout_;
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    std::filesystem::path resources_;
    std::optional<PolicyProductManifest> productManifest_;
    std::optional<std::string> removalDeclarationSHA256_;
    platform::log::Logger logger_;
};

} // namespace quenlith::lifecycle
