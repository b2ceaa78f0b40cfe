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
// it the session in force (`PolicyEnforcementHost`, which names the runtime's state lock) and its storage
// handover to read. It has no lock of its own: its state is guarded by that lock, every member is called
// with it held, and the signal steps take it themselves.
class PolicyTermination {
public:
    // A process to terminate, and whether it is a browser the guard closes.
    using Candidate = std::pair<const policy::PolicyProcessObservation*, bool>;

    // `state` is the runtime's, as are `host` and `storage`; all outlive it.
    PolicyTermination(PolicyRuntimeTerminationState& state, PolicyEnforcementHost& host,
                      const PolicyStorageHandover& storage, std::shared_ptr<platform::dispatch::Queue> signalQueue,
                      std::shared_ptr<PolicyEnforcementSink> sink,
                      std::shared_ptr<const policy::PolicyProcessEligibility> eligibility);
    PolicyTermination(const PolicyTermination&) = delete;
    PolicyTermination& operator=(const PolicyTermination&) = delete;

    // A termination of process `pid` is scheduled and not yet settled.
    bool isPending(std::int32_t pid) const REQUIRES(host_.stateLock()) { return state_.pendingTargets.contains(pid); }
    bool hasPending() const REQUIRES(host_.stateLock()) { return !state_.pendingTargets.empty(); }
    // Failed terminations in the current session.
    std::int64_t failedCount() const REQUIRES(host_.stateLock()) { return state_.failedEnforcementCount; }

    // Forgets every target: the session they were taken for ended or changed. Their scheduled steps
    // find no entry and do nothing.
    void forgetTargets() REQUIRES(host_.stateLock()) { state_.pendingTargets.clear(); }
    // A session starts: no target, no failure.
    void startSession() REQUIRES(host_.stateLock()) {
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
                   platform::dispatch::Task* firstStep = nullptr) REQUIRES(host_.stateLock());

    // Settles the targets of earlier passes against a scan taken at uptime `taken`: one still seen after
    // its forced signal counts a failed termination, one gone for a `complete` scan leaves (raising
    // `blockedApplicationCount` when the same process no longer runs); an incomplete scan proves
    // nothing about what it did not see, only that a pid it read as another process no longer names
    // the target's, and a scan nothing about a target an early look found after it.
    void settle(const std::vector<policy::PolicyProcessObservation>& observations, bool complete, double taken,
                std::int64_t& blockedApplicationCount) REQUIRES(host_.stateLock());
    // Drops a target that is no longer a candidate once `observations` show it runs, or once a `complete`
    // scan vouches for its absence; one an early look made after they were taken (at uptime `taken`) is
    // not theirs to judge. With no target left, no failure counts any more.
    void dropStale(const std::vector<Candidate>& candidates,
                   const std::vector<policy::PolicyProcessObservation>& observations, double taken, bool complete)
        REQUIRES(host_.stateLock());

    // Ends the process unless the calling thread holds the state lock; from here on the analysis knows
    // the caller's name for the lock and this one's are one lock.
    void expectLocked() const ASSERT_CAPABILITY(host_.stateLock()) { host_.stateLock().expectHeld(); }

private:
    // One termination step; runs on the signal queue without the state lock.
    void sendSignal(const policy::PolicyProcessObservation& observation, const std::string& sessionID,
                    std::int64_t revision, const std::string& token, bool force, bool browserOnly)
        EXCLUDES(host_.stateLock());
    // The record, while session `sessionID` at `revision`, which a step is for, still holds; null otherwise.
    const policy::PolicyRecord* sessionHolds(const std::string& sessionID, std::int64_t revision)
        REQUIRES(host_.stateLock());
    // The step's target is still pending, as observed, with the step's token.
    bool targetStands(const policy::PolicyProcessObservation& observation, const std::string& token) const
        REQUIRES(host_.stateLock());

    PolicyEnforcementHost& host_;
    const PolicyStorageHandover& storage_ GUARDED_BY(host_.stateLock());
    const std::shared_ptr<platform::dispatch::Queue> signalQueue_;
    const std::shared_ptr<PolicyEnforcementSink> sink_;
    const std::shared_ptr<const policy::PolicyProcessEligibility> eligibility_;
    PolicyRuntimeTerminationState& state_ GUARDED_BY(host_.stateLock());
};

} // namespace quenlith::policyd
