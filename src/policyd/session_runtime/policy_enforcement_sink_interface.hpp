#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "policy_shared/domain/policy_process_observation.hpp"

namespace quenlith::policyd {

// Signals and quits processes on the runtime's behalf. Every operation re-resolves the process and
// acts only when it is still exactly the observed one.
class PolicyEnforcementSink {
public:
    virtual ~PolicyEnforcementSink() = default;

    virtual bool terminate(pid_t pid, std::uint64_t startIdentity) = 0;
    virtual bool closeBrowser(pid_t pid, std::uint64_t startIdentity) = 0;

    // Re-resolves the pid with the observation's requirements and asks `authorized` about what the
    // process is now: the observation itself when it still answers to it; otherwise, when it is still
    // the same process running the same program (pid, start identity, executable and bundle path) whose
    // identity changed meanwhile (its file touched), each of its fresh observations in turn. Sends
    // SIGKILL when `force` is set and SIGTERM otherwise once `authorized` agrees. True when the signal
    // was delivered or the process no longer exists; false when re-resolving fails, the process
    // differs otherwise, `authorized` refuses or the signal fails.
    virtual bool signal(const policy::PolicyProcessObservation& observation, bool force,
                        const std::function<bool(const policy::PolicyProcessObservation& current)>& authorized) = 0;

    // The same checks, then asks the running application with that pid to quit; false when it is not
    // found or refuses.
    virtual bool requestBrowserQuit(const policy::PolicyProcessObservation& observation,
                                    const std::function<bool()>& authorized) = 0;
};

} // namespace quenlith::policyd
