/*
 * Computes each step of a session's life from its arguments alone: a record and a request or clock
 * reading go in, and a PolicyReduction with the next record, a result code, a replay flag and a
 * restrictions flag comes out. A session goes from idle to active in armSession, to expiring by a
 * stop or a timed expiry, and back to idle in finishExpiry. That last step leaves a receipt and a
 * pending engine cleanup, and both must be cleared before the next arming. Each accepted change
 * works on a copy and raises storeGeneration by one; a refusal hands back the record it was given.
 */
#include "policyd/session_runtime/policy_reducer.hpp"

#include <algorithm>
#include <limits>

#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_clock_arithmetic.hpp"

namespace quenlith::policyd {

using policy::PolicyActiveSession;
using policy::PolicyApplicationMode;
using policy::PolicyApplicationPolicy;
using policy::PolicyArmRequest;
using policy::PolicyCompletionReason;
using policy::PolicyCompletionReceipt;
using policy::PolicyEngineCleanup;
using policy::PolicyIdempotencyResult;
using policy::PolicyMode;
using policy::PolicyMutationRequest;
using policy::PolicyOperation;
using policy::PolicyPhase;
using policy::PolicyProcessIdentity;
using policy::PolicyRecord;
using policy::PolicyReduction;
using policy::PolicyResultCode;
using policy::PolicyScope;
using policy::PolicySessionTiming;
using policy::PolicyTimeSource;

namespace {

// Counters are compared with this ceiling before they are raised, since overflowing a signed
// integer is undefined behaviour.
constexpr std::int64_t kMaximumInt64 = std::numeric_limits<std::int64_t>::max();

// Expiring counts as unrestricted although the record still holds its active session until
// finishExpiry.
bool restrictionsActive(PolicyPhase phase) {
    return phase == PolicyPhase::arming || phase == PolicyPhase::active;
}

// Appends an accepted request's outcome and forgets the oldest beyond the limit.
void remember(PolicyRecord& record, PolicyIdempotencyResult result) {
    auto& results = record.idempotency.recentResults;
    results.push_back(std::move(result));
    // Once an entry is dropped here, replay no longer knows its request, and a late repeat is
    // judged as a new one. With a limit of 3 and 5 entries, the first 2 go, since new entries are
    // appended at the end.
    const auto limit = static_cast<std::size_t>(policy::PolicyContract::maximumRecentResults);
    if (results.size() > limit) {
        results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(results.size() - limit));
    }
}

bool contains(const std::vector<PolicyProcessIdentity>& list, const PolicyProcessIdentity& identity) {
    return std::find(list.begin(), list.end(), identity) != list.end();
}

} // namespace

// The restrictions flag comes from the phase of the unchanged record, so refusing a request during
// an active session does not report its restrictions as lifted.
PolicyReduction PolicyReducer::rejected(const PolicyRecord& record, PolicyResultCode code) {
    return PolicyReduction{record, code, false, restrictionsActive(record.phase)};
}

// Answers a repeated request from the remembered results; no value means the ID is unknown and the
// caller goes on. The stored result comes back with the record as it is now, not as it was then.
// Refusals are not remembered, so a refused request may be sent again under the same ID and is
// judged afresh.
std::optional<PolicyReduction> PolicyReducer::replay(const PolicyRecord& record, const std::string& requestID,
                                                     PolicyOperation operation, const std::string& requestSHA256) {
    for (const auto& entry : record.idempotency.recentResults) {
        if (entry.requestID != requestID) {
            continue;
        }
        // An ID stands for one operation with one content. A stop that reuses the ID of an
        // accepted arming, or an arming with another hash, gets replayMismatch and changes
        // nothing.
        if (entry.operation == operation && entry.canonicalRequestSHA256 == requestSHA256) {
            return PolicyReduction{record, entry.result, true, restrictionsActive(record.phase)};
        }
        return rejected(record, PolicyResultCode::replayMismatch);
    }
    return std::nullopt;
}

