/*
 * Admits and checks a product package before it is installed, and ends the admission when the
 * installation fails. prepareProductPackage reserves the coordinator under its lock, then consults
 * the user, the daemon and the package tools with the lock released. Each refusal after the
 * reservation goes through productInstallationFailed, which gives it back. Success keeps the
 * reservation, so other operations stay refused until it is cleared. The removal path uses
 * verifyInstaller for its own package too.
 */
#include <string_view>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "update/policy_maintenance_coordinator.hpp"

namespace quenlith::update {

namespace {

constexpr std::string_view kVerificationFailed = "A package installer verification step failed.";

// Exactly one line of pkgutil's report names a Developer ID Installer leaf of the maker's team. The
// two texts anywhere in the report would also pass another team's leaf whose subject holds them.
bool namesMakersInstallerLeaf(std::string_view report) {
    // The indentation and number tie the match to entry 1 of the printed certificate chain, and
    // the suffix needs the team in brackets at the very end of that same line.
    const std::string_view prefix = "    1. Developer ID Installer: ";
    const std::string suffix = " (" + std::string(storage::QuenlithUpdatePolicy::teamIdentifier) + ")";
    int leaves = 0;
    std::size_t start = 0;
    while (start < report.size()) {
        auto end = report.find('\n', start);
        // The last line may lack a newline. Using the report's end keeps it from being skipped,
        // and `start` then moves past the size, which ends the loop.
        if (end == std::string_view::npos) {
            end = report.size();
        }
        const auto line = report.substr(start, end - start);
        // The length test stops prefix and suffix from sharing characters. The prefix ends and the
        // suffix begins with a space, so a line with no name, just "Installer: (" and the team,
        // would otherwise match both with that one space.
        if (line.size() >= prefix.size() + suffix.size() && line.starts_with(prefix) && line.ends_with(suffix)) {
            ++leaves;
        }
        start = end + 1;
    }
    return leaves == 1;
}

} // namespace

std::expected<void, std::string> PolicyMaintenanceCoordinator::verifyInstaller(const std::filesystem::path& package) {
    const auto signature =
        runTool(deps_.layout.tool("/usr/sbin/pkgutil"), {"--check-signature", package.string()}, deps_.layout, deps_.toolLimits);
    if (signature.status != 0) {
        return std::unexpected(std::string(kVerificationFailed));
    }
    if (!namesMakersInstallerLeaf(signature.output)) {
        return std::unexpected(std::string("The package has the wrong Installer signing identity."));
    }
    // The signature tells who made the package; this asks whether the system's own policy accepts
    // it for installation.
    const auto assessment = runTool(deps_.layout.tool("/usr/sbin/spctl"),
                                    {"--assess", "--type", "install", "--verbose=4", package.string()}, deps_.layout,
                                    deps_.toolLimits);
    if (assessment.status != 0) {
        return std::unexpected(std::string(kVerificationFailed));
    }
    return {};
}

std::expected<void, std::string> PolicyMaintenanceCoordinator::prepareProductPackage(const std::filesystem::path& package,
                                                                                     bool fromSetup) {
    {
        platform::locks::LockGuard guard(lock_);
        // `fromSetup` waives only the inFlight_ test; an active installation or a starting session
        // still refuses. Test and reservation share one lock, so of two simultaneous callers only
        // one gets through.
        if (productInstallationActive_ || (inFlight_ && !fromSetup) || sessionStartsInFlight_ != 0) {
            return std::unexpected(std::string("Wait for the current operation to finish before updating."));
        }
        productInstallationActive_ = true;
        // Marks the reservation as made here. Without it productInstallationFailed would return
        // early and productInstallationActive_ would stay set after a refusal.
        productPackageAdmitted_ = true;
    }
    // productInstallationFailed takes lock_, so this must be called with the lock released.
    auto fail = [this](std::string message) -> std::expected<void, std::string> {
        productInstallationFailed(message);
        return std::unexpected(std::move(message));
    };

    if (deliberatelyRemoved()) {
        const auto answer = ask(platform::shell::ModalAlert{
            "Install Guardian with this update?",
            "Quenlith updates include Guardian. You previously removed it. Continuing will reinstall it.",
            {"Update and Install Guardian", "Cancel"}});
        if (answer != "Update and Install Guardian") {
            return fail("Update cancelled.");
        }
    }
    if (!footprintAbsent()) {
        // A daemon that does not answer does not hold the update back: the package checks still run.
        if (const auto status = deps_.policy->status()) {
            if (status->phase != policy::PolicyPhase::idle) {
                return fail("Wait for the current focus session to finish before updating.");
            }
            // The import is tried only when the daemon authorised the details and an import
            // function is set. If it fails, the update stops before the package is examined.
            if (status->detailsAuthorized && deps_.importPendingCompletion && !deps_.importPendingCompletion()) {
                diagnostics_.error("event=product_installer_completion_pending");
                return fail("Quenlith could not save or confirm the previous session result. Reopen Quenlith and try "
                            "the update again.");
            }
        }
    }
    if (auto verified = verifyInstaller(package); !verified) {
        return fail(std::move(verified.error()));
    }
    {
        platform::locks::LockGuard guard(lock_);
        operation_ = "installing";
        operationMessage_ =
            "Installing Quenlith. Approve the administrator prompt if requested; the app will restart automatically.";
    }
    diagnostics_.info("event=product_installer_prepared");
    return {};
}

// A repeated call changes nothing: the first one clears both flags, so the second returns early
// and the first message stays.
void PolicyMaintenanceCoordinator::productInstallationFailed(const std::string& message) {
    platform::locks::LockGuard guard(lock_);
    // Only a product installation this coordinator admitted ends here; a removal's installer holds the
    // same flag and ends through its own completion.
    if (!productInstallationActive_ || !productPackageAdmitted_) {
        return;
    }
    productInstallationActive_ = false;
    productPackageAdmitted_ = false;
    operation_ = "error";
    operationMessage_ = message;
}

} // namespace quenlith::update
