#include "policyd/enforcement/system_policy_enforcement_sink.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/process_status.hpp"
#include "policy_identity/policy_file_identity.hpp"
#include "policy_identity/policy_process_table.hpp"
#include "policyd/enforcement/policy_process_family.hpp"

namespace quenlith::policyd {
namespace {

constexpr int kResolutionAttempts = 5;

// The signal that ends process `pid` as `signalNumber` means to: SIGKILL in place of SIGTERM for the
// first process of a pid namespace of its own (`unshare -pf`), which no signal with its default action
// ends, not one sent from outside without a handler for it (the kernel drops it) nor one a handler
// raises again; otherwise `signalNumber`.
int endingSignalFor(pid_t pid, int signalNumber) {
    if (signalNumber != SIGTERM) {
        return signalNumber;
    }
    // Its pid in each namespace it is in, the innermost last.
    const auto status =
        platform::proc::readProcessStatusAt(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/status").c_str());
    if (status && status->namespacePids && status->namespacePids->levels >= 2 &&
        status->namespacePids->innermost == 1) {
        return SIGKILL;
    }
    return signalNumber;
}

} // namespace

SystemPolicyEnforcementSink::SystemPolicyEnforcementSink(std::shared_ptr<const PolicyProcessIdentityResolver> resolver,
                                                         std::shared_ptr<const PolicyLiveProcesses> live)
    : resolver_(resolver ? std::move(resolver) : std::make_shared<PolicyProcessIdentityResolver>()),
      live_(std::move(live)) {}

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
    if (metadata->startIdentity != startIdentity) {
        return false;
    }
    const int error = process->sendSignal(SIGTERM);
    return error == 0 || error == ESRCH;
}

bool SystemPolicyEnforcementSink::closeBrowser(pid_t pid, std::uint64_t startIdentity) {
    return terminate(pid, startIdentity);
}

bool SystemPolicyEnforcementSink::signalProcess(
    const policy::PolicyProcessObservation& observation, int signalNumber, bool latest,
    const std::function<bool(const policy::PolicyProcessObservation&)>& allowed) const {
    auto process = PolicyProcessHandle::open(observation.pid);
    if (!process) {
        return process.error() == ESRCH;
    }
    // A display client taken for an application of its own in an allowlist session's scan (its bundle
    // path is its executable, as for no other application) is resolved again in those terms, still a
    // display client (the scan found it one, perhaps through a display server's list). A process
    // judged by each of several programs (an interpreter that maps more than one) is still the observed
    // one when any of its observations is.
    const bool displayClient = observation.bundlePath && *observation.bundlePath == observation.executablePath;
    // The image the process was started from is checked first, alone: nothing the process maps is read,
    // so a program still loading its libraries (which holds its memory lock while it waits for a
    // processor) keeps the signal waiting on nothing. When that image alone is still the very
    // observation, the process is the one judged and the answer is the same as for a whole look (what
    // is left unread only ever makes a process more blocked). Anything else (a program judged by what
    // it maps or by a user's code it runs, a changed process) is resolved whole below.
    if (latest && !displayClient) {
        if (const auto started =
                resolver_->resolveStartedImage(observation.pid, observation.satisfiedDesignatedRequirements);
            started && *started == observation) {
            if (!allowed(*started)) {
                return false;
            }
            const int error = process->sendSignal(endingSignalFor(observation.pid, signalNumber));
            return error == 0 || error == ESRCH;
        }
    }
    // A resolution fails when the file changed while it was read; one that keeps changing is read
    // again a few times rather than let off for it.
    auto fresh =
        resolver_->resolveAll(observation.pid, observation.satisfiedDesignatedRequirements, displayClient, displayClient);
    for (int attempt = 1; latest && !fresh && attempt < kResolutionAttempts && !process->hasExited(); ++attempt) {
        fresh = resolver_->resolveAll(observation.pid, observation.satisfiedDesignatedRequirements, displayClient,
                                      displayClient);
    }
    std::vector<const policy::PolicyProcessObservation*> current;
    if (fresh && std::find(fresh->begin(), fresh->end(), observation) != fresh->end()) {
        current.push_back(&observation);
    } else if (fresh && latest) {
        // The same process running the same program, whose file changed its identity since the scan
        // (a loop that keeps touching it): judged as it is now, not let off for having changed.
        for (const auto& now : *fresh) {
            if (now.startIdentity == observation.startIdentity && now.executablePath == observation.executablePath &&
                now.bundlePath == observation.bundlePath) {
                current.push_back(&now);
            }
        }
    }
    if (current.empty()) {
        return process->hasExited();
    }
    if (std::none_of(current.begin(), current.end(), [&](const auto* now) { return allowed(*now); })) {
        return false;
    }
    const int error = process->sendSignal(endingSignalFor(observation.pid, signalNumber));
    return error == 0 || error == ESRCH;
}

bool SystemPolicyEnforcementSink::signal(
    const policy::PolicyProcessObservation& observation, bool force,
    const std::function<bool(const policy::PolicyProcessObservation&)>& authorized) {
    const int signalNumber = force ? SIGKILL : SIGTERM;
    // The observed process first: looking for its family takes a while among thousands of its user's
    // processes, and a program that does not fork must not wait for it.
    const bool done = signalProcess(observation, signalNumber, true, authorized);
    // Then the family of the program it was judged by (the processes of its user running that file,
    // started since) is held still, so that a program that forks and lets each parent exit is ended as
    // one, each member judged as it is now. The distribution's programs are left out: their processes
    // are judged one by one (by the windows each holds).
    const auto file = observation.isApplePlatformBinary
                          ? std::nullopt
                          : policyFileOfIdentity(observation.executableIdentity, observation.executablePath);
    if (!file || !done) {
        return done; // a process that changed, or was refused, leaves its family to the next pass
    }
    const auto family = PolicyProcessFamily::stop(observation.uid, file->first, file->second, observation.startIdentity,
                                                  live_.get(), observation.pid);
    const bool displayClient = observation.bundlePath && *observation.bundlePath == observation.executablePath;
    for (const auto& member : family.members()) {
        const auto fresh = resolver_->resolveAll(member.pid(), observation.satisfiedDesignatedRequirements, displayClient);
        if (fresh && std::any_of(fresh->begin(), fresh->end(), [&](const auto& now) { return authorized(now); })) {
            member.sendSignal(endingSignalFor(member.pid(), signalNumber));
        }
    }
    return done;
}

bool SystemPolicyEnforcementSink::requestBrowserQuit(const policy::PolicyProcessObservation& observation,
                                                     const std::function<bool()>& authorized) {
    // Only an application's root process is a running application that can be asked to quit.
    return signalProcess(observation, SIGTERM, false, [&](const policy::PolicyProcessObservation&) {
        return observation.isApplicationRoot && observation.bundlePath && authorized();
    });
}

} // namespace quenlith::policyd