PolicyReduction PolicyReducer::armSession(const PolicyRecord& record, const PolicyArmRequest& request,
                                          const std::string& assignedSessionID) {
    // This has to come before the phase check: a client that repeats its accepted arming finds the
    // session active and would otherwise be told alreadyActive instead of ok.
    if (auto answer = replay(record, request.requestID, PolicyOperation::armSession, request.canonicalRequestSHA256)) {
        return *answer;
    }
    if (!policy::PolicyValidation::validate(request, record.controllerUID) ||
        !policy::PolicyValidation::isCanonicalUUID(assignedSessionID)) {
        return rejected(record, PolicyResultCode::invalidRequest);
    }
    if (record.phase != PolicyPhase::idle) {
        return rejected(record, PolicyResultCode::alreadyActive);
    }
    // An idle record may still carry the receipt and the engine cleanup of the last session.
    // acknowledgeCompletionReceipt and finishEngineCleanup clear them independently, in either
    // order; while both remain, the receipt is the one named.
    if (record.completionReceipt) {
        return rejected(record, PolicyResultCode::pendingReceipt);
    }
    if (record.pendingEngineCleanup) {
        return rejected(record, PolicyResultCode::busy);
    }
    if (record.storeGeneration == kMaximumInt64) {
        return rejected(record, PolicyResultCode::recoveryRequired);
    }

    PolicyActiveSession session;
    session.sessionID = assignedSessionID;
    session.armRequestID = request.requestID;
    session.mode = request.mode;
    session.ownerUID = request.ownerUID;
    session.scope = PolicyScope::allInteractiveUsers;
    session.goal = request.goal;
    // The planned duration stays fixed as the cap for counted time and for the receipt, while
    // remainingMS is what checkpoint lowers.
    session.initialDurationMS = request.durationMS;
    session.remainingMS = request.durationMS;
    // The boot session and the continuous reading form one anchor: checkpoint hands both to the
    // clock arithmetic and replaces them together.
    session.bootSessionID = request.bootSessionID;
    session.continuousCheckpointNS = request.continuousNowNS;
    session.authorityServiceBuild = request.authorityServiceBuild;
    session.authorityBinarySHA256 = request.authorityBinarySHA256;
    session.requiredPlanes = {"applications", "browser"};
    session.appPolicy = request.appPolicy;
    session.sitePolicy = request.sitePolicy;
    session.browserCatalogRevision = request.browserCatalogRevision;
    session.requiredBrowsers = request.requiredBrowsers;
    session.browserUnhealthyUsedMS = 0;
    session.timing = request.timing;

    PolicyRecord next = record;
    next.storeGeneration += 1;
    next.phase = PolicyPhase::active;
    // The first stop or application change must name revision 1. finishExpiry sets the revision
    // back to 0.
    next.sessionRevision = 1;
    next.active = std::move(session);
    remember(next, PolicyIdempotencyResult{request.requestID, PolicyOperation::armSession,
                                           request.canonicalRequestSHA256, assignedSessionID, 1,
                                           PolicyResultCode::ok});
    return PolicyReduction{std::move(next), PolicyResultCode::ok, false, true};
}

// Brings the remaining time up to the given reading without changing the phase, so a session whose
// time has run out stays active until beginTimedExpiry. An expiring session is accepted too.
PolicyReduction PolicyReducer::checkpoint(const PolicyRecord& record, const PolicyClockReading& reading) {
    if (record.phase == PolicyPhase::idle || !record.active) {
        return rejected(record, PolicyResultCode::notIdle);
    }
    const PolicyActiveSession& session = *record.active;
    const PolicyClockCalculation calculation = PolicyClockArithmetic::restore(session, reading);

    // `session` still refers to the input and `updated` to the copy. The old remainingMS therefore
    // stays readable below, and a refusal after timing has been changed still returns an untouched
    // record.
    PolicyRecord next = record;
    PolicyActiveSession& updated = *next.active;
    if (updated.timing) {
        PolicySessionTiming& timing = *updated.timing;
        // After a boot change countedContinuousMS stays as it was, whatever the calculation takes
        // off the remaining time. The new anchor generation marks the break, and the reading's own
        // time source is used only if it carries a trusted UTC time.
        if (calculation.bootChanged) {
            if (timing.anchorGeneration == std::numeric_limits<std::uint64_t>::max()) {
                return rejected(record, PolicyResultCode::recoveryRequired);
            }
            timing.anchorGeneration += 1;
            timing.timeSource = reading.trustedUTCMS ? reading.trustedTimeSource : PolicyTimeSource::localClockFallback;
        } else {
            // Counted time grows by what this checkpoint took off the remaining time, up to the
            // planned duration. With 60000 planned, 50000 counted and remainingMS falling from
            // 15000 to 3000, consumed is 12000 but headroom only 10000, so the count becomes
            // 60000; from 20000 counted it would become 32000. Comparing with the headroom first
            // also keeps the addition from overflowing.
            const std::uint64_t consumed =
                PolicyClockArithmetic::saturatingSubtract(session.remainingMS, calculation.remainingMS);
            const std::uint64_t headroom = session.initialDurationMS > timing.countedContinuousMS
                                               ? session.initialDurationMS - timing.countedContinuousMS
                                               : 0;
            timing.countedContinuousMS = consumed >= headroom ? session.initialDurationMS
                                                              : timing.countedContinuousMS + consumed;
        }
    }
    updated.remainingMS = calculation.remainingMS;
    updated.bootSessionID = calculation.bootSessionID;
    updated.continuousCheckpointNS = calculation.continuousCheckpointNS;
    if (record.storeGeneration == kMaximumInt64) {
        return rejected(record, PolicyResultCode::recoveryRequired);
    }
    next.storeGeneration += 1;
    // At zero remaining time the restrictions are reported as off even while the phase is still
    // active.
    const bool restrictions = next.phase != PolicyPhase::expiring && updated.remainingMS > 0;
    return PolicyReduction{std::move(next), PolicyResultCode::ok, false, restrictions};
}

