#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"
#include "policyd/session_runtime/policy_enforcement_host.hpp"
#include "policyd/session_runtime/policy_enforcement_sink_interface.hpp"
#include "policyd/session_runtime/policy_runtime_state.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"
#include "policyd/session_runtime/policy_storage_handover.hpp"

namespace quenlith::policy {
class PolicyProcessEligibility;
} // namespace quenlith::policy

namespace quenlith::policyd {


// The termination of the processes a session blocks: each target is ended in two timed steps on the
// signal queue, a polite first action (SIGTERM, or a quit request to a browser the guard wants closed)
// and a forced SIGKILL 1.5 s later (5.0 s for such a browser), through the enforcement sink. Nothing
// cancels a step: each one re-checks, when it runs and again inside the sink right before it acts,
// that its session, revision and target entry still stand.
//
// It owns the pending targets and the count of failed terminations; the runtime that composes it hands
// it the session in force (`PolicyEnforcementHost`), its storage handover to read and its state lock.
// It has no lock of its own: every member is called with that lock held, and the signal steps take it
// themselves.
class PolicyTermination {
public:
    // A process to terminate, and whether it is a browser the guard closes.
    using Candidate = std::pair<const policy::PolicyProcessObservation*, bool>;

    // `state` is the runtime's, as are `host`, `lock` and `storage`; all outlive it.
    PolicyTermination(PolicyRuntimeTerminationState& state, PolicyEnforcementHost& host, PolicyStateLock& lock,
                      const PolicyStorageHandover& storage, std::shared_ptr<platform::dispatch::Queue> signalQueue,
                      std::shared_ptr<PolicyEnforcementSink> sink,
                      std::shared_ptr<const policy::PolicyProcessEligibility> eligibility);
    PolicyTermination(const PolicyTermination&) = delete;
    PolicyTermination& operator=(const PolicyTermination&) = delete;

    // A termination of process `pid` is scheduled and not yet settled.
    bool isPending(std::int32_t pid) const { return state_.pendingTargets.contains(pid); }
    bool hasPending() const { return !state_.pendingTargets.empty(); }
    // Failed terminations in the current session.
    std::int64_t failedCount() const { return state_.failedEnforcementCount; }

    // Forgets every target: the session they were taken for ended or changed. Their scheduled steps
    // find no entry and do nothing.
    void forgetTargets() { state_.pendingTargets.clear(); }
    // A session starts: no target, no failure.
    void startSession() {
        state_.failedEnforcementCount = 0;
        state_.pendingTargets.clear();
    }

    // Makes `observation` a pending target of session `sessionID` at `revision`, with a fresh token, and
    // schedules its two steps; `browserOnly` asks a browser to quit first, `allowanceTarget` marks a
    // browser whose allowance may be being written. `earlyLookUptime` is the uptime of the early look
    // that found it (0 for a scan's). The caller has checked that none is pending for its pid. With
    // `firstStep`, a first step due at once is handed to the caller, which runs it as soon as it has
    // released the state lock, instead of queuing it behind the signal queue's work (the early look,
    // whose signal must not wait).
    void terminate(const policy::PolicyProcessObservation& observation, const std::string& sessionID,
                   std::int64_t revision, bool browserOnly, bool allowanceTarget, double earlyLookUptime = 0,
                   platform::dispatch::Task* firstStep = nullptr);

    // Settles the targets of earlier passes against a scan taken at uptime `taken`: one still seen after
    // its forced signal counts a failed termination, one gone for a `complete` scan leaves (raising
    // `blockedApplicationCount` when the same process no longer runs); an incomplete scan proves
    // nothing about what it did not see, and a scan nothing about a target an early look found after it.
    void settle(const std::vector<policy::PolicyProcessObservation>& observations, bool complete, double taken,
                std::int64_t& blockedApplicationCount);
    // Drops a target that is no longer a candidate once `observations` show it runs, or once a `complete`
    // scan vouches for its absence; one an early look made after they were taken (at uptime `taken`) is
    // not theirs to judge. With no target left, no failure counts any more.
    void dropStale(const std::vector<Candidate>& candidates,
                   const std::vector<policy::PolicyProcessObservation>& observations, double taken, bool complete);

private:
    // One termination step; runs on the signal queue without the state lock.
    void sendSignal(const policy::PolicyProcessObservation& observation, const std::string& sessionID,
                    std::int64_t revision, const std::string& token, bool force, bool browserOnly);

    PolicyEnforcementHost& host_;
    PolicyStateLock& lock_;
    const PolicyStorageHandover& storage_;
    const std::shared_ptr<platform::dispatch::Queue> signalQueue_;
    const std::shared_ptr<PolicyEnforcementSink> sink_;
    const std::shared_ptr<const policy::PolicyProcessEligibility> eligibility_;
    PolicyRuntimeTerminationState& state_;
};

} // namespace quenlith::policyd
