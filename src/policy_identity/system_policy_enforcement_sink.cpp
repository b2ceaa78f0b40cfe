/*
 * Signals processes picked by an earlier scan, after making sure that the pid still stands for the
 * same process. Each request opens a handle on the process first, then reads its identity, and
 * sends through that handle. terminate compares only the start identity, while signal and
 * requestBrowserQuit compare the whole observation and then ask the caller's permission. A process
 * that has already ended counts as success.
 */
#include "policy_identity/system_policy_enforcement_sink.hpp"

#include <signal.h>

#include <cerrno>

#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {

// A null resolver is replaced by a default one, as the methods use it without a test.
SystemPolicyEnforcementSink::SystemPolicyEnforcementSink(std::shared_ptr<const PolicyProcessIdentityResolver> resolver)
    : resolver_(resolver ? std::move(resolver) : std::make_shared<PolicyProcessIdentityResolver>()) {}

// True means that SIGTERM was sent or the process is gone, not that a signalled process has ended.
bool SystemPolicyEnforcementSink::terminate(pid_t pid, std::uint64_t startIdentity) {
    auto process = PolicyProcessHandle::open(pid);
    if (!process) {
        return process.error() == ESRCH;
    }
    const auto metadata = resolver_->processMetadata(pid);
    if (!metadata) {
        // It ended between the two reads.
        return process->hasExited();
    }
    // The pid now belongs to another process, which must not be signalled.
    if (metadata->startIdentity != startIdentity) {
        return false;
    }
    const int error = process->sendSignal(SIGTERM);
    return error == 0 || error == ESRCH;
}

bool SystemPolicyEnforcementSink::closeBrowser(pid_t pid, std::uint64_t startIdentity) {
    return terminate(pid, startIdentity);
}

SystemPolicyEnforcementSink::Check SystemPolicyEnforcementSink::check(
    const PolicyProcessHandle& process, const policy::PolicyProcessObservation& observation) const {
    // A display client taken for an application of its own in an allowlist session's scan (its bundle
    // path is its executable, as for no other application) is resolved again in those terms.
    const bool displayClient = observation.bundlePath && *observation.bundlePath == observation.executablePath;
    const auto fresh =
        displayClient ? resolver_->resolveAsAllowlistScan(observation.pid, observation.satisfiedDesignatedRequirements)
                      : resolver_->resolve(observation.pid, observation.satisfiedDesignatedRequirements);
    // A difference in any compared field, not just in the start identity, keeps the signal back.
    if (fresh && *fresh == observation) {
        return Check::unchanged;
    }
    return process.hasExited() ? Check::gone : Check::refused;
}

// Permission is asked last, right before sending, so that it is still current after the slower
// check; for a process that is gone or changed it is not asked at all.
bool SystemPolicyEnforcementSink::signalUnchanged(const policy::PolicyProcessObservation& observation,
                                                  int signalNumber, const std::function<bool()>& allowed) const {
    auto process = PolicyProcessHandle::open(observation.pid);
    if (!process) {
        return process.error() == ESRCH;
    }
    switch (check(*process, observation)) {
    case Check::gone:
        return true;
    case Check::refused:
        return false;
    case Check::unchanged:
        break;
    }
    if (!allowed()) {
        return false;
    }
    const int error = process->sendSignal(signalNumber);
    return error == 0 || error == ESRCH;
}

bool SystemPolicyEnforcementSink::signal(const policy::PolicyProcessObservation& observation, bool force,
                                         const std::function<bool()>& authorized) {
    return signalUnchanged(observation, force ? SIGKILL : SIGTERM, authorized);
}

bool SystemPolicyEnforcementSink::requestBrowserQuit(const policy::PolicyProcessObservation& observation,
                                                     const std::function<bool()>& authorized) {
    // Only an application's root process is a running application that can be asked to quit.
    return signalUnchanged(observation, SIGTERM, [&] {
        // The caller's permission is asked only once the first two conditions hold.
        return observation.isApplicationRoot && observation.bundlePath && authorized();
    });
}

} // namespace quenlith::policyd
