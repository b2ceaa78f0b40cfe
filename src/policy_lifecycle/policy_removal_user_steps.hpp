#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/code_signing.hpp"
#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_product_bundles.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"
#include "policy_lifecycle/policy_user_storage_cleanup_interface.hpp"

namespace quenlith::lifecycle {

// The steps of a product removal that run in the controller's own process: the check of their home
// before anything is removed, and the clean-up of it once the product is gone. Root starts each as
// that user through "launchctl asuser" running the package's own tool, which drops to the user before
// it looks at anything in the home.
class PolicyRemovalUserSteps {
public:
    static constexpr std::string_view lifecycleToolResource = "QuenlithProductLifecycle";

    // Takes the configuration's per-user cleanup runner, check and storage cleanup.
    PolicyRemovalUserSteps(PolicyServiceTransactionConfiguration& configuration, const PolicyTransactionFiles& files,
                           const PolicyTransactionJournal& journal, const PolicyServiceControl& control,
                           const PolicyProductStaging& staging, const PolicyProductBundles& bundles);
    PolicyRemovalUserSteps(const PolicyRemovalUserSteps&) = delete;
    PolicyRemovalUserSteps& operator=(const PolicyRemovalUserSteps&) = delete;

    // The controller the daemon's record names, none without a record (or without its folder).
    PolicyLifecycleResult<std::optional<std::uint32_t>> recordedController() const;
    // Before a product removal prepares anything: the recorded controller's home holds nothing that
    // would stop the per-user cleanup (as that user, changing nothing). Nothing to check for another
    // package, or without a controller. Its refusal says in words what to mend.
    PolicyLifecycleResult<void> checkSelectedUser() const;
    PolicyLifecycleResult<void> cleanupSelectedUser(const PolicyLifecycleJournal& journal) const;
    // The action "cleanup-user-current": run as root, drops to the removal's controller and runs the
    // storage cleanup in their home. The process keeps that user's identity afterwards.
    PolicyLifecycleResult<void> cleanupSelectedUserCurrent() const;
    // The action "check-user-current": run as root, drops to the recorded controller and checks their
    // home as the storage cleanup would walk it, removing nothing. The process keeps that identity.
    PolicyLifecycleResult<void> checkSelectedUserCurrent() const;

private:
    // Runs this package's lifecycle tool with `action` as the user `uid` ("launchctl asuser"); a
    // failure raises the tool's own cause when it gave one (raises).
    void runUserStep(std::uint32_t uid, std::string_view action) const;

    const PolicyTransactionFiles& files_;
    const PolicyTransactionJournal& journal_;
    const PolicyServiceControl& control_;
    const PolicyProductStaging& staging_;
    const PolicyProductBundles& bundles_;
    platform::layout::Layout layout_;
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    gid_t expectedGroup_;
    std::filesystem::path resources_;
    std::optional<std::string> removalDeclarationSHA256_;
    platform::codesign::CodeSigning signing_;
    PolicyUserCleanupRunner userCleanupRunner_;
    PolicyUserCleanupCheck userCleanupCheck_;
    std::shared_ptr<const PolicyUserStorageCleanup> userStorageCleanup_;
};

} // namespace quenlith::lifecycle
