#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/dispatch/delay.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/session_runtime/policy_session_counter.hpp"

// Termination of a pending target in two timed steps on the signal queue: a polite first action
// (SIGTERM, or a quit request to a browser the guard wants closed) and a forced SIGKILL 1.5 s later
// (5.0 s for such a browser). Nothing cancels a step: each one re-checks, when it runs and again
// inside the sink right before it acts, that its session, revision and target entry still stand.
namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyProcessObservation;

namespace {

constexpr double kStorageSettleSeconds = 0.25;
constexpr double kForcedDelayApplication = 1.5;
constexpr double kForcedDelayBrowser = 5.0;

// The observed process no longer runs (or only as a zombie), or its pid now names another process.
// Either way there is nothing left to terminate.
bool targetIsGone(const PolicyProcessObservation& observation) {
    const auto stat = platform::proc::readProcessStat(observation.pid);
    if (!stat || stat->isZombie()) {
        return true;
    }
    const auto identity = platform::proc::startIdentity(observation.pid);
    return identity && (*identity < 0 || static_cast<std::uint64_t>(*identity) != observation.startIdentity);
}

} // namespace

void PolicyRuntime::scheduleTermination(const PolicyProcessObservation& observation, const std::string& sessionID,
                                        std::int64_t revision, bool browserOnly, bool allowanceTarget) {
    const auto entry = termination_.pendingTargets.find(observation.pid);
    if (entry == termination_.pendingTargets.end()) {
        return;
    }
    const std::string token = entry->second.token;

    double delay = 0.0;
    if (browserOnly && allowanceTarget && storage_.inFlight()) {
        // The allowance for this browser may be being written right now: ask again once the write
        // ends, and quit it no earlier than shortly after the write began.
        browser_.browserAllowanceRecheckNeeded = true;
        if (storage_.startedUptime()) {
            delay = std::max(0.0, *storage_.startedUptime() + kStorageSettleSeconds - uptime());
        }
    }
    const double forcedDelay = delay + (browserOnly ? kForcedDelayBrowser : kForcedDelayApplication);

    const auto step = [weak = weak_from_this(), observation, sessionID, revision, token](bool force, bool browser) {
        return [weak, observation, sessionID, revision, token, force, browser] {
            if (auto self = weak.lock()) {
                self->sendSignal(observation, sessionID, revision, token, force, browser);
            }
        };
    };
    signalQueue_->asyncAfter(platform::dispatch::delayOf(delay), step(false, browserOnly));
    signalQueue_->asyncAfter(platform::dispatch::delayOf(forcedDelay), step(true, false));
}

void PolicyRuntime::sendSignal(const PolicyProcessObservation& observation, const std::string& sessionID,
                               std::int64_t revision, const std::string& token, bool force, bool browserOnly) {
    // May this step still act? Taken under the lock, before the action and again inside the sink.
    const auto authorised = [&] {
        LockedSection section(*this);
        const auto& record = session_.record;
        if (session_.stopped || !record || !record->active ||
            (record->phase != PolicyPhase::active && record->phase != PolicyPhase::arming) ||
            record->active->sessionID != sessionID || record->sessionRevision != revision ||
            currentRemainingMS() == 0) {
            return false;
        }
        const auto entry = termination_.pendingTargets.find(observation.pid);
        return entry != termination_.pendingTargets.end() && entry->second.observation == observation &&
               entry->second.token == token;
    };
    if (!authorised()) {
        return;
    }

    bool consulted = false;
    const std::function<bool()> authorisation = [&] {
        consulted = true;
        return authorised();
    };
    // A process whose identity changed since the scan (its file touched in a loop) is judged as it is
    // now, so that changing faster than a scan and a signal take does not let it off.
    const std::function<bool(const PolicyProcessObservation&)> judged = [&](const PolicyProcessObservation& current) {
        if (!authorisation()) {
            return false;
        }
        if (current == observation) {
            return true;
        }
        LockedSection section(*this);
        const auto& record = session_.record;
        return record && record->active &&
               eligibility_->shouldBlock(current, record->active->appPolicy, record->active->mode,
                                         static_cast<std::int32_t>(::getpid()));
    };
    bool done = force || !browserOnly ? enforcement_->signal(observation, force, judged)
                                      : enforcement_->requestBrowserQuit(observation, authorisation);
    if (!done && !consulted && targetIsGone(observation)) {
        // The sink could not find the observed process: it exited (typically on the first step)
        // or its pid now names another process. Nothing failed.
        done = true;
    }

    LockedSection section(*this);
    const auto entry = termination_.pendingTargets.find(observation.pid);
    if (entry == termination_.pendingTargets.end() || entry->second.observation != observation ||
        entry->second.token != token) {
        return;
    }
    if (force) {
        entry->second.killSent = true;
    }
    if (!done) {
        raiseSaturating(termination_.failedEnforcementCount);
    }
    enforcementState_.applicationEnforcementHealthy = false;
}

} // namespace quenlith::policyd