// Settles the clock through checkpoint first, so expiry is decided on the time at this reading and
// not on the last stored remainder.
PolicyReduction PolicyReducer::beginTimedExpiry(const PolicyRecord& record, const PolicyClockReading& reading) {
    PolicyReduction checkpointed = checkpoint(record, reading);
    if (checkpointed.result != PolicyResultCode::ok) {
        return checkpointed;
    }
    if (!checkpointed.record.active || checkpointed.record.active->remainingMS != 0) {
        // Time is left, so the original record goes back and the checkpoint just computed is
        // discarded with the refusal.
        return rejected(record, PolicyResultCode::invalidRequest);
    }
    // Only the phase is set here: checkpoint has already raised storeGeneration, and the two
    // changes count as one step.
    checkpointed.record.phase = PolicyPhase::expiring;
    return PolicyReduction{std::move(checkpointed.record), PolicyResultCode::ok, false, false};
}

PolicyReduction PolicyReducer::beginNormalStop(const PolicyRecord& record, const PolicyMutationRequest& request) {
    if (auto answer = replay(record, request.requestID, PolicyOperation::stopNormalSession,
                             request.canonicalRequestSHA256)) {
        return *answer;
    }
    if (!policy::PolicyValidation::validate(request)) {
        return rejected(record, PolicyResultCode::invalidRequest);
    }
    if (!restrictionsActive(record.phase) || !record.active) {
        return rejected(record, PolicyResultCode::notIdle);
    }
    // Both the session and its revision must match. A stop prepared at revision 1 is stale once an
    // added application has made it 2, so the client has to look at the current state first.
    if (record.active->sessionID != request.expectedSessionID ||
        record.sessionRevision != request.expectedSessionRevision) {
        return rejected(record, PolicyResultCode::staleSession);
    }
    // A session in another mode cannot be ended by request; it leaves the active phase through
    // beginTimedExpiry when its time is used up.
    if (record.active->mode != PolicyMode::normal) {
        return rejected(record, PolicyResultCode::unstoppableLocked);
    }
    if (record.storeGeneration == kMaximumInt64) {
        return rejected(record, PolicyResultCode::recoveryRequired);
    }
    PolicyRecord next = record;
    next.storeGeneration += 1;
    // The active session stays in the record because finishExpiry builds the receipt from it.
    // Restrictions are reported as lifted from this step on, and remainingMS is left as last
    // checkpointed.
    next.phase = PolicyPhase::expiring;
    remember(next, PolicyIdempotencyResult{request.requestID, PolicyOperation::stopNormalSession,
                                           request.canonicalRequestSHA256, record.active->sessionID,
                                           record.sessionRevision, PolicyResultCode::ok});
    return PolicyReduction{std::move(next), PolicyResultCode::ok, false, false};
}

PolicyReduction PolicyReducer::addBlockedApplication(const PolicyRecord& record, const PolicyMutationRequest& request,
                                                     const PolicyProcessIdentity& identity) {
    return mutateApplication(record, request, identity, PolicyOperation::addBlockedApplication, true);
}

PolicyReduction PolicyReducer::addAllowedApplicationNormal(const PolicyRecord& record,
                                                           const PolicyMutationRequest& request,
                                                           const PolicyProcessIdentity& identity) {
    return mutateApplication(record, request, identity, PolicyOperation::addAllowedApplicationNormal, false);
}

