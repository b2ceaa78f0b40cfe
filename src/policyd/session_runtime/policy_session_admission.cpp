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

constexpr auto kBeginTimeout = std::chrono::milliseconds(3000);

} // namespace

bool PolicyRuntime::knownRequest(const std::string& requestID) const {
    if (!session_.record) {
        return false;
    }
    const auto& results = session_.record->idempotency.recentResults;
    return std::any_of(results.begin(), results.end(),
                       [&](const policy::PolicyIdempotencyResult& result) { return result.requestID == requestID; });
}

bool PolicyRuntime::freshCompleteScan() const {
    const auto& scan = enforcementState_;
    return scan.scanCoverageComplete && scan.lastScanUptime &&
           uptime() - *scan.lastScanUptime <= scanFreshnessMS / 1000.0;
}

void PolicyRuntime::begin(PolicyRuntimeBegin begin, BeginCompletion completion) {
    const std::string timeToken = platform::crypto::randomUUID();

    // Does this begin need a wall-clock sample it does not have yet?
    bool fetchSample = false;
    {
        LockedSection section(*this);
        const auto& record = session_.record;
        const bool needsSample =
            begin.arm.timingMode() == policy::toString(policy::PolicyTimingMode::fixedFinish) &&
            session_.health == PolicyServiceHealth::ready && record && record->phase == PolicyPhase::idle &&
            (!record->pendingEngineCleanup || preparationAllowsBegin(begin.ownerUID, begin.preparationEngine)) &&
            !knownRequest(begin.arm.requestID());
        if (needsSample) {
            const auto& sample = clockState_.trustedTimeSample;
            fetchSample = !sample || !sample->projectedUTC(clock_->reading());
        }
    }
    if (!fetchSample) {
        beginPrepared(std::move(begin), std::move(completion), std::nullopt);
        return;
    }

    std::optional<policy::PolicyReduction> refusal;
    {
        LockedSection section(*this);
        if (session_.stopped || admission_.clockAdmissionInFlight || clockState_.clockRecoveryInFlight) {
            refusal = reductionForUnavailable(PolicyResultCode::busy);
        } else {
            admission_.clockAdmissionInFlight = true;
            admission_.pendingTimeBegin = PolicyRuntimePendingTimeBegin{timeToken, begin.connectionID, completion};
        }
    }
    if (refusal) {
        completion(std::move(*refusal));
        return;
    }

    // The source may answer on any thread, even before `fetch` returns; the lock is free by now.
    trustedTime_->fetch(clock_, [weak = weak_from_this(), timeToken, begin = std::move(begin),
                                 completion](std::optional<PolicyTrustedTimeSample> sample) {
        if (auto self = weak.lock()) {
            self->beginWithSample(timeToken, begin, completion, std::move(sample));
        }
    });
}

void PolicyRuntime::beginWithSample(const std::string& timeToken, const PolicyRuntimeBegin& begin,
                                    const BeginCompletion& completion,
                                    std::optional<PolicyTrustedTimeSample> sample) {
    bool projects = false;
    {
        LockedSection section(*this);
        const auto& waiting = admission_.pendingTimeBegin;
        if (!waiting || waiting->id != timeToken || session_.stopped) {
            return; // whoever removed the waiting begin has answered it
        }
        clockState_.trustedTimeSample = sample; // even none replaces the cached sample
        projects = sample && sample->projectedUTC(clock_->reading()).has_value();
    }
    if (projects) {
        beginPrepared(begin, completion, timeToken);
        return;
    }
    std::optional<policy::PolicyReduction> unavailable;
    {
        LockedSection section(*this);
        const auto& waiting = admission_.pendingTimeBegin;
        if (waiting && waiting->id == timeToken) {
            admission_.pendingTimeBegin.reset();
            admission_.clockAdmissionInFlight = false;
            unavailable = reductionForUnavailable(PolicyResultCode::trustedTimeUnavailable);
        }
    }
    if (unavailable) {
        completion(std::move(*unavailable));
    }
}

void PolicyRuntime::finishBegin(const std::string& requestToken, const PolicyRuntimeBegin& begin,
                                const BeginCompletion& completion, std::optional<PolicyResultCode> result) {
    if (result) {
        policy::PolicyReduction refusal = [&] {
            LockedSection section(*this);
            return reductionForUnavailable(*result);
        }();
        completion(std::move(refusal));
        return;
    }
    {
        LockedSection section(*this);
        auto& pending = admission_.pendingBegin;
        if (!pending || pending->id != requestToken || pending->validating) {
            return;
        }
        pending->validating = true;
    }
    bool claimed = false;
    const auto claim = [this, &requestToken, &claimed] {
        // Runs under the state lock, inside arming.
        auto& pending = admission_.pendingBegin;
        if (!pending || pending->id != requestToken) {
            return false;
        }
        pending.reset();
        claimed = true;
        return true;
    };
    policy::PolicyReduction reduction = arm(begin, claim);
    if (claimed) {
        completion(std::move(reduction));
        return;
    }
    // Arming found the scan missing or stale and started one: the begin waits for it.
    LockedSection section(*this);
    auto& pending = admission_.pendingBegin;
    if (pending && pending->id == requestToken) {
        pending->validating = false;
    }
}

void PolicyRuntime::beginPrepared(PolicyRuntimeBegin begin, BeginCompletion completion,
                                  std::optional<std::string> timeToken) {
    const std::string requestToken = platform::crypto::randomUUID();

    // What the pending begin does when someone finishes it: with a code, answer the refusal; without
    // one, arm now, unless another party is already arming it or has answered it.
    std::function<void(std::optional<PolicyResultCode>)> finish =
        [weak = weak_from_this(), requestToken, begin, completion](std::optional<PolicyResultCode> result) {
            if (auto self = weak.lock()) {
                self->finishBegin(requestToken, begin, completion, result);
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
            admission_.pendingTimeBegin.reset();
            admission_.clockAdmissionInFlight = false;
        }
        const auto& record = session_.record;
        std::optional<PolicyResultCode> refused;
        if (admission_.pendingBegin) {
            refused = PolicyResultCode::busy;
        } else if (record && record->pendingEngineCleanup &&
                   !preparationAllowsBegin(begin.ownerUID, begin.preparationEngine)) {
            refused = PolicyResultCode::busy;
        } else if (session_.stopped) {
            refused = PolicyResultCode::enforcementUnhealthy;
        }
        if (refused) {
            refusal = reductionForUnavailable(*refused);
        } else {
            admission_.pendingBegin = PolicyRuntimePendingBegin{requestToken, begin.connectionID, false, finish};
            beginTimer();
            const bool wait = session_.health == PolicyServiceHealth::ready && record &&
                              record->phase == PolicyPhase::idle && !storage_.inFlight() &&
                              !storage_.failedCommit() && !knownRequest(begin.arm.requestID()) && !freshCompleteScan();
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
        scheduleBeginTimeout(requestToken);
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

void PolicyRuntime::scheduleBeginTimeout(const std::string& requestToken) {
    dispatcher_->globalQueue(platform::dispatch::QualityOfService::userInitiated)
        ->asyncAfter(kBeginTimeout, [weak = weak_from_this(), requestToken] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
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
