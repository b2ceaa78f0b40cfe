/*
 * Carries a begin from its request to the arming call through two slots in admission_:
 * pendingTimeBegin while a time sample is fetched, then pendingBegin while a scan may be awaited.
 * begin fills the first slot, and the fetch callback passes that slot's token to beginPrepared,
 * which empties it and fills the second under one lock. The finish closure stored in the second
 * slot performs the arming, and finishPendingBegin gives it to whoever must end the wait. Slots
 * change only under the state lock, while the calls to fetch, arm and the completions are made
 * after it is released.
 */
#include <algorithm>
#include <chrono>

#include "platform/crypto/random.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

// Session admission: a begin waits, at most one at a time, for a wall-clock sample (fixed-finish
// sessions only) and then for a complete scan started at most 2.0 s ago, and is answered exactly once
// by whichever party removes its waiting state under the state lock: the arming that claims it, the
// 3.0 s time-out, the scan completion, stop() or the close of its connection.
namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;

namespace {

// Counted from the moment beginPrepared stores the begin, so a sample fetched before that does not
// use it up.
constexpr auto kBeginTimeout = std::chrono::milliseconds(3000);

} // namespace

// Without a record no request is known. A request counts as known only while its result is still
// among recentResults, and such a repeat waits for neither a sample nor a scan.
bool PolicyRuntime::knownRequest(const std::string& requestID) const {
    if (!session_.record) {
        return false;
    }
    const auto& results = session_.record->idempotency.recentResults;
    return std::any_of(results.begin(), results.end(),
                       [&](const policy::PolicyIdempotencyResult& result) { return result.requestID == requestID; });
}

// An incomplete scan is not fresh however recent it is, and neither is one without a recorded
// uptime. With the 2.0 s limit, a scan at uptime 100.0 still counts at 102.0 but no longer at
// 102.1.
bool PolicyRuntime::freshCompleteScan() const {
    const auto& scan = enforcementState_;
    return scan.scanCoverageComplete && scan.lastScanUptime &&
           uptime() - *scan.lastScanUptime <= scanFreshnessMS / 1000.0;
}

void PolicyRuntime::begin(const policy::PolicyArmRequestV1& arm, std::uint32_t ownerUID,
                          const std::string& authorityBinarySHA256, const std::string& connectionID,
                          const std::vector<policy::PolicyBrowserHealthEntryV1>& preflightEntries,
                          bool noRunningBrowser,
                          const std::optional<PolicyPreparationEngineIdentity>& preparationEngine,
                          BeginCompletion completion) {
    // A new token per call, not the request ID, marks the waiting begin, so a late sample for an
    // earlier attempt at the same request cannot be taken for this one.
    const std::string timeToken = platform::crypto::randomUUID();

    // Does this begin need a wall-clock sample it does not have yet?
    bool fetchSample = false;
    {
        LockedSection section(*this);
        const auto& record = session_.record;
        // A fetch happens only for a begin that could otherwise go ahead. One that meets an
        // unready, occupied or repeated state goes straight to beginPrepared without a sample.
        const bool needsSample =
            arm.timingMode() == policy::toString(policy::PolicyTimingMode::fixedFinish) &&
            session_.health == PolicyServiceHealth::ready && record && record->phase == PolicyPhase::idle &&
            (!record->pendingEngineCleanup || preparationAllowsBegin(ownerUID, preparationEngine)) &&
            !knownRequest(arm.requestID());
        if (needsSample) {
            const auto& sample = clockState_.trustedTimeSample;
            fetchSample = !sample || !sample->projectedUTC(clock_->reading());
        }
    }
    if (!fetchSample) {
        beginPrepared(arm, ownerUID, authorityBinarySHA256, connectionID, preflightEntries, noRunningBrowser,
                      preparationEngine, std::move(completion), std::nullopt);
        return;
    }

    std::optional<policy::PolicyReduction> refusal;
    {
        LockedSection section(*this);
        // The lock was free since the check above, so stop() or another begin may have come in
        // between. This check and the filling of the slot therefore share one section.
        if (session_.stopped || admission_.clockAdmissionInFlight || clockState_.clockRecoveryInFlight) {
            refusal = reductionForUnavailable(PolicyResultCode::busy);
        } else {
            admission_.clockAdmissionInFlight = true;
            admission_.pendingTimeBegin = PolicyRuntimePendingTimeBegin{timeToken, connectionID, completion};
        }
    }
    if (refusal) {
        completion(std::move(*refusal));
        return;
    }

    // The source may answer on any thread, even before `fetch` returns; the lock is free by now.
    trustedTime_->fetch(clock_, [weak = weak_from_this(), timeToken, arm, ownerUID, authorityBinarySHA256, connectionID,
                                 preflightEntries, noRunningBrowser, preparationEngine,
                                 completion](std::optional<PolicyTrustedTimeSample> sample) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        bool projects = false;
        {
            LockedSection section(*self);
            const auto& waiting = self->admission_.pendingTimeBegin;
            if (!waiting || waiting->id != timeToken || self->session_.stopped) {
                return; // whoever removed the waiting begin has answered it
            }
            self->clockState_.trustedTimeSample = sample; // even none replaces the cached sample
            projects = sample && sample->projectedUTC(self->clock_->reading()).has_value();
        }
        if (projects) {
            self->beginPrepared(arm, ownerUID, authorityBinarySHA256, connectionID, preflightEntries,
                                noRunningBrowser, preparationEngine, completion, timeToken);
            return;
        }
        std::optional<policy::PolicyReduction> unavailable;
        {
            LockedSection section(*self);
            const auto& waiting = self->admission_.pendingTimeBegin;
            // The lock was released after the sample was stored, so the token is compared again; a
            // begin answered meanwhile gets no second completion.
            if (waiting && waiting->id == timeToken) {
                self->admission_.pendingTimeBegin.reset();
                self->admission_.clockAdmissionInFlight = false;
                unavailable = self->reductionForUnavailable(PolicyResultCode::trustedTimeUnavailable);
            }
        }
        if (unavailable) {
            completion(std::move(*unavailable));
        }
    });
}

