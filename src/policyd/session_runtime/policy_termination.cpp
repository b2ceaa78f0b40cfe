#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/crypto/random.hpp"
#include "platform/dispatch/delay.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policyd/session_runtime/policy_session_counter.hpp"
#include "policyd/session_runtime/policy_termination.hpp"

namespace quenlith::policyd {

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

PolicyTermination::PolicyTermination(PolicyRuntimeTerminationState& state, PolicyEnforcementHost& host,
                                     const PolicyStorageHandover& storage,
                                     std::shared_ptr<platform::dispatch::Queue> signalQueue,
                                     std::shared_ptr<PolicyEnforcementSink> sink,
                                     std::shared_ptr<const policy::PolicyProcessEligibility> eligibility)
    : host_(host),
      storage_(storage),
      signalQueue_(std::move(signalQueue)),
      sink_(std::move(sink)),
      eligibility_(std::move(eligibility)),
      state_(state) {}

void PolicyTermination::terminate(const PolicyProcessObservation& observation, const std::string& sessionID,
                                  std::int64_t revision, bool browserOnly, bool allowanceTarget,
                                  double earlyLookUptime, platform::dispatch::Task* firstStep) {
    const std::string token = platform::crypto::randomUUID();
    state_.pendingTargets.emplace(observation.pid, PolicyRuntimePendingTarget{observation, revision, sessionID, false,
                                                                              token, earlyLookUptime});
    double delay = 0.0;
    storage_.expectLocked();
    if (browserOnly && allowanceTarget && storage_.inFlight()) {
        // The allowance for this browser may be being written right now: ask again once the write
        // ends, and quit it no earlier than shortly after the write began.
        host_.allowanceRecheckNeeded();
        if (storage_.startedUptime()) {
            delay = std::max(0.0, *storage_.startedUptime() + kStorageSettleSeconds - host_.uptime());
        }
    }
    const double forcedDelay = delay + (browserOnly ? kForcedDelayBrowser : kForcedDelayApplication);

    // The runtime composes this termination: while it lives, so does the termination.
    const auto step = [this, weak = host_.lifetime(), observation, sessionID, revision, token](bool force,
                                                                                              bool browser) {
        return [this, weak, observation, sessionID, revision, token, force, browser] {
            if (const auto alive = weak.lock()) {
                sendSignal(observation, sessionID, revision, token, force, browser);
            }
        };
    };
    if (firstStep != nullptr && delay <= 0.0) {
        *firstStep = step(false, browserOnly);
    } else {
        signalQueue_->asyncAfter(platform::dispatch::delayOf(delay), step(false, browserOnly));
    }
    signalQueue_->asyncAfter(platform::dispatch::delayOf(forcedDelay), step(true, false));
}

const policy::PolicyRecord* PolicyTermination::sessionHolds(const std::string& sessionID, std::int64_t revision) {
    const auto* record = host_.enforcedRecord();
    return record && record->active->sessionID == sessionID && record->sessionRevision == revision ? record : nullptr;
}

bool PolicyTermination::targetStands(const PolicyProcessObservation& observation, const std::string& token) const {
    const auto entry = state_.pendingTargets.find(observation.pid);
    return entry != state_.pendingTargets.end() && entry->second.observation == observation &&
           entry->second.token == token;
}

void PolicyTermination::sendSignal(const PolicyProcessObservation& observation, const std::string& sessionID,
                                   std::int64_t revision, const std::string& token, bool force, bool browserOnly) {
    // May this step still act? Taken under the lock, before the action and again inside the sink.
    const auto authorised = [&] {
        PolicyLockedSection section(host_);
        return sessionHolds(sessionID, revision) != nullptr && targetStands(observation, token);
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
    // A member of its family (another process of the user running the same file, started since) is
    // judged as it is now for the same session, whether or not the observed process is still a pending
    // target: holding a family still takes a while, and a scan that found the observed process gone
    // meanwhile has settled it, which must not let off what it left running.
    const std::function<bool(const PolicyProcessObservation&)> judged = [&](const PolicyProcessObservation& current) {
        if (current.pid == observation.pid) {
            if (!authorisation()) {
                return false;
            }
            if (current == observation) {
                return true;
            }
        }
        consulted = true;
        PolicyLockedSection section(host_);
        const auto* record = sessionHolds(sessionID, revision);
        return record && eligibility_->shouldBlock(current, record->active->appPolicy, record->active->mode,
                                                   static_cast<std::int32_t>(::getpid()));
    };
    bool done = force || !browserOnly ? sink_->signal(observation, force, judged)
                                      : sink_->requestBrowserQuit(observation, authorisation);
    if (!done && !consulted && targetIsGone(observation)) {
        // The sink could not find the observed process: it exited (typically on the first step)
        // or its pid now names another process. Nothing failed.
        done = true;
    }

    PolicyLockedSection section(host_);
    if (!targetStands(observation, token)) {
        return;
    }
    if (force) {
        state_.pendingTargets.at(observation.pid).killSent = true;
    }
    if (!done) {
        raiseSaturating(state_.failedEnforcementCount);
    }
    host_.applicationsUnsettled();
}

void PolicyTermination::settle(const std::vector<PolicyProcessObservation>& observations, bool complete, double taken,
                               std::int64_t& blockedApplicationCount) {
    auto& targets = state_.pendingTargets;
    for (auto it = targets.begin(); it != targets.end();) {
        const PolicyRuntimePendingTarget& target = it->second;
        if (target.earlyLookUptime > taken) {
            ++it; // found by an early look after these observations were taken
            continue;
        }
        if (std::find(observations.begin(), observations.end(), target.observation) != observations.end()) {
            if (target.killSent) {
                state_.failedEnforcementCount = std::max<std::int64_t>(state_.failedEnforcementCount, 1);
            }
            ++it;
            continue;
        }
        const auto samePid = [&](const PolicyProcessObservation& o) { return o.pid == target.observation.pid; };
        const bool sameProcessRuns =
            std::any_of(observations.begin(), observations.end(), [&](const PolicyProcessObservation& o) {
                return samePid(o) && o.startIdentity == target.observation.startIdentity;
            });
        // An incomplete scan proves nothing about what it did not see; but its pid read as another
        // process proves this one gone, and a target kept for it would keep that process from being one.
        const bool pidTaken = !sameProcessRuns && std::any_of(observations.begin(), observations.end(), samePid);
        if (!complete && !pidTaken) {
            ++it;
            continue;
        }
        if (!sameProcessRuns) {
            raiseSaturating(blockedApplicationCount);
        }
        it = targets.erase(it);
    }
}

void PolicyTermination::dropStale(const std::vector<Candidate>& candidates,
                                  const std::vector<PolicyProcessObservation>& observations, double taken,
                                  bool complete) {
    auto& targets = state_.pendingTargets;
    const auto pidSeen = [&](std::int32_t pid) {
        return std::any_of(observations.begin(), observations.end(),
                           [&](const PolicyProcessObservation& o) { return o.pid == pid; });
    };
    for (auto it = targets.begin(); it != targets.end();) {
        const bool candidate = std::any_of(candidates.begin(), candidates.end(),
                                           [&](const auto& c) { return c.first->pid == it->first; });
        const bool newer = it->second.earlyLookUptime > taken;
        if (!candidate && !newer && (pidSeen(it->first) || complete)) {
            it = targets.erase(it);
        } else {
            ++it;
        }
    }
    if (targets.empty()) {
        state_.failedEnforcementCount = 0;
    }
}

} // namespace quenlith::policyd
