/*
 * Takes a request to begin a session through to its answer. A begin that needs a wall-clock sample
 * first waits in pendingTimeBegin; it then moves to pendingBegin, where it is armed at once or
 * waits for a scan. Random tokens tell one begin from the next, and whoever empties a slot under
 * the state lock owes the answer, which keeps two threads from both giving it. Completions are
 * called after the lock is released.
 */
#include <algorithm>
#include <chrono>

#include "platform/crypto/random.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policyd/session_runtime/policy_session_admission.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;

namespace {

// Counted from the moment a begin is stored in pendingBegin, so time spent fetching a clock sample
// comes on top.
constexpr auto kBeginTimeout = std::chrono::milliseconds(3000);

// Removes the begin waiting in `slot`; with `connectionID`, only a begin of that connection.
template <class Waiting>
std::optional<Waiting> takeWaiting(std::optional<Waiting>& slot, const std::optional<std::string>& connectionID) {
    if (connectionID && (!slot || slot->connectionID != *connectionID)) {
        return std::nullopt;
    }
    std::optional<Waiting> taken = std::move(slot);
    // Moving from an optional leaves it engaged with a moved-from value, so without this reset the
    // slot would still look taken.
    slot.reset();
    return taken;
}

} // namespace

PolicySessionAdmission::PolicySessionAdmission(Dependencies dependencies)
    : host_(dependencies.host),
      storage_(dependencies.storage),
      termination_(dependencies.termination),
      dispatcher_(std::move(dependencies.dispatcher)),
      clock_(std::move(dependencies.clock)),
      trustedTime_(std::move(dependencies.trustedTime)),
      browserGuard_(std::move(dependencies.browserGuard)),
      state_(dependencies.state) {}

// The first caller with the right token empties the slot and owns the answer. A later one finds it
// empty, or held by another begin, and gets false. The caller must hold the state lock.
bool PolicySessionAdmission::claimBegin(const std::string& requestToken) {
    auto& pending = state_.pendingBegin;
    if (!pending || pending->id != requestToken) {
        return false;
    }
    pending.reset();
    return true;
}

// A request whose result is already on record needs neither a time sample nor a fresh scan, so
// both waits are skipped for it and it goes straight on to arming.
bool PolicySessionAdmission::knownRequest(const std::string& requestID) const {
    const auto& record = host_.record();
    if (!record) {
        return false;
    }
    const auto& results = record->idempotency.recentResults;
    return std::any_of(results.begin(), results.end(),
                       [&](const policy::PolicyIdempotencyResult& result) { return result.requestID == requestID; });
}

void PolicySessionAdmission::begin(PolicyRuntimeBegin begin, Completion completion) {
    const std::string timeToken = platform::crypto::randomUUID();

    // Does this begin need a wall-clock sample it does not have yet?
    bool fetchSample = false;
    {
        PolicyLockedSection section(host_);
        const auto& record = host_.record();
        // Only a fixed-finish begin that could go ahead at this point is worth a fetch. Any other
        // goes on without a sample and gets its answer further down.
        const bool needsSample =
            begin.armRequest.timingMode() == policy::toString(policy::PolicyTimingMode::fixedFinish) &&
            host_.health() == PolicyServiceHealth::ready && record && record->phase == PolicyPhase::idle &&
            (!record->pendingEngineCleanup ||
             host_.preparationAllowsBegin(begin.ownerUID, begin.preparationEngine)) &&
            !knownRequest(begin.armRequest.requestID());
        if (needsSample) {
            const auto& sample = host_.trustedTimeSample();
            // A cached sample is enough as long as it can still be projected onto the present
            // clock reading.
            fetchSample = !sample || !sample->projectedUTC(clock_->reading());
        }
    }
    if (!fetchSample) {
        beginPrepared(std::move(begin), std::move(completion), std::nullopt);
        return;
    }

    std::optional<policy::PolicyReduction> refusal;
    {
        PolicyLockedSection section(host_);
        // One fetch runs at a time. The state is tested afresh because the lock was released after
        // the first look, and a second begin arriving during a fetch is told busy.
        if (host_.stopped() || state_.clockAdmissionInFlight || host_.recoveringClock()) {
            refusal = host_.reductionForUnavailable(PolicyResultCode::busy);
        } else {
            state_.clockAdmissionInFlight = true;
            // The slot keeps its own copy of the completion, so whoever removes this begin before
            // the sample arrives can answer it.
            state_.pendingTimeBegin = PolicyRuntimePendingTimeBegin{timeToken, begin.connectionID, completion};
        }
    }
    if (refusal) {
        completion(std::move(*refusal));
        return;
    }

    // The source may answer on any thread, even before `fetch` returns; the lock is free by now.
    // The runtime composes this admission: while it lives, so does the admission.
    trustedTime_->fetch(clock_, [this, weak = host_.lifetime(), timeToken, begin = std::move(begin),
                                 completion](std::optional<PolicyTrustedTimeSample> sample) {
        if (const auto alive = weak.lock()) {
            beginWithSample(timeToken, begin, completion, std::move(sample));
        }
    });
}