void PolicyRuntime::beginPrepared(const policy::PolicyArmRequestV1& arm, std::uint32_t ownerUID,
                                  const std::string& authorityBinarySHA256, const std::string& connectionID,
                                  const std::vector<policy::PolicyBrowserHealthEntryV1>& preflightEntries,
                                  bool noRunningBrowser,
                                  const std::optional<PolicyPreparationEngineIdentity>& preparationEngine,
                                  BeginCompletion completion, std::optional<std::string> timeToken) {
    const std::string requestToken = platform::crypto::randomUUID();

    // What the pending begin does when someone finishes it: with a code, answer the refusal; without
    // one, arm now, unless another party is already arming it or has answered it.
    auto finish = [weak = weak_from_this(), requestToken, arm, ownerUID, authorityBinarySHA256, connectionID,
                   preflightEntries, noRunningBrowser, preparationEngine,
                   completion](std::optional<PolicyResultCode> result) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // A caller that passes a code must have emptied the slot first, because this branch does
        // not look at it. finishPendingBegin does so when it is given a result.
        if (result) {
            policy::PolicyReduction refusal = [&] {
                LockedSection section(*self);
                return self->reductionForUnavailable(*result);
            }();
            completion(std::move(refusal));
            return;
        }
        {
            LockedSection section(*self);
            auto& pending = self->admission_.pendingBegin;
            // The direct call below and a scan completion may both ask for arming; validating lets
            // the first through and turns the second away. The begin stays in its slot, so the
            // time-out can still end it.
            if (!pending || pending->id != requestToken || pending->validating) {
                return;
            }
            pending->validating = true;
        }
        bool claimed = false;
        // Captures locals by reference, so arming must call it before returning and must not keep
        // it. If the slot was emptied during arming, for example by the time-out, it returns
        // false: the begin has been answered and must not be armed.
        const auto claim = [&self, &requestToken, &claimed] {
            // Runs under the state lock, inside arming.
            auto& pending = self->admission_.pendingBegin;
            if (!pending || pending->id != requestToken) {
                return false;
            }
            pending.reset();
            claimed = true;
            return true;
        };
        policy::PolicyReduction reduction = self->arm(arm, ownerUID, authorityBinarySHA256, connectionID,
                                                      preflightEntries, noRunningBrowser, preparationEngine, claim);
        if (claimed) {
            completion(std::move(reduction));
            return;
        }
        // Arming found the scan missing or stale and started one: the begin waits for it.
        LockedSection section(*self);
        auto& pending = self->admission_.pendingBegin;
        // The slot may by now hold a different begin, whose validating flag must not be cleared
        // here.
        if (pending && pending->id == requestToken) {
            pending->validating = false;
        }
    };

    enum class Next { refuse, finishNow, wait };
    Next next = Next::refuse;
    std::optional<policy::PolicyReduction> refusal;
    {
        LockedSection section(*this);
        if (timeToken) {
            const auto& waiting = admission_.pendingTimeBegin;
            if (!waiting || waiting->id != *timeToken) {
                return; // answered elsewhere
            }
            // Emptied here and refilled as pendingBegin in the same section, so there is no moment
            // in which this begin waits nowhere. If it is refused instead, the completion at the
            // end answers it.
            admission_.pendingTimeBegin.reset();
            admission_.clockAdmissionInFlight = false;
        }
        const auto& record = session_.record;
        std::optional<PolicyResultCode> refused;
        if (admission_.pendingBegin) {
            refused = PolicyResultCode::busy;
        } else if (record && record->pendingEngineCleanup && !preparationAllowsBegin(ownerUID, preparationEngine)) {
            refused = PolicyResultCode::busy;
        } else if (session_.stopped) {
            refused = PolicyResultCode::enforcementUnhealthy;
        }
        if (refused) {
            refusal = reductionForUnavailable(*refused);
        } else {
            // finish holds the runtime only weakly, so storing it inside the runtime makes no
            // ownership cycle. The begin is stored before enforceNow is called, so that a scan
            // completion can find it.
            admission_.pendingBegin = PolicyRuntimePendingBegin{requestToken, connectionID, false, finish};
            beginTimer();
            // Waiting is for a begin that lacks nothing but a fresh scan. Any other state, such as
            // a repeated request or a session that is not idle, goes on to arming at once, still
            // covered by the time-out.
            const bool wait = session_.health == PolicyServiceHealth::ready && record &&
                              record->phase == PolicyPhase::idle && !storage_.storageInFlight &&
                              !storage_.failedCommit && !knownRequest(arm.requestID()) && !freshCompleteScan();
            if (wait) {
                enforceNow();
                next = Next::wait;
            } else {
                next = Next::finishNow;
            }
        }
    }

    if (next != Next::refuse) {
        // A refusal stores nothing, so only a stored begin can ever be found by its time-out.
        dispatcher_->globalQueue(platform::dispatch::QualityOfService::userInitiated)
            ->asyncAfter(kBeginTimeout, [weak = weak_from_this(), requestToken] {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                // The timer is not cancelled when a begin is answered early. Its token then
                // matches nothing, finishPendingBegin returns an empty function, and nothing is
                // called.
                std::function<void(std::optional<PolicyResultCode>)> timedOut;
                {
                    LockedSection section(*self);
                    timedOut = self->finishPendingBegin(requestToken, PolicyResultCode::enforcementUnhealthy);
                }
                if (timedOut) {
                    timedOut(PolicyResultCode::enforcementUnhealthy);
                }
            });
    }

    switch (next) {
    case Next::refuse:
        completion(std::move(*refusal));
        break;
    case Next::finishNow:
        finish(std::nullopt);
        break;
    case Next::wait:
        break;
    }
}

// Needs the state lock. Without an id it takes whichever begin is pending. With a result it
// empties the slot, so the caller must run the returned function or the begin goes unanswered;
// without one the slot stays filled for finish to claim. The function takes the lock itself, so
// run it after releasing the lock, and test it first: it is empty when nothing matches.
std::function<void(std::optional<PolicyResultCode>)> PolicyRuntime::finishPendingBegin(
    const std::optional<std::string>& id, std::optional<PolicyResultCode> result) {
    auto& pending = admission_.pendingBegin;
    if (!pending || (id && *id != pending->id)) {
        return {};
    }
    auto finish = pending->finish;
    if (result) {
        pending.reset();
    }
    return finish;
}

} // namespace quenlith::policyd
