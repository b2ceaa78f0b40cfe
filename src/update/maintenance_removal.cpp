/*
 * Carries out the removal of saved data, of the installation or of both, from the request to the
 * end of the removal installer. remove reserves inFlight_, checks the session and the daemon, asks
 * for confirmation and hands over to the data deletion or to removeInstallation. That method
 * returns once the installer has started, and removalDriverEnded finishes the work on its
 * completion. inFlight_ covers the request and productInstallationActive_ the running installer,
 * so new removals stay refused after remove has returned. The user, the daemon and the installer
 * are called with lock_ released.
 */
#include <chrono>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "update/policy_maintenance_coordinator.hpp"

namespace quenlith::update {

using clients::QuenlithRemovalResult;
using policy::PolicyProductScope;

namespace {

constexpr std::string_view kFinishSession = "Finish or stop your focus session before removing Quenlith or its data.";
constexpr std::string_view kReceiptNotSaved =
    "Quenlith could not save or confirm the previous session result. Reopen Quenlith and try removal again.";

std::string scopeWord(std::optional<PolicyProductScope> scope) {
    return scope ? std::string(policy::toString(*scope)) : std::string("data");
}

// The two arguments must agree: no scope and productErase need `removingData`, guardianRemove and
// productRemove forbid it. productUpdate is no removal and is refused either way.
bool admittedCombination(std::optional<PolicyProductScope> scope, bool removingData) {
    if (!scope) {
        return removingData;
    }
    switch (*scope) {
    case PolicyProductScope::guardianRemove:
    case PolicyProductScope::productRemove: return !removingData;
    case PolicyProductScope::productErase: return removingData;
    case PolicyProductScope::productUpdate: break;
    }
    return false;
}

} // namespace

QuenlithRemovalResult PolicyMaintenanceCoordinator::remove(std::optional<PolicyProductScope> scope, bool removingData) {
    if (!admittedCombination(scope, removingData)) {
        return QuenlithRemovalResult::failed("Choose saved data, installation, or both.");
    }
    // Asked before lock_ is taken; the other calls to frozen() here are also made without the
    // lock.
    const bool storeFrozen = frozen();
    {
        platform::locks::LockGuard guard(lock_);
        // These refusals leave operation_ and its message alone, so the status of the operation
        // already running is not overwritten.
        if (inFlight_ || productInstallationActive_ || sessionStartsInFlight_ != 0) {
            return QuenlithRemovalResult::failed("Wait for the current session or installation operation to finish.");
        }
        if (storeFrozen) {
            return QuenlithRemovalResult::failed("Quit and reopen Quenlith before trying removal again.");
        }
        inFlight_ = true;
        operation_ = "checking";
        operationMessage_.reset();
    }

    // Records the error first and clears inFlight_ last, so no new removal is admitted while the
    // failure is still being handled. The lock is taken twice so that the log, frozen() and
    // scheduleQuit run without it.
    auto fail = [&](const std::string& description) {
        const auto message = dataRemovalFailure(description);
        {
            platform::locks::LockGuard guard(lock_);
            operation_ = "error";
            operationMessage_ = message;
        }
        diagnostics_.error("event=removal_failed scope=" + scopeWord(scope));
        if (frozen() && deps_.scheduleQuit) {
            // Saved data is partly gone: what is left of this run's state is no longer trustworthy.
            deps_.scheduleQuit(std::chrono::milliseconds(500));
        }
        platform::locks::LockGuard guard(lock_);
        inFlight_ = false;
        return QuenlithRemovalResult::failed(message);
    };

    if (deps_.sessionRunning && deps_.sessionRunning()) {
        return fail(std::string(kFinishSession));
    }
    // Looked up once, so that the early return, the daemon checks and the choice of removal below
    // all act on the same answer.
    const bool absent = footprintAbsent();
    if (absent && scope == PolicyProductScope::guardianRemove) {
        platform::locks::LockGuard guard(lock_);
        inFlight_ = false;
        return QuenlithRemovalResult::accepted();
    }
    if (!absent) {
        // Unlike an update, a removal needs the daemon's answer when anything is installed: an
        // error ends it here.
        const auto status = deps_.policy->status();
        if (!status) {
            return fail(status.error().description());
        }
        // An idle phase alone does not pass. If the daemon withholds its details, the refusal is
        // the same as for a running session.
        if (status->phase != policy::PolicyPhase::idle || !status->detailsAuthorized) {
            return fail(std::string(kFinishSession));
        }
        if (status->health != policy::PolicyServiceHealth::ready ||
            (status->snapshot && status->snapshot->maintenancePhase())) {
            return fail("Wait for the current protection operation to finish before removing Quenlith or its data.");
        }
    }
    // The question follows the state checks, so nobody is asked to confirm a removal those checks
    // would refuse. Cancelling goes back to idle and is not reported as an error.
    if (!confirmRemoval(scope, removingData)) {
        platform::locks::LockGuard guard(lock_);
        operation_ = "idle";
        operationMessage_ = "Removal cancelled.";
        inFlight_ = false;
        return QuenlithRemovalResult::cancelled();
    }
    std::expected<void, std::string> removed;
    // This test has to come first, because the next branch reads *scope.
    if (!scope) {
        removed = removeSavedDataOnly();
    } else if (!absent) {
        removed = removeInstallation(*scope);
    } else {
        removed = std::unexpected(std::string(
            "Restore Guardian using Set up protection, then retry uninstall. Quenlith cannot verify a complete removal "
            "while its installation is incomplete."));
    }
    if (!removed) {
        return fail(removed.error());
    }
    // Ends only the request. If an installer was started, productInstallationActive_ goes on
    // refusing new removals until removalDriverEnded clears it.
    platform::locks::LockGuard guard(lock_);
    inFlight_ = false;
    return QuenlithRemovalResult::accepted();
}

// The description lands in the middle of the longer text, so it should bring its own full stop:
// "Disk full." becomes "Removal stopped: Disk full. Some saved data may already be deleted." and
// so on.
std::string PolicyMaintenanceCoordinator::dataRemovalFailure(const std::string& description) {
    if (frozen()) {
        return "Removal stopped: " + description +
               " Some saved data may already be deleted. Quit and reopen Quenlith before trying again.";
    }
    return description;
}

bool PolicyMaintenanceCoordinator::confirmRemoval(std::optional<PolicyProductScope> scope, bool /*removingData*/) {
    const std::string deletes = "Permanently deletes downloaded models, preferences, session history";
    const std::string installerMayAsk = "The package installer may request administrator authorization.";
    platform::shell::ModalAlert alert;
    if (!scope) {
        alert = {"Delete all saved Quenlith data?",
                 deletes + " on this computer. Quenlith and Guardian stay installed. Quenlith will quit; reopen it to set "
                           "up again.",
                 {"Delete saved data", "Cancel"}};
    } else if (*scope == PolicyProductScope::guardianRemove) {
        alert = {"Remove Guardian?",
                 "Protected focus sessions will be unavailable. Quenlith and your saved data will stay installed. " +
                     installerMayAsk,
                 {"Remove Guardian", "Cancel"}};
    } else if (*scope == PolicyProductScope::productRemove) {
        alert = {"Uninstall Quenlith?",
                 "This removes Quenlith and Guardian. Your preferences, history and downloaded models are retained. " +
                     installerMayAsk,
                 {"Uninstall", "Cancel"}};
    } else {
        // Only productErase gets here, since admittedCombination has already refused
        // productUpdate.
        alert = {"Uninstall Quenlith and delete saved data?",
                 deletes + " on this computer, then removes Quenlith and Guardian. Deletion starts only after "
                           "administrator approval and after Quenlith closes. Once deletion starts it cannot be undone. " +
                     installerMayAsk,
                 {"Delete data and uninstall", "Cancel"}};
    }
    // Only the first button counts as consent; any other answer is a no. Each alert must therefore
    // list its confirming button first.
    return ask(alert) == alert.buttons.front();
}

// The steps go from easily undone to binding: reserve the model storage, fetch and verify the
// package, save the pending session result, obtain the daemon's authorisation, record the intent,
// start the installer. A failure gives back what was taken up to that point.
std::expected<void, std::string> PolicyMaintenanceCoordinator::removeInstallation(PolicyProductScope scope) {
    const bool reserve = policy::removesProduct(scope) && deps_.models.beginInstallationRemoval;
    if (reserve && !deps_.models.beginInstallationRemoval()) {
        return std::unexpected(std::string("Wait for the model download and extraction to finish before uninstalling Quenlith."));
    }
    // Needed on each exit that leaves no installer running. After a successful start
    // removalDriverEnded gives the storage back instead.
    auto release = [&] {
        if (reserve && deps_.models.endInstallationRemoval) {
            deps_.models.endInstallationRemoval();
        }
    };
    const auto package = deps_.policy->removalPackage();
    if (!package) {
        release();
        return std::unexpected(clients::describe(package.error()));
    }
    if (auto verified = verifyInstaller(*package); !verified) {
        release();
        return verified;
    }
    // Comes before the authorisation, so a session result that cannot be saved stops the removal
    // while there is no ticket to withdraw.
    if (deps_.importPendingCompletion && !deps_.importPendingCompletion()) {
        release();
        return std::unexpected(std::string(kReceiptNotSaved));
    }
    const auto authorised = deps_.policy->authorizeRemovalPackage(scope);
    if (!authorised) {
        release();
        return std::unexpected(clients::describe(authorised.error()));
    }
    const auto transaction = authorised->second;

    std::string failure;
    // The intent is recorded before the start, so no installer is launched without it.
    if (!recordRemovalIntent(scope, transaction)) {
        failure = "Removal could not save its local confirmation. No files were removed.";
    } else {
        {
            // Set before startRemoval because the completion could arrive before that call
            // returns. Setting it afterwards could overwrite the final status with "installing"
            // and leave the flag set for good.
            platform::locks::LockGuard guard(lock_);
            productInstallationActive_ = true;
            operation_ = "installing";
            operationMessage_ = "Approve the administrator prompt to continue removal. Quenlith will close automatically.";
        }
        // The completion does not keep the coordinator alive, and does nothing if the coordinator
        // has gone by then.
        std::weak_ptr<PolicyMaintenanceCoordinator> weak = weak_from_this();
        auto started = deps_.startRemoval(scope, [weak, scope, transaction](int status) {
            if (const auto self = weak.lock()) {
                self->removalDriverEnded(scope, transaction, status);
            }
        });
        if (started) {
            // The driver's completion runs whether or not its handle is kept. The model storage stays reserved until the driver's completion.
            diagnostics_.info("event=removal_installer_opened scope=" + scopeWord(scope));
            return {};
        }
        failure = started.error().description();
    }

    // The daemon authorised a removal that will not run: withdraw the ticket and the intent.
    {
        platform::locks::LockGuard guard(lock_);
        productInstallationActive_ = false;
    }
    // The order matters: the intent is closed only once the daemon has cancelled the ticket. If it
    // has not, or saved data is frozen, the recorded intent stays as it is.
    if (deps_.policy->cancelSettingsMaintenance(transaction) && !frozen()) {
        (void)finishRemovalIntent(false);
    }
    release();
    return std::unexpected(failure);
}

// Undoes the reservations of removeInstallation when the installer ends: frees the model storage,
// withdraws the ticket after any non-zero status and closes the intent. The outcome and the
// clearing of productInstallationActive_ share one lock at the end, so nothing new is admitted
// while this still runs.
void PolicyMaintenanceCoordinator::removalDriverEnded(PolicyProductScope scope, const std::string& transactionID, int status) {
    if (policy::removesProduct(scope) && deps_.models.endInstallationRemoval) {
        deps_.models.endInstallationRemoval();
    }
    if (status != 0) {
        (void)deps_.policy->cancelSettingsMaintenance(transactionID);
    }
    if (!frozen()) {
        (void)finishRemovalIntent(status == 0);
    }
    platform::locks::LockGuard guard(lock_);
    // Zero is success, the cancelled status returns to idle without an error, and any other value
    // is a failure. With the storage already free and the flag cleared below, the user can try
    // again after either.
    if (status == 0) {
        operation_ = "complete";
        operationMessage_ = "Removal completed.";
    } else if (status == QuenlithPackageUpdate::cancelled) {
        operation_ = "idle";
        operationMessage_ = "Removal cancelled.";
    } else {
        operation_ = "error";
        operationMessage_ = "Removal could not finish. Follow the remover's instructions.";
    }
    productInstallationActive_ = false;
}

} // namespace quenlith::update
