// Having the user's running application quit before its bundle is exchanged.
#include "policy_lifecycle/policy_application_quit.hpp"

#include <signal.h>

#include <cerrno>

#include "platform/fs/at.hpp"

namespace quenlith::lifecycle {

// The files, journal, control and staging objects are kept by reference and must outlive this one.
// The verifier is moved out of the configuration, so nothing should count on finding it there
// afterwards.
PolicyApplicationQuit::PolicyApplicationQuit(PolicyServiceTransactionConfiguration& configuration,
                                             const PolicyTransactionFiles& files,
                                             const PolicyTransactionJournal& journal,
                                             const PolicyServiceControl& control, const PolicyProductStaging& staging)
    : files_(files),
      journal_(journal),
      control_(control),
      staging_(staging),
      paths_(files.paths()),
      legacyBridge_(configuration.legacyBridge),
      signing_(files.layout()),
      applicationProcessVerifier_(std::move(configuration.applicationProcessVerifier)) {
    // The default captures this, which stays valid because the class can be neither copied nor
    // moved.
    if (!applicationProcessVerifier_) {
        applicationProcessVerifier_ = [this](pid_t pid) {
            return PolicyLifecycleProcesses::validApplicationSignature(signing_, pid);
        };
    }
}

// Reports through require and raiseUnsafe instead of a result, so its callers run it inside
// lifecycleCatching.
void PolicyApplicationQuit::validateApplicationOwnership(const std::string& transactionID) const {
    const auto journal = require(journal_.load());
    require(staging_.validateProductOwner(journal));
    // Both prior digests must be present, which limits this path to replacing an existing
    // installation; requestApplicationQuitWithoutCallback demands the opposite.
    if (legacyBridge_ || journal.transactionID != transactionID || journal.phase != PolicyLifecyclePhase::preparing ||
        !journal.product || !journal.priorDaemonSHA256 || !journal.priorPlistSHA256) {
        raiseUnsafe("the application is not this transaction's to stop");
    }
}

void PolicyApplicationQuit::signalCheckedApplications(const std::vector<PolicyServiceProcessIdentity>& recorded,
                                                      const std::function<bool(pid_t)>* requestQuit) const {
    const auto executable = paths_.installedApplication / applicationExecutable;
    for (const auto& process : recorded) {
        // The first process that fails ends the loop, and those after it get no signal in this
        // round. The start identity goes along with the pid, so a pid reused by another process
        // can be told apart.
        require(PolicyLifecycleProcesses::signalVerified(process, executable, applicationProcessVerifier_, SIGTERM,
                                                         requestQuit));
    }
}

// Runs in two rounds: a polite request and a wait of the health time-out, then SIGTERM and a
// shorter wait. With no process running, nothing is authorized or signalled and the first wait
// ends at once.
PolicyLifecycleResult<void> PolicyApplicationQuit::waitForRequestedApplicationExit(
    const std::string& transactionID, const std::function<bool(pid_t)>& requestQuit,
    const std::function<PolicyLifecycleResult<void>()>& authorizeTermination) const {
    return lifecycleCatching([&] {
        validateApplicationOwnership(transactionID);
        const auto executable = paths_.installedApplication / applicationExecutable;
        // Filled once; both rounds signal these same pid and start pairs.
        std::vector<PolicyServiceProcessIdentity> recorded;
        for (const pid_t pid : require(PolicyLifecycleProcesses::processIDs(executable))) {
            if (const auto start = PolicyLifecycleProcesses::processStartIdentity(pid)) {
                // A process without a readable start identity is skipped only when kill reports
                // ESRCH, meaning it has ended. Success or EPERM shows it still exists, and going
                // on would leave it out of the signals.
                recorded.push_back({pid, *start});
            } else if (::kill(pid, 0) == 0 || errno != ESRCH) {
                raise(PolicyLifecycleError::healthFailed("a running application cannot be examined"));
            }
        }
        if (!recorded.empty()) {
            // Authorization comes before any signal, and ownership is checked again after it
            // because the callback is the caller's code and the journal may have moved on
            // meanwhile.
            require(authorizeTermination());
            validateApplicationOwnership(transactionID);
            // Without a quit request of the caller's the checked process is asked with SIGTERM.
            signalCheckedApplications(recorded, requestQuit ? &requestQuit : nullptr);
        }
        auto exited = waitForInstalledApplicationExit(control_.healthTimeout());
        if (exited) {
            return;
        }
        // Only healthFailed, the kind a time-out gives, leads to the second round; any other error
        // ends the call with no further signal.
        if (!exited.error().is(PolicyServiceTransactionError::healthFailed)) {
            raise(exited.error());
        }
        // The first wait may have taken the whole health time-out, so ownership and authorization
        // are both established anew before signalling again.
        validateApplicationOwnership(transactionID);
        require(authorizeTermination());
        validateApplicationOwnership(transactionID);
        // The null pointer makes this round use SIGTERM even when the caller supplied requestQuit.
        signalCheckedApplications(recorded, nullptr);
        // The shorter limit wins: a health time-out of 30 s with a terminatedExitLimit of 10 s
        // would wait 10 s.
        require(
            waitForInstalledApplicationExit(std::min(control_.healthTimeout(), control_.waits().terminatedExitLimit)));
    });
}

// Sends the signals but does not wait; waitForInstalledApplicationExit does that. With the legacy
// bridge the journal and directory checks are skipped, while each process is still verified before
// its signal.
PolicyLifecycleResult<void> PolicyApplicationQuit::requestApplicationQuitWithoutCallback() const {
    return lifecycleCatching([&] {
        if (!legacyBridge_) {
            const auto journal = require(journal_.load());
            require(staging_.validateProductOwner(journal));
            // A first installation shows itself by having no prior digests, no installed daemon or
            // plist and no service process; a single trace of an earlier service refuses the
            // request.
            if (journal.operation != PolicyLifecycleOperation::install ||
                journal.phase != PolicyLifecyclePhase::preparing || !journal.product || journal.priorDaemonSHA256 ||
                journal.priorPlistSHA256 || require(files_.hashIfSafe(paths_.installedDaemon, 0755)) ||
                require(files_.hashIfSafe(paths_.installedPlist, 0644)) || require(control_.serviceProcess())) {
                raiseUnsafe("the application may only be stopped so during a first installation");
            }
            auto support = platform::fs::openDirectory(paths_.supportDirectory.string());
            if (!support) {
                raiseUnsafe("the support directory cannot be opened");
            }
            const auto names = require(PolicyTransactionFiles::directoryNames(support->get()));
            // The names must match exactly, so an empty support directory is refused just like one
            // with an extra entry.
            if (names != std::set<std::string>{paths_.transactionDirectory.filename().string()}) {
                raiseUnsafe("the support directory holds more than the transaction");
            }
        }
        // The application's quit request on this system is SIGTERM to the checked process.
        const auto executable = paths_.installedApplication / applicationExecutable;
        for (const pid_t pid : require(PolicyLifecycleProcesses::processIDs(executable))) {
            const auto start = PolicyLifecycleProcesses::processStartIdentity(pid);
            if (!start) {
                raise(PolicyLifecycleError::healthFailed("a running application cannot be examined"));
            }
            auto sent = PolicyLifecycleProcesses::signalVerified({pid, *start}, executable, applicationProcessVerifier_, SIGTERM);
            if (!sent) {
                raise(PolicyLifecycleError::healthFailed("the application refused to quit"));
            }
        }
    });
}

PolicyLifecycleResult<void> PolicyApplicationQuit::waitForInstalledApplicationExit(
    std::optional<std::chrono::milliseconds> timeout) const {
    const auto executable = paths_.installedApplication / applicationExecutable;
    // Carries a listing error out of the predicate, which can only answer true or false.
    std::optional<PolicyLifecycleError> failure;
    auto gone = control_.pollUntil(
        [&] {
            auto pids = PolicyLifecycleProcesses::processIDs(executable);
            if (!pids) {
                failure = pids.error();
                // Returning true ends the polling at once instead of using up the time-out on a
                // listing that failed.
                return true;
            }
            return pids->empty();
        },
        timeout.value_or(control_.waits().applicationExitLimit),
        std::chrono::duration_cast<std::chrono::microseconds>(control_.waits().applicationExitPoll),
        "the application's exit");
    // Must be tested before gone, since the poll that stopped on a listing error looks like a
    // successful exit.
    if (failure) {
        return std::unexpected(*failure);
    }
    return gone;
}

} // namespace quenlith::lifecycle