void PolicySessionAdmission::beginWithSample(const std::string& timeToken, const PolicyRuntimeBegin& begin,
                                             const Completion& completion,
                                             std::optional<PolicyTrustedTimeSample> sample) {
    bool projects = false;
    {
        PolicyLockedSection section(host_);
        const auto& waiting = state_.pendingTimeBegin;
        if (!waiting || waiting->id != timeToken || host_.stopped()) {
            return; // whoever removed the waiting begin has answered it
        }
        // Worked out before the sample is moved away on the next line.
        projects = sample && sample->projectedUTC(clock_->reading()).has_value();
        host_.keepTrustedTimeSample(std::move(sample)); // even none replaces the cached sample
    }
    if (projects) {
        beginPrepared(begin, completion, timeToken);
        return;
    }
    std::optional<policy::PolicyReduction> unavailable;
    {
        PolicyLockedSection section(host_);
        const auto& waiting = state_.pendingTimeBegin;
        // The lock was free for a moment, so the begin may have been taken and answered since. The
        // token is checked again to avoid a second answer.
        if (waiting && waiting->id == timeToken) {
            state_.pendingTimeBegin.reset();
            state_.clockAdmissionInFlight = false;
            unavailable = host_.reductionForUnavailable(PolicyResultCode::trustedTimeUnavailable);
        }
    }
    if (unavailable) {
        completion(std::move(*unavailable));
    }
}

void PolicySessionAdmission::finishBegin(const std::string& requestToken, const PolicyRuntimeBegin& begin,
                                         const Completion& completion, std::optional<PolicyResultCode> result) {
    // With a code the slot is not consulted, because the caller has already emptied it:
    // finishPendingBegin removes the begin whenever it is given a result.
    if (result) {
        policy::PolicyReduction refusal = [&] {
            PolicyLockedSection section(host_);
            return host_.reductionForUnavailable(*result);
        }();
        completion(std::move(refusal));
        return;
    }
    {
        PolicyLockedSection section(host_);
        auto& pending = state_.pendingBegin;
        // The flag lets one thread arm at a time. A second finish that arrives during arming
        // returns here without an answer, as the first one will see to it.
        if (!pending || pending->id != requestToken || pending->validating) {
            return;
        }
        pending->validating = true;
    }
    bool claimed = false;
    // Runs under the state lock, inside arming.
    const auto claim = [this, &requestToken, &claimed]() REQUIRES(host_.stateLock()) {
        claimed = claimBegin(requestToken);
        return claimed;
    };
    // Arming runs without the lock held here and calls claim at the point of decision. If a
    // time-out has emptied the slot by then, claim fails and the reduction is dropped, since the
    // begin has been answered.
    policy::PolicyReduction reduction = armSessionFromMessage(begin, claim);
    if (claimed) {
        completion(std::move(reduction));
        return;
    }
    // Arming found the scan missing or stale and started one: the begin waits for it.
    PolicyLockedSection section(host_);
    auto& pending = state_.pendingBegin;
    if (pending && pending->id == requestToken) {
        // Lowered so that a later finish, such as the one after the scan, can try to arm again.
        pending->validating = false;
    }
}

