#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "policyd/session_runtime/policy_admission_host.hpp"
#include "policyd/session_runtime/policy_browser_guard.hpp"
#include "policyd/session_runtime/policy_clock_reading.hpp"
#include "policyd/session_runtime/policy_clock_source_interface.hpp"
#include "policyd/session_runtime/policy_runtime_begin.hpp"
#include "policyd/session_runtime/policy_runtime_state.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"
#include "policyd/session_runtime/policy_storage_handover.hpp"
#include "policyd/session_runtime/policy_termination.hpp"
#include "policyd/session_runtime/policy_trusted_time_source_interface.hpp"

namespace quenlith::policyd {


// Session admission and arming. A begin waits, at most one at a time, for a wall-clock sample
// (fixed-finish sessions only) and then for a complete scan started at most 2.0 s ago, and is answered
// exactly once by whichever party removes its waiting state under the state lock: the arming that
// claims it, the 3.0 s time-out, the scan completion, stop() or the close of its connection. Arming
// turns the begin into a domain request and, in one critical section, arms the record, commits it and
// starts the session's enforcement; an arm whose commit failed is held until the tick's retry lands it.
//
// It owns the waiting begins and the held arm, and works on the record, the scan and the store that the
// runtime composing it hands it (`PolicyAdmissionHost`, the storage handover to read, the termination
// that starts afresh with each session). It has no lock of its own: its state is guarded by the
// runtime's state lock, which the host names; `begin` takes it itself, every other member is called
// with it held.
class PolicySessionAdmission {
public:
    using Completion = std::function<void(policy::PolicyReduction)>;
    // What a begin waiting for a scan does when someone finishes it: with a code, answer the refusal;
    // without one, arm now.
    using Finish = std::function<void(std::optional<policy::PolicyResultCode>)>;

    // What the runtime composing it owns and hands it; `state`, `host`, `storage` and `termination`
    // outlive it.
    struct Dependencies {
        PolicyRuntimeAdmissionState& state;
        PolicyAdmissionHost& host;
        const PolicyStorageHandover& storage;
        PolicyTermination& termination;
        std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;
        std::shared_ptr<PolicyClockSource> clock;
        std::shared_ptr<PolicyTrustedTimeSource> trustedTime;
        std::shared_ptr<PolicyBrowserGuard> browserGuard;
    };
    explicit PolicySessionAdmission(Dependencies dependencies);
    PolicySessionAdmission(const PolicySessionAdmission&) = delete;
    PolicySessionAdmission& operator=(const PolicySessionAdmission&) = delete;

    // Starts a session for the engine peer; returns at once, and `completion` runs exactly once,
    // never with the state lock held. Takes the lock itself.
    void begin(PolicyRuntimeBegin begin, Completion completion) EXCLUDES(host_.stateLock());

    // A begin waits for a scan, or is being armed.
    bool beginWaits() const REQUIRES(host_.stateLock()) { return state_.pendingBegin.has_value(); }
    // A wall-clock fetch for a begin runs.
    bool fetchingSample() const REQUIRES(host_.stateLock()) { return state_.clockAdmissionInFlight; }

    // Removes the begin that waits for a wall-clock sample, to be answered by the caller, and ends the
    // fetch for it; with `connectionID`, only a begin of that connection (and nothing else changes).
    std::optional<PolicyRuntimePendingTimeBegin> takeTimeBegin(const std::optional<std::string>& connectionID)
        REQUIRES(host_.stateLock());
    // Removes the begin that waits for a scan, to be finished by the caller; with `connectionID`, only a
    // begin of that connection.
    std::optional<PolicyRuntimePendingBegin> takeScanBegin(const std::optional<std::string>& connectionID)
        REQUIRES(host_.stateLock());
    // Hands back the waiting begin's finish function (empty when there is none, or `id` differs); with
    // a result the waiting begin is removed.
    Finish finishPendingBegin(const std::optional<std::string>& id, std::optional<policy::PolicyResultCode> result)
        REQUIRES(host_.stateLock());

    // The arm held for the tick's retry is one of session `sessionID`.
    bool holdsArmOf(const std::string& sessionID) const REQUIRES(host_.stateLock());
    // An arm that the tick's retry has landed since its begin was answered starts now as it would have
    // at arming; one displaced can no longer land.
    void landHeldArm() REQUIRES(host_.stateLock());

    // Ends the process unless the calling thread holds the state lock; from here on the analysis knows
    // the caller's name for the lock and this one's are one lock.
    void expectLocked() const ASSERT_CAPABILITY(host_.stateLock()) { host_.stateLock().expectHeld(); }

private:
    // ---- Admission (policy_session_admission.cpp) ----
    // The begin's wall-clock sample arrived (or none could be had): admit it, or answer it.
    void beginWithSample(const std::string& timeToken, const PolicyRuntimeBegin& begin, const Completion& completion,
                         std::optional<PolicyTrustedTimeSample> sample) EXCLUDES(host_.stateLock());
    void beginPrepared(PolicyRuntimeBegin begin, Completion completion, std::optional<std::string> timeToken)
        EXCLUDES(host_.stateLock());
    // What the waiting begin `requestToken` does when someone finishes it: with a code, answer the
    // refusal; without one, arm now, unless another party is already arming it or has answered it.
    void finishBegin(const std::string& requestToken, const PolicyRuntimeBegin& begin, const Completion& completion,
                     std::optional<policy::PolicyResultCode> result) EXCLUDES(host_.stateLock());
    // Answers the waiting begin `requestToken` "enforcement_unhealthy" if it still waits 3.0 s from now.
    void scheduleBeginTimeout(const std::string& requestToken);
    // The held record has already answered a request with this id. Lock held.
    bool knownRequest(const std::string& requestID) const REQUIRES(host_.stateLock());
    // Removes the waiting begin `requestToken` for the arming that claims it: false when another party
    // has answered it since.
    bool claimBegin(const std::string& requestToken) REQUIRES(host_.stateLock());

    // ---- Arming (policy_session_arming.cpp) ----
    // Message-level arming; takes the lock itself.
    // `claim` runs with the state lock held.
    policy::PolicyReduction armSessionFromMessage(const PolicyRuntimeBegin& begin, const std::function<bool()>& claim)
        EXCLUDES(host_.stateLock());
    // Record-level arming, one critical section; `begin` gives the arming connection, its preflight
    // and its engine.
    policy::PolicyReduction armSession(const policy::PolicyArmRequest& request, const std::string& assignedSessionID,
                                       const PolicyRuntimeBegin& begin, const std::function<bool()>& claim)
        EXCLUDES(host_.stateLock());
    // What every session gets once its arm is durable: fresh counters, no pending targets, and the
    // browser guard handed to the arming connection (reset instead when no time is left). Lock held.
    void startArmedSession(const std::string& connectionID, bool charged) REQUIRES(host_.stateLock());

    PolicyAdmissionHost& host_;
    const PolicyStorageHandover& storage_ GUARDED_BY(host_.stateLock());
    PolicyTermination& termination_;
    const std::shared_ptr<platform::dispatch::Dispatcher> dispatcher_;
    const std::shared_ptr<PolicyClockSource> clock_;
    const std::shared_ptr<PolicyTrustedTimeSource> trustedTime_;
    // The runtime's, called under its state lock; the pointer itself is guarded (PT_GUARDED_BY takes no
    // std::shared_ptr), as every call through it reads it.
    const std::shared_ptr<PolicyBrowserGuard> browserGuard_ GUARDED_BY(host_.stateLock());
    PolicyRuntimeAdmissionState& state_ GUARDED_BY(host_.stateLock());
};

} // namespace quenlith::policyd