// Shared path of both application changes. `forced` picks the list that grows and lifts the
// allowlist condition; `operation` keeps their request IDs apart in replay. Success raises the
// session revision, so of two requests both naming revision 4, the second is stale.
PolicyReduction PolicyReducer::mutateApplication(const PolicyRecord& record, const PolicyMutationRequest& request,
                                                 const PolicyProcessIdentity& identity, PolicyOperation operation,
                                                 bool forced) {
    if (auto answer = replay(record, request.requestID, operation, request.canonicalRequestSHA256)) {
        return *answer;
    }
    if (!policy::PolicyValidation::validate(request) || !policy::PolicyValidation::validate(identity)) {
        return rejected(record, PolicyResultCode::invalidRequest);
    }
    // Stricter than a stop, which is also accepted while arming.
    if (record.phase != PolicyPhase::active || !record.active) {
        return rejected(record, PolicyResultCode::notIdle);
    }
    if (record.active->sessionID != request.expectedSessionID ||
        record.sessionRevision != request.expectedSessionRevision) {
        return rejected(record, PolicyResultCode::staleSession);
    }
    const PolicyApplicationPolicy& policy = record.active->appPolicy;
    // A listed identity is an allowed one only in allowlist mode, so adding it in another mode is
    // refused. Forced blocking works in any mode.
    if (!forced && policy.mode != PolicyApplicationMode::allowlist) {
        return rejected(record, PolicyResultCode::invalidRequest);
    }

    PolicyRecord next = record;
    PolicyApplicationPolicy& changed = next.active->appPolicy;
    auto& list = forced ? changed.forcedBlockedIdentities : changed.listedIdentities;
    const auto& other = forced ? changed.listedIdentities : changed.forcedBlockedIdentities;
    // An identity already in this list is not added twice, but the request still succeeds and
    // raises both counters. Since nothing grows, it passes even when the two lists together are
    // exactly at the limit, where a new identity is refused.
    if (!contains(list, identity)) {
        list.push_back(identity);
    }
    // Sorting by the canonical key makes the stored order independent of the order in which
    // applications were added.
    std::stable_sort(list.begin(), list.end(), [](const PolicyProcessIdentity& a, const PolicyProcessIdentity& b) {
        return a.canonicalSortKey() < b.canonicalSortKey();
    });
    // The record keeps every identity in one list only: an identity already in the other list would
    // make a record the store refuses, and the session could then never be written again.
    if (list.size() + other.size() > static_cast<std::size_t>(policy::PolicyContract::maximumApplicationIdentities) ||
        contains(other, identity)) {
        return rejected(record, PolicyResultCode::invalidRequest);
    }
    if (record.sessionRevision == kMaximumInt64 || record.storeGeneration == kMaximumInt64) {
        return rejected(record, PolicyResultCode::invalidRequest);
    }
    next.storeGeneration += 1;
    next.sessionRevision += 1;
    remember(next, PolicyIdempotencyResult{request.requestID, operation, request.canonicalRequestSHA256,
                                           record.active->sessionID, next.sessionRevision, PolicyResultCode::ok});
    return PolicyReduction{std::move(next), PolicyResultCode::ok, false, true};
}

// Charges browser time to the session before it is used. The total only grows until the next
// arming starts at 0, and with no request ID to recognise a repeat, each accepted call charges
// again. The session revision stays, so requests a client has prepared do not become stale.
PolicyReduction PolicyReducer::reserveBrowserAllowance(const PolicyRecord& record, std::uint64_t durationMS) {
    const std::uint64_t maximum = policy::PolicyContract::maximumBrowserAllowanceMS;
    // The order of tests matters: durationMS is known not to exceed the maximum before it is
    // subtracted, so the unsigned difference cannot wrap. If the maximum were 30000 with 25000
    // used, 5000 would still fit, while 6000 leaves 24000 and is refused.
    if (record.phase != PolicyPhase::active || !record.active || durationMS == 0 || durationMS > maximum ||
        durationMS % 1000 != 0 || maximum - durationMS < record.active->browserUnhealthyUsedMS) {
        return rejected(record, PolicyResultCode::enforcementUnhealthy);
    }
    if (record.storeGeneration == kMaximumInt64) {
        return rejected(record, PolicyResultCode::recoveryRequired);
    }
    PolicyRecord next = record;
    next.storeGeneration += 1;
    next.active->browserUnhealthyUsedMS += durationMS;
    return PolicyReduction{std::move(next), PolicyResultCode::ok, false, true};
}

