#pragma once

#include <memory>

#include "policy_identity/policy_process_identity_resolver.hpp"
#include "policyd/enforcement/policy_live_processes.hpp"
#include "policyd/session_runtime/policy_enforcement_sink_interface.hpp"

namespace quenlith::policyd {

class PolicyProcessHandle;

// Signals processes for the enforcement pass, each one tied to the process identity it was given.
// The process is first held through a pidfd, then its identity is read again; the signal goes
// through that pidfd, so a pid reused after the check is never hit. A process that has already ended
// counts as handled. Holds no state but its resolver and the table it reads; safe from any thread.
// Never logs.
class SystemPolicyEnforcementSink final : public PolicyEnforcementSink {
public:
    // `live`: the table of processes the kernel's reports keep, where a family is looked for (none:
    // among every process).
    explicit SystemPolicyEnforcementSink(std::shared_ptr<const PolicyProcessIdentityResolver> resolver =
                                             std::make_shared<PolicyProcessIdentityResolver>(),
                                         std::shared_ptr<const PolicyLiveProcesses> live = nullptr);

    // SIGTERM when the pid's start identity is still `startIdentity`.
    bool terminate(pid_t pid, std::uint64_t startIdentity) override;
    bool closeBrowser(pid_t pid, std::uint64_t startIdentity) override;

    bool signal(const policy::PolicyProcessObservation& observation, bool force,
                const std::function<bool(const policy::PolicyProcessObservation&)>& authorized) override;

    // A browser's quit request: SIGTERM to the application's root process. False for a process that
    // is not an application's root.
    bool requestBrowserQuit(const policy::PolicyProcessObservation& observation,
                            const std::function<bool()>& authorized) override;

private:
    // Sends `signalNumber` to the observed process when it is still the one observed, or with
    // `latest` one whose identity alone changed (see PolicyEnforcementSink::signal), and `allowed`
    // holds for what it is now; a process that has ended counts as handled.
    bool signalProcess(const policy::PolicyProcessObservation& observation, int signalNumber, bool latest,
                       const std::function<bool(const policy::PolicyProcessObservation&)>& allowed) const;

    std::shared_ptr<const PolicyProcessIdentityResolver> resolver_;
    std::shared_ptr<const PolicyLiveProcesses> live_;
};

} // namespace quenlith::policyd