void PolicySessionAdmission::beginPrepared(PolicyRuntimeBegin begin, Completion completion,
                                           std::optional<std::string> timeToken) {
    const std::string requestToken = platform::crypto::randomUUID();

    // What the pending begin does when someone finishes it: with a code, answer the refusal; without
    // one, arm now, unless another party is already arming it or has answered it.
    Finish finish = [this, weak = host_.lifetime(), requestToken, begin,
                     completion](std::optional<PolicyResultCode> result) {
        if (const auto alive = weak.lock()) {
            finishBegin(requestToken, begin, completion, result);
        }
    };

    enum class Next { refuse, finishNow, wait };
    Next next = Next::refuse;
    std::optional<policy::PolicyReduction> refusal;
    {
        PolicyLockedSection section(host_);
        if (timeToken) {
            const auto& waiting = state_.pendingTimeBegin;
            if (!waiting || waiting->id != *timeToken) {
                return; // answered elsewhere
            }
            // Both changes happen in the same locked section that fills pendingBegin, so no one
            // can find the begin in neither slot while it is still unanswered.
            state_.pendingTimeBegin.reset();
            state_.clockAdmissionInFlight = false;
        }
        const auto& record = host_.record();
        std::optional<PolicyResultCode> refused;
        if (state_.pendingBegin) {
            refused = PolicyResultCode::busy;
        } else if (record && record->pendingEngineCleanup &&
                   !host_.preparationAllowsBegin(begin.ownerUID, begin.preparationEngine)) {
            refused = PolicyResultCode::busy;
        } else if (host_.stopped()) {
            refused = PolicyResultCode::enforcementUnhealthy;
        }
        if (refused) {
            refusal = host_.reductionForUnavailable(*refused);
        } else {
            // Stored together with its finish function, so another party can complete it knowing
            // nothing but the slot.
            state_.pendingBegin = PolicyRuntimePendingBegin{requestToken, begin.connectionID, false, finish};
            host_.needPeriodicWork();
            storage_.expectLocked();
            // Waits only if a fresh scan is the one thing lacking. If, say, a commit is in flight
            // or the request is already known, a scan would not help, and arming gives the answer
            // at once.
            const bool wait = host_.health() == PolicyServiceHealth::ready && record &&
                              record->phase == PolicyPhase::idle && !storage_.inFlight() &&
                              !storage_.failedCommit() && !knownRequest(begin.armRequest.requestID()) &&
                              !host_.freshCompleteScan();
            if (wait) {
                host_.enforceNow();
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

void PolicySessionAdmission::scheduleBeginTimeout(const std::string& requestToken) {
    dispatcher_->globalQueue(platform::dispatch::QualityOfService::userInitiated)
        ->asyncAfter(kBeginTimeout, [this, weak = host_.lifetime(), requestToken] {
            const auto alive = weak.lock();
            if (!alive) {
                return;
            }
            Finish timedOut;
            {
                PolicyLockedSection section(host_);
                // If the begin was answered in time, its token no longer matches and the result is
                // an empty function, so the timer does nothing.
                timedOut = finishPendingBegin(requestToken, PolicyResultCode::enforcementUnhealthy);
            }
            if (timedOut) {
                timedOut(PolicyResultCode::enforcementUnhealthy);
            }
        });
}

// Returns the finish function instead of calling it, because the caller holds the lock and
// finishBegin takes it again. With a result the begin is removed; without one it stays, since
// finishBegin must still find it by its token. No ID means whichever begin is waiting.
PolicySessionAdmission::Finish PolicySessionAdmission::finishPendingBegin(
    const std::optional<std::string>& id, std::optional<PolicyResultCode> result) {
    auto& pending = state_.pendingBegin;
    if (!pending || (id && *id != pending->id)) {
        return {};
    }
    auto finish = pending->finish;
    if (result) {
        pending.reset();
    }
    return finish;
}

std::optional<PolicyRuntimePendingTimeBegin> PolicySessionAdmission::takeTimeBegin(
    const std::optional<std::string>& connectionID) {
    auto taken = takeWaiting(state_.pendingTimeBegin, connectionID);
    // When everything is being cleared, the flag is lowered even if the slot was empty. For a
    // connection that does not match it stays up, as the fetch under way belongs to another begin.
    if (taken || !connectionID) {
        state_.clockAdmissionInFlight = false;
    }
    return taken;
}

std::optional<PolicyRuntimePendingBegin> PolicySessionAdmission::takeScanBegin(
    const std::optional<std::string>& connectionID) {
    return takeWaiting(state_.pendingBegin, connectionID);
}

} // namespace quenlith::policyd