// Ends an expiring session and turns it into a receipt. A second call finds the phase idle and is
// refused, so one session cannot yield two receipts.
PolicyReduction PolicyReducer::finishExpiry(const PolicyRecord& record, PolicyCompletionReason reason,
                                            std::uint64_t actualContinuousFocusMS,
                                            std::int64_t blockedApplicationCount, std::int64_t completionWallTimeMS,
                                            const std::optional<std::string>& cleanupBootSessionID) {
    if (record.phase != PolicyPhase::expiring || !record.active || completionWallTimeMS < 0 ||
        blockedApplicationCount < 0 || blockedApplicationCount > 2'147'483'647 ||
        actualContinuousFocusMS > policy::PolicyContract::maximumDurationMS) {
        return rejected(record, PolicyResultCode::invalidRequest);
    }
    // Refers to the input record, not to `next`, so it stays valid for the cleanup entry after
    // next.active has been reset.
    const PolicyActiveSession& session = *record.active;
    // Without a boot given by the caller, the cleanup is tied to the boot of the session's last
    // checkpoint.
    const std::string cleanupBoot = cleanupBootSessionID.value_or(session.bootSessionID);
    if (!policy::PolicyValidation::isCanonicalUUID(cleanupBoot) || record.storeGeneration == kMaximumInt64 ||
        record.completionSequence == kMaximumInt64) {
        return rejected(record, PolicyResultCode::invalidRequest);
    }

    PolicyCompletionReceipt receipt;
    receipt.sessionID = session.sessionID;
    // The same value that next.completionSequence gets below; an acknowledgement has to name it
    // together with the session ID.
    receipt.completionSequence = record.completionSequence + 1;
    receipt.ownerUID = session.ownerUID;
    receipt.mode = session.mode;
    receipt.goal = session.goal;
    receipt.plannedDurationMS = session.initialDurationMS;
    receipt.actualContinuousFocusMS = actualContinuousFocusMS;
    receipt.finalSessionRevision = record.sessionRevision;
    receipt.reason = reason;
    receipt.blockedApplicationCount = blockedApplicationCount;
    receipt.completionWallTimeMS = completionWallTimeMS;
    if (session.timing) {
        receipt.timing = *session.timing;
        // The caller's figure replaces the checkpointed count, so the receipt gives the same focus
        // time in both places.
        receipt.timing->countedContinuousMS = actualContinuousFocusMS;
    }

    // The remembered results are carried over with the copy, so a repeated stop is still answered
    // after its session is gone.
    PolicyRecord next = record;
    next.storeGeneration += 1;
    next.phase = PolicyPhase::idle;
    next.sessionRevision = 0;
    next.active.reset();
    next.completionSequence += 1;
    next.completionReceipt = std::move(receipt);
    next.pendingEngineCleanup = PolicyEngineCleanup{session.ownerUID, cleanupBoot};
    return PolicyReduction{std::move(next), PolicyResultCode::ok, false, false};
}

PolicyReduction PolicyReducer::finishEngineCleanup(const PolicyRecord& record, const PolicyEngineCleanup& expected) {
    // The confirmation must equal the pending cleanup in full, so one that arrives late for
    // another user or boot cannot clear it. The null test has to precede the dereference. The
    // receipt is not looked at and stays.
    if (record.phase != PolicyPhase::idle || record.active || !record.pendingEngineCleanup ||
        *record.pendingEngineCleanup != expected || record.storeGeneration == kMaximumInt64) {
        return rejected(record, PolicyResultCode::staleSession);
    }
    PolicyRecord next = record;
    next.storeGeneration += 1;
    next.pendingEngineCleanup.reset();
    return PolicyReduction{std::move(next), PolicyResultCode::ok, false, false};
}

PolicyReduction PolicyReducer::acknowledgeCompletionReceipt(const PolicyRecord& record, const std::string& requestID,
                                                            const std::string& requestSHA256,
                                                            const std::string& sessionID,
                                                            std::int64_t completionSequence) {
    // Success removes the receipt, so without this lookup a repeated acknowledgement would find
    // none and be refused as invalid.
    if (auto answer = replay(record, requestID, PolicyOperation::acknowledgeCompletionReceipt, requestSHA256)) {
        return *answer;
    }
    if (!policy::PolicyValidation::isCanonicalUUID(requestID) || !policy::PolicyValidation::isSHA256(requestSHA256) ||
        !record.completionReceipt || record.completionReceipt->sessionID != sessionID ||
        record.completionReceipt->completionSequence != completionSequence ||
        record.storeGeneration == kMaximumInt64) {
        return rejected(record, PolicyResultCode::invalidRequest);
    }
    PolicyRecord next = record;
    next.storeGeneration += 1;
    next.completionReceipt.reset();
    // Revision 0 is stored because the session is over and its record no longer has a running
    // revision.
    remember(next, PolicyIdempotencyResult{requestID, PolicyOperation::acknowledgeCompletionReceipt, requestSHA256,
                                           sessionID, 0, PolicyResultCode::ok});
    // Restrictions can be reported as off without looking at the phase: finishExpiry writes a
    // receipt only into an idle record, and armSession refuses to start while one is there.
    return PolicyReduction{std::move(next), PolicyResultCode::ok, false, false};
}

} // namespace quenlith::policyd
