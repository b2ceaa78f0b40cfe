#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/code_signing.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_platform_file_steps.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "policy_lifecycle/policy_product_transaction_state.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::lifecycle {

// The product half of a transaction: the checks of the installed bundles and the volume, the private
// staging directory beside the installed application, the staged candidates, the bundle signature
// checks and the legacy bridge state.
class PolicyProductStaging {
public:
    // The private staging directory beside the installed application and what it may hold.
    static constexpr std::string_view stagingPrefix = ".Quenlith-install-";
    static constexpr std::string_view stagedApplicationName = "candidate.app";
    static constexpr std::string_view stagedRuntimeName = "candidate.runtime.app";
    static constexpr std::string_view bridgeStateName = "bridge.json";
    static constexpr std::string_view savedLeaseName = "lease.saved.json";
    // Inside the package's resources and the bundles.
    static constexpr std::string_view candidateApplicationResource = "Candidate/Quenlith.app";
    static constexpr std::string_view runtimeInApplication = "Contents/Helpers/QuenlithRuntime.app";
    // Minimum free space for a product beside its two bundles.
    static constexpr std::uint64_t stagingReserveBytes = 67108864;

    // Takes the configuration's bundle verifiers, with the signature checks as their defaults.
    PolicyProductStaging(PolicyServiceTransactionConfiguration& configuration, const PolicyTransactionFiles& files,
                         const PolicyPlatformFileSteps& platform);
    PolicyProductStaging(const PolicyProductStaging&) = delete;
    PolicyProductStaging& operator=(const PolicyProductStaging&) = delete;

    const PolicyBundleVerifier& applicationVerifier() const { return applicationVerifier_; }
    const PolicyBundleVerifier& runtimeVerifier() const { return runtimeVerifier_; }

    // The product half of a new transaction, none without a manifest or a product-removing scope;
    // `stagingIdentity` receives the staging directory's identity as soon as it exists.
    PolicyLifecycleResult<std::optional<PolicyProductTransactionState>> prepareProduct(
        const std::string& transactionID, const std::optional<policy::PolicyProductScope>& removalScope,
        std::optional<PolicyDirectoryIdentity>& stagingIdentity) const;
    std::filesystem::path stagingDirectory(const std::string& transactionID) const;
    // The runtime agent's own stage, a private directory of the same name inside the runtime's folder:
    // /opt and /var/lib may lie on file systems of their own, and a bundle only ever moves by a rename
    // within the file system it is going to.
    std::filesystem::path runtimeStagingDirectory(const std::string& transactionID) const;
    // That stage, made first when `create` and it is not there, once the runtime's folder holds nothing
    // else; when not made, the path of the absent stage.
    PolicyLifecycleResult<std::filesystem::path> verifiedRuntimeStaging(const PolicyLifecycleJournal& journal,
                                                                        bool create) const;
    // The journal's staging directory, when it is the private directory the product half records.
    PolicyLifecycleResult<std::filesystem::path> verifiedStaging(const PolicyLifecycleJournal& journal) const;
    // Copies the candidate bundles into the staging directory and checks them against the manifest
    // (raises).
    void stageCandidates(const PolicyLifecycleJournal& journal) const;
    // "bridge.json" of the legacy adapter, written once into the staging directory (raises).
    void writeBridgeState(const std::string& transactionID, const PolicyProductTransactionState& product,
                          const std::string& priorPolicySHA256, const std::string& priorPolicyMirrorSHA256) const;
    // The prior policy slots and the maintenance lease, saved into the staging directory (raises).
    void saveLegacyFiles(const PolicyLifecycleJournal& journal) const;
    // "bridge.json" of the journal's staging directory, read back strictly (every failure unsafeState).
    PolicyLifecycleResult<PolicyLegacyProductState> readLegacyProductState(const PolicyLifecycleJournal& journal) const;
    // The product half was made by this lifecycle build (unsafeState otherwise).
    PolicyLifecycleResult<void> validateProductOwner(const PolicyLifecycleJournal& journal) const;

private:
    // The steps of prepareProduct (each raises): the installed bundles are the product's and not newer
    // than the candidate; the volume holds the candidate beside them; the staging directory is made
    // (`stagingIdentity` set as soon as it exists); the prior bundles and the candidate are recorded.
    void checkInstalledBundles() const;
    void checkFreeSpace(const std::filesystem::path& parent) const;
    void makeStagingDirectory(const std::filesystem::path& staging,
                              std::optional<PolicyDirectoryIdentity>& stagingIdentity) const;
    void recordPriorBundles(PolicyProductTransactionState& product, const std::filesystem::path& staging,
                            bool removesProduct) const;
    void describeCandidate(PolicyProductTransactionState& product) const;

    const PolicyTransactionFiles& files_;
    const PolicyPlatformFileSteps& platform_;
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    gid_t expectedGroup_;
    std::filesystem::path resources_;
    std::optional<PolicyProductManifest> productManifest_;
    bool legacyBridge_;
    std::optional<std::string> removalDeclarationSHA256_;
    std::optional<std::string> lifecycleClientCDHash_;
    platform::codesign::CodeSigning signing_;
    PolicyBundleVerifier applicationVerifier_;
    PolicyBundleVerifier runtimeVerifier_;
};

} // namespace quenlith::lifecycle
