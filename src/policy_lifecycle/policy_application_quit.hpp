#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "policy_lifecycle/policy_lifecycle_processes.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"
#include "policy_lifecycle/policy_service_control.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"

namespace quenlith::lifecycle {

// Having the user's running application quit before its bundle is exchanged: asked through the
// daemon or, when no daemon can relay it, with SIGTERM to the checked process, and waited for.
class PolicyApplicationQuit {
public:
    static constexpr std::string_view applicationExecutable = "Contents/MacOS/Quenlith";

    // Takes the configuration's application process verifier, with the signature check as its default.
    PolicyApplicationQuit(PolicyServiceTransactionConfiguration& configuration, const PolicyTransactionFiles& files,
                          const PolicyTransactionJournal& journal, const PolicyServiceControl& control,
                          const PolicyProductStaging& staging);
    PolicyApplicationQuit(const PolicyApplicationQuit&) = delete;
    PolicyApplicationQuit& operator=(const PolicyApplicationQuit&) = delete;

    // Has the installed application's processes quit (through `requestQuit`, by default SIGTERM to
    // the checked process), and after the health time-out terminates those still running.
    // `authorizeTermination` is called before each round of quit requests or signals.
    PolicyLifecycleResult<void> waitForRequestedApplicationExit(
        const std::string& transactionID, const std::function<bool(pid_t)>& requestQuit,
        const std::function<PolicyLifecycleResult<void>()>& authorizeTermination) const;
    // Asks the running application to quit when no daemon can relay the request.
    PolicyLifecycleResult<void> requestApplicationQuitWithoutCallback() const;
    // Until no process runs the installed application's executable; healthFailed after `timeout`
    // (none: the waits' applicationExitLimit).
    PolicyLifecycleResult<void> waitForInstalledApplicationExit(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

private:
    void validateApplicationOwnership(const std::string& transactionID) const;
    void signalCheckedApplications(const std::vector<PolicyServiceProcessIdentity>& recorded,
                                   const std::function<bool(pid_t)>* requestQuit) const;

    const PolicyTransactionFiles& files_;
    const PolicyTransactionJournal& journal_;
    const PolicyServiceControl& control_;
    const PolicyProductStaging& staging_;
    PolicyServicePaths paths_;
    bool legacyBridge_;
    platform::codesign::CodeSigning signing_;
    PolicyProcessVerifier applicationProcessVerifier_;
};

} // namespace quenlith::lifecycle
