#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/codesign/code_signing.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_application_quit.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"

namespace quenlith::lifecycle {

// Exchanging the application and runtime agent bundles with their staged copies, putting the prior
// ones back, retiring native hosts and cleaning the staging directories up. Every move is an atomic
// rename within one file system (the application's stage lies beside the application, the runtime
// agent's inside the runtime's folder), proven by tree digests before and after.
class PolicyProductBundles {
public:
    static constexpr std::string_view nativeHostExecutable = "Contents/Helpers/QuenlithNativeHost";
    static constexpr std::string_view lsregisterTool =
        "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";

    // Takes the configuration's native host process verifier, with the signature check as its default.
    PolicyProductBundles(PolicyServiceTransactionConfiguration& configuration, const PolicyTransactionFiles& files,
                         const PolicyTransactionJournal& journal, const PolicyServiceControl& control,
                         const PolicyProductStaging& staging, const PolicyApplicationQuit& application,
                         platform::log::Logger logger);
    PolicyProductBundles(const PolicyProductBundles&) = delete;
    PolicyProductBundles& operator=(const PolicyProductBundles&) = delete;

    PolicyLifecycleResult<void> exchangeProductApplication(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> exchangeProductRuntime(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> verifyProductApplication(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> restoreProductApplication(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> restoreProductRuntime(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> removeProductRuntime(const PolicyLifecycleJournal& journal) const;
    // Stops every native-messaging host started from the application copy at `application`.
    PolicyLifecycleResult<void> retireNativeHosts(const std::filesystem::path& application) const;
    PolicyLifecycleResult<void> cleanupProductStaging(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> finishProductCleanup(PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> removeEmptyRuntimeParent() const;

private:
    // Takes the staged bundle `bundleName` out of `stage` (whose entries are `names`), through its
    // removal name; unless `anyContent`, only when it is the candidate or the prior bundle (raises).
    void removeStagedBundle(const std::filesystem::path& stage, const std::set<std::string>& names,
                            std::string_view bundleName, const std::optional<std::string>& candidate,
                            const std::optional<std::string>& prior, bool anyContent, bool retire) const;
    // The runtime agent's stage of the transaction, and what it holds, removed (raises).
    void cleanupRuntimeStaging(const PolicyLifecycleJournal& withProduct, bool anyContent) const;

    const PolicyTransactionFiles& files_;
    const PolicyTransactionJournal& journal_;
    const PolicyServiceControl& control_;
    const PolicyProductStaging& staging_;
    const PolicyApplicationQuit& application_;
    PolicyServicePaths paths_;
    bool legacyBridge_;
    platform::codesign::CodeSigning signing_;
    PolicyProcessVerifier nativeHostProcessVerifier_;
    platform::log::Logger logger_;
};

} // namespace quenlith::lifecycle
