/*
 * Tests the session state machine, in which each PolicyReducer call takes a record and returns a
 * new record, a result code and whether restrictions should be in force. A table runs single
 * transitions from prepared records and compares the complete outcome, refusals included. The
 * tests after it chain calls, feeding each returned record into the next, to cover replayed
 * requests, the bounded memory of results, a full session and the browser allowance. An accepted
 * change advances the store generation by one; refusals and replays leave the record as it was.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>

#include "fixtures.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"

using namespace quenlith;
using namespace quenlith::policy;
using namespace quenlith::policyd;
using namespace quenlith::policyd::testing;
using Code = PolicyResultCode;

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
const std::string kAckID = uuid(70);

// Takes the record by value and returns the altered copy, so a prepared record can be reused by
// other rows. The same helper builds starting records and expected ones.
PolicyRecord with(PolicyRecord record, const std::function<void(PolicyRecord&)>& change) {
    change(record);
    return record;
}

PolicyRecord idle() {
    return PolicyRecord::initial(kController);
}
PolicyRecord active() {
    return activeRecord();
}
PolicyRecord expiring() {
    return with(active(), [](PolicyRecord& r) { r.phase = PolicyPhase::expiring; });
}
// An active session that allows a single listed application. Rows for allowing applications start
// here, because in a blocklist session that request is refused as invalid.
PolicyRecord allowlist() {
    return with(active(), [](PolicyRecord& r) {
        r.active->appPolicy = PolicyApplicationPolicy{.mode = PolicyApplicationMode::allowlist,
                                                      .listedIdentities = {signedIdentity("com.example.editor")}};
    });
}
// A timed session whose remaining 600,000 ms equals the distance from kNowUTC to its finish. The
// two agree on purpose: after a reboot read at kNowUTC, the remaining time comes out unchanged.
// The parameter sets how much consumed time has already been counted.
PolicyRecord timed(std::uint64_t counted = 0) {
    return with(active(), [counted](PolicyRecord& r) {
        r.active->timing = PolicySessionTiming{.finishAtUTCMS = kNowUTC + 600'000, .countedContinuousMS = counted};
        r.active->remainingMS = 600'000;
    });
}

// The receipt expected from finishing() with its default arguments: 1,000 ms of actual time, final
// revision 1, reason expired, a count of 3 and the wall time kNowUTC. Keep the two in step, since
// the completion rows compare one against the other.
PolicyCompletionReceipt receiptOf(const PolicyActiveSession& s, std::int64_t sequence) {
    return PolicyCompletionReceipt{s.sessionID, sequence, s.ownerUID, s.mode, s.goal, s.initialDurationMS, 1000, 1,
                                   PolicyCompletionReason::expired, 3, static_cast<std::int64_t>(kNowUTC),
                                   std::nullopt};
}
// A finished session whose receipt waits for acknowledgement. The record's completionSequence
// equals the sequence in the receipt, and an acknowledgement has to name that same number.
PolicyRecord idleWithReceipt() {
    return with(idle(), [](PolicyRecord& r) {
        r.storeGeneration = 4;
        r.completionSequence = 1;
        r.completionReceipt = receiptOf(activeSession(), 1);
    });
}
// Idle with the receipt already gone but the engine cleanup outstanding. Arming is refused as busy
// from here, which separates this case from the pending receipt.
PolicyRecord idleWithCleanup() {
    return with(idle(), [](PolicyRecord& r) {
        r.storeGeneration = 5;
        r.completionSequence = 1;
        r.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};
    });
}

// The default revision of 1 is that of a newly armed session. Each accepted list change raises it,
// so a test that chains requests has to pass the current value or the request is refused as stale.
PolicyMutationRequest mutation(std::uint32_t id, std::int64_t revision = 1, std::string session = kSessionID) {
    return PolicyMutationRequest{uuid(id), sha('2'), std::move(session), revision};
}

// The wall clock always stands at kNowUTC with no awake time elapsed. Differences between rows
// therefore come only from the boot, the continuous time or the trusted UTC.
PolicyClockReading readingAt(const std::string& boot, std::uint64_t continuousNS,
                             std::optional<std::uint64_t> trusted = std::nullopt,
                             PolicyTimeSource source = PolicyTimeSource::signedTime) {
    return PolicyClockReading{boot, continuousNS, 0, kNowUTC, trusted, source};
}

// A SHA-256 text that sorts by `n`.
std::string digest(std::uint32_t n) {
    // Eight hex digits and the terminator fill the nine bytes. With the 56-character prefix the
    // text has the 64 characters of a SHA-256 value, and the zero padding makes text order follow
    // number order: 300 ends in 0000012c, after 255 in 000000ff.
    char tail[9];
    std::snprintf(tail, sizeof tail, "%08x", n);
    return std::string(56, 'e') + tail;
}

PolicyIdempotencyResult resultOf(const std::string& requestID, PolicyOperation op, const std::string& sha,
                                 std::optional<std::string> session, std::int64_t revision) {
    // The stored code is fixed to ok because only accepted requests are remembered. A refused
    // request leaves no entry to compare.
    return PolicyIdempotencyResult{requestID, op, sha, std::move(session), revision, Code::ok};
}

using Event = std::function<PolicyReduction(const PolicyRecord&)>;
using Change = std::function<void(PolicyRecord&)>;

// One transition and everything expected of it. The restrictions column is checked on refusals
// too, where it reflects the unchanged record: a refused stop of an active session still says
// true, one sent while expiring says false. A row with no change expects the record to come back
// exactly as it went in.
struct Row {
    const char* name;
    std::function<PolicyRecord()> before;
    Event event;
    Code result;
    bool restrictions;
    Change change = nullptr; // the accepted record, as a change of `before`; refusals change nothing
    bool replayed = false;
};

Event arming(PolicyArmRequest request, std::string session = kSessionID) {
    // The arguments are captured by copy, since the returned event runs later, in the table loop,
    // when this function's parameters no longer exist. The other event builders do the same.
    return [=](const PolicyRecord& r) { return PolicyReducer::armSession(r, request, session); };
}
Event stopping(PolicyMutationRequest request) {
    return [=](const PolicyRecord& r) { return PolicyReducer::beginNormalStop(r, request); };
}
// The default request id is 20, and allowing uses 21. The expected remembered results name the
// same ids, so a new default has to be changed in those rows as well.
Event blocking(PolicyProcessIdentity identity, PolicyMutationRequest request = mutation(20)) {
    return [=](const PolicyRecord& r) { return PolicyReducer::addBlockedApplication(r, request, identity); };
}
Event allowing(PolicyProcessIdentity identity, PolicyMutationRequest request = mutation(21)) {
    return [=](const PolicyRecord& r) { return PolicyReducer::addAllowedApplicationNormal(r, request, identity); };
}
Event charging(std::uint64_t ms) {
    return [=](const PolicyRecord& r) { return PolicyReducer::reserveBrowserAllowance(r, ms); };
}
Event checkpointing(PolicyClockReading reading) {
    return [=](const PolicyRecord& r) { return PolicyReducer::checkpoint(r, reading); };
}
Event timedExpiry(PolicyClockReading reading) {
    return [=](const PolicyRecord& r) { return PolicyReducer::beginTimedExpiry(r, reading); };
}
// The defaults form a valid completion, so a refusal row alters just the argument it is about.
// Leaving out the cleanup boot ties the cleanup to the boot of the session being finished.
Event finishing(std::uint64_t actual = 1000, std::int64_t blocked = 3, std::int64_t wall = kNowUTC,
                std::optional<std::string> cleanupBoot = std::nullopt,
                PolicyCompletionReason reason = PolicyCompletionReason::expired) {
    return [=](const PolicyRecord& r) { return PolicyReducer::finishExpiry(r, reason, actual, blocked, wall, cleanupBoot); };
}
Event cleaning(PolicyEngineCleanup expected) {
    return [=](const PolicyRecord& r) { return PolicyReducer::finishEngineCleanup(r, expected); };
}
Event acknowledging(std::string session = kSessionID, std::int64_t sequence = 1, std::string requestSHA = sha('3'),
                    std::string requestID = kAckID) {
    return [=](const PolicyRecord& r) {
        return PolicyReducer::acknowledgeCompletionReceipt(r, requestID, requestSHA, session, sequence);
    };
}

// The generation step that every accepted transition makes exactly once. Expected records call it
// first and then describe whatever else changes.
void advance(PolicyRecord& r) {
    r.storeGeneration += 1;
}

} // namespace

TEST(PolicyReducer, TransitionTable) {
    // Copies only the session and its remembered result from the prepared active record. The other
    // fields stay as in the idle record, so an arm that touched anything further would fail the
    // comparison.
    const auto armed = [](PolicyRecord& r) {
        const PolicyRecord expected = activeRecord();
        r.storeGeneration += 1;
        r.phase = PolicyPhase::active;
        r.sessionRevision = 1;
        r.active = expected.active;
        r.idempotency = expected.idempotency;
    };
    // A fresh request id keeps this from matching a remembered request, so the refusal comes from
    // the owner alone.
    auto otherOwner = armRequest(uuid(2));
    otherOwner.ownerUID = 502;
    // Keeps the request id of the arm that is already remembered and changes only the digest. The
    // same id with different content must be refused as a mismatch, neither replayed nor run as a
    // new request.
    auto otherDigest = armRequest();
    otherDigest.canonicalRequestSHA256 = sha('9');
    // Fills the policy to 256 identities spread over two lists, 200 listed and 56 forced. Neither
    // list is that long by itself, so refusing one more shows that the limit applies to their sum.
    PolicyRecord fullPolicy = with(active(), [](PolicyRecord& r) {
        auto& p = r.active->appPolicy;
        p.listedIdentities.clear();
        for (std::uint32_t i = 0; i < 200; ++i) {
            p.listedIdentities.push_back(PolicyUnsignedIdentity{digest(i)});
        }
        for (std::uint32_t i = 200; i < 256; ++i) {
            p.forcedBlockedIdentities.push_back(PolicyUnsignedIdentity{digest(i)});
        }
    });
    const auto unstoppable = [] {
        return with(active(), [](PolicyRecord& r) { r.active->mode = PolicyMode::unstoppable; });
    };
    // The trailing underscore keeps this lambda from hiding the arming() event builder, which rows
    // of the same table call.
    const auto arming_ = [] { return with(active(), [](PolicyRecord& r) { r.phase = PolicyPhase::arming; }); };
    // Sets the generation to the largest 64-bit value, where one more step would overflow, so
    // every transition must refuse. The inner lambda copies make because it outlives this call.
    const auto atMax = [](std::function<PolicyRecord()> make) {
        return [make] { return with(make(), [](PolicyRecord& r) { r.storeGeneration = kMaxInt64; }); };
    };
    const auto editor = signedIdentity("com.example.editor");
    const auto browser = signedIdentity("com.example.browser");

    // Several rows fix the order of checks. A remembered id is looked up before the phase, so a
    // repeated arm succeeds while active. A wrong revision is reported before the unstoppable
    // lock. The code for an exhausted generation depends on the operation: recoveryRequired for
    // arming, stopping, charging and checkpoints, invalidRequest for blocking, finishing and
    // acknowledging, staleSession for the cleanup.
    const Row rows[] = {
        // arm
        {"arm from idle", idle, arming(armRequest()), Code::ok, true, armed},
        {"arm repeated: replayed from memory", active, arming(armRequest()), Code::ok, true, nullptr, true},
        {"arm id reused with another digest", active, arming(otherDigest), Code::replayMismatch, true},
        {"arm while active", active, arming(armRequest(uuid(2))), Code::alreadyActive, true},
        {"arm with an unacknowledged receipt", idleWithReceipt, arming(armRequest(uuid(2))), Code::pendingReceipt, false},
        {"arm with an engine cleanup pending", idleWithCleanup, arming(armRequest(uuid(2))), Code::busy, false},
        {"arm for another owner", idle, arming(otherOwner), Code::invalidRequest, false},
        {"arm with a non-canonical session id", idle, arming(armRequest(), "2C5E8A1B-4D7F-4A2C-9B3E-6F1D8C7A5E40"),
         Code::invalidRequest, false},
        {"arm at the last generation", atMax(idle), arming(armRequest()), Code::recoveryRequired, false},
        {"stop reusing the arm's request id", active, stopping(PolicyMutationRequest{uuid(1), sha('1'), kSessionID, 1}),
         Code::replayMismatch, true},
        // stop
        {"stop a normal session", active, stopping(mutation(10)), Code::ok, false,
         [](PolicyRecord& r) {
             // A stop only moves the phase to expiring. The session stays in the record, because
             // finishing it later needs its data for the receipt, but restrictions are off from
             // this point. The session revision does not move, so the remembered result keeps
             // revision 1.
             advance(r);
             r.phase = PolicyPhase::expiring;
             r.idempotency.recentResults.push_back(
                 resultOf(uuid(10), PolicyOperation::stopNormalSession, sha('2'), kSessionID, 1));
         }},
        {"stop while arming", arming_, stopping(mutation(10)), Code::ok, false,
         [](PolicyRecord& r) {
             // A session that is still arming can be stopped with the same outcome as an active
             // one. Blocking an application in that phase is refused instead.
             advance(r);
             r.phase = PolicyPhase::expiring;
             r.idempotency.recentResults.push_back(
                 resultOf(uuid(10), PolicyOperation::stopNormalSession, sha('2'), kSessionID, 1));
         }},
        {"stop an unstoppable session", unstoppable, stopping(mutation(10)), Code::unstoppableLocked, true},
        {"stop an unstoppable session, wrong revision first", unstoppable, stopping(mutation(10, 2)),
         Code::staleSession, true},
        {"stop another session", active, stopping(mutation(10, 1, uuid(99))), Code::staleSession, true},
        {"stop while idle", idle, stopping(mutation(10)), Code::notIdle, false},
        {"stop while expiring", expiring, stopping(mutation(10)), Code::notIdle, false},
        {"stop with revision 0", active, stopping(mutation(10, 0)), Code::invalidRequest, true},
        {"stop at the last generation", atMax(active), stopping(mutation(10)), Code::recoveryRequired, true},
        // application lists
        {"allow an application", allowlist, allowing(browser), Code::ok, true,
         [&](PolicyRecord& r) {
             // A list change advances both counters: the store generation and the session
             // revision. The remembered result holds the new revision, 2, and not the 1 that the
             // request was made against.
             advance(r);
             r.sessionRevision = 2;
             r.active->appPolicy.listedIdentities = {browser, editor}; // sorted by key
             r.idempotency.recentResults.push_back(
                 resultOf(uuid(21), PolicyOperation::addAllowedApplicationNormal, sha('2'), kSessionID, 2));
         }},
        {"allow one already allowed: still a new revision", allowlist, allowing(editor), Code::ok, true,
         [](PolicyRecord& r) {
             // The list already holds this application and stays as it was, yet the request counts
             // as accepted. The revision still rises, so a following request must name revision 2.
             advance(r);
             r.sessionRevision = 2;
             r.idempotency.recentResults.push_back(
                 resultOf(uuid(21), PolicyOperation::addAllowedApplicationNormal, sha('2'), kSessionID, 2));
         }},
        {"allow in a blocklist session", active, allowing(browser), Code::invalidRequest, true},
        {"allow one that is force-blocked", [] {
             // The application to be allowed is already force-blocked. The request is refused
             // rather than lifting the block or leaving the application in both lists.
             return with(allowlist(), [](PolicyRecord& r) {
                 r.active->appPolicy.forcedBlockedIdentities = {signedIdentity("com.example.browser")};
             });
         },
         allowing(browser), Code::invalidRequest, true},
        {"block an application", active, blocking(unsignedIdentity('a')), Code::ok, true,
         [](PolicyRecord& r) {
             advance(r);
             r.sessionRevision = 2;
             r.active->appPolicy.forcedBlockedIdentities = {unsignedIdentity('a')};
             r.idempotency.recentResults.push_back(
                 resultOf(uuid(20), PolicyOperation::addBlockedApplication, sha('2'), kSessionID, 2));
         }},
        {"block in an unstoppable session", unstoppable, blocking(unsignedIdentity('a')), Code::ok, true,
         [](PolicyRecord& r) {
             // An unstoppable session cannot be stopped, but it can still be tightened: blocking
             // behaves exactly as in a normal session.
             advance(r);
             r.sessionRevision = 2;
             r.active->appPolicy.forcedBlockedIdentities = {unsignedIdentity('a')};
             r.idempotency.recentResults.push_back(
                 resultOf(uuid(20), PolicyOperation::addBlockedApplication, sha('2'), kSessionID, 2));
         }},
        {"block one that is listed", allowlist, blocking(editor), Code::invalidRequest, true},
        {"block while arming", arming_, blocking(unsignedIdentity('a')), Code::notIdle, true},
        {"block at a stale revision", active, blocking(unsignedIdentity('a'), mutation(20, 2)), Code::staleSession, true},
        {"block an invalid identity", active, blocking(PolicyUnsignedIdentity{"ABC"}), Code::invalidRequest, true},
        {"the 257th identity", [&] { return fullPolicy; }, blocking(PolicyUnsignedIdentity{digest(300)}),
         Code::invalidRequest, true},
        {"block at the last revision", [] {
             // The request names the same maximum revision as the session, so it is not refused as
             // stale. What remains is that the revision cannot be raised any further.
             return with(active(), [](PolicyRecord& r) { r.sessionRevision = kMaxInt64; });
         },
         blocking(unsignedIdentity('a'), mutation(20, kMaxInt64)), Code::invalidRequest, true},
        {"block at the last generation", atMax(active), blocking(unsignedIdentity('a')), Code::invalidRequest, true},
        // browser allowance
        {"charge one second", active, charging(1000), Code::ok, true,
         [](PolicyRecord& r) {
             // A charge takes a store step but leaves the session revision and the remembered
             // results alone, so clients' pending requests do not go stale because of it.
             advance(r);
             r.active->browserUnhealthyUsedMS = 1000;
         }},
        {"charge the whole allowance at once", active, charging(90'000), Code::ok, true,
         [](PolicyRecord& r) {
             // The limit is inclusive: the full 90,000 ms may be taken in one charge. Amounts must
             // be whole seconds above zero, which is why 1,500 and 0 are refused in the rows
             // below.
             advance(r);
             r.active->browserUnhealthyUsedMS = 90'000;
         }},
        {"charge 1500 ms", active, charging(1500), Code::enforcementUnhealthy, true},
        {"charge nothing", active, charging(0), Code::enforcementUnhealthy, true},
        {"charge more than the allowance", active, charging(91'000), Code::enforcementUnhealthy, true},
        {"charge past a used-up allowance", [] {
             // With the allowance used up, even the smallest valid charge of 1,000 ms would bring
             // the total to 91,000.
             return with(active(), [](PolicyRecord& r) { r.active->browserUnhealthyUsedMS = 90'000; });
         },
         charging(1000), Code::enforcementUnhealthy, true},
        {"charge while expiring", expiring, charging(1000), Code::enforcementUnhealthy, false},
        {"charge at the last generation", atMax(active), charging(1000), Code::recoveryRequired, true},
        // checkpoints
        {"checkpoint while idle", idle, checkpointing(readingAt(kBootA, 0)), Code::notIdle, false},
        {"checkpoint 2 s later", active, checkpointing(readingAt(kBootA, 3'000'000'000)), Code::ok, true,
         [](PolicyRecord& r) {
             // The prepared session was checkpointed at 1 s of continuous time, so a reading at 3
             // s charges 2,000 ms and becomes the new checkpoint.
             advance(r);
             r.active->remainingMS -= 2000;
             r.active->continuousCheckpointNS = 3'000'000'000;
         }},
        {"checkpoint to zero", active, checkpointing(readingAt(kBootA, 3'000'000'000'000)), Code::ok, false,
         [](PolicyRecord& r) {
             // The 2,999 s since the checkpoint exceed what is left, so the remaining time stops
             // at 0. The phase stays active, because a checkpoint does not end a session, but
             // restrictions are already reported as off.
             advance(r);
             r.active->remainingMS = 0;
             r.active->continuousCheckpointNS = 3'000'000'000'000;
         }},
        {"checkpoint while expiring", expiring, checkpointing(readingAt(kBootA, 1'000'000'000)), Code::ok, false,
         [](PolicyRecord& r) { advance(r); }},
        {"timed checkpoint counts consumed time", [] { return timed(100); },
         checkpointing(readingAt(kBootA, 6'000'000'000)), Code::ok, true,
         [](PolicyRecord& r) {
             // Five seconds since the checkpoint are charged to the remaining time and also added
             // to the consumed time: 100 + 5,000 = 5,100.
             advance(r);
             r.active->remainingMS -= 5000;
             r.active->continuousCheckpointNS = 6'000'000'000;
             r.active->timing->countedContinuousMS = 5100;
         }},
        {"timed checkpoint never counts past the duration", [] { return timed(1'499'000); },
         checkpointing(readingAt(kBootA, 6'000'000'000)), Code::ok, true,
         [](PolicyRecord& r) {
             // 1,499,000 + 5,000 would be 1,504,000, so the consumed time is held at the session's
             // duration of 1,500,000. The remaining time still loses the full 5,000.
             advance(r);
             r.active->remainingMS -= 5000;
             r.active->continuousCheckpointNS = 6'000'000'000;
             r.active->timing->countedContinuousMS = 1'500'000;
         }},
        {"timed checkpoint after a reboot, local time", [] { return timed(100); },
         checkpointing(readingAt(kBootB, 9'000'000'000)), Code::ok, true,
         [](PolicyRecord& r) {
             // On a new boot the session is anchored again: boot id, checkpoint, anchor generation
             // and time source are replaced. The remaining time holds at 600,000, since the wall
             // clock still reads kNowUTC, and the consumed time stays at 100 because no continuous
             // span links the two boots.
             advance(r);
             r.active->bootSessionID = kBootB;
             r.active->continuousCheckpointNS = 9'000'000'000;
             r.active->timing->anchorGeneration = 2;
             r.active->timing->timeSource = PolicyTimeSource::localClockFallback;
         }},
        {"timed checkpoint after a reboot, trusted time", [] { return timed(100); },
         checkpointing(readingAt(kBootB, 9'000'000'000, kNowUTC + 60'000, PolicyTimeSource::httpsTime)), Code::ok, true,
         [](PolicyRecord& r) {
             // Trusted UTC is a minute past kNowUTC and outranks the wall clock: 600,000 - 60,000
             // = 540,000. The session records the source that came with the reading, here
             // httpsTime.
             advance(r);
             r.active->remainingMS = 540'000;
             r.active->bootSessionID = kBootB;
             r.active->continuousCheckpointNS = 9'000'000'000;
             r.active->timing->anchorGeneration = 2;
             r.active->timing->timeSource = PolicyTimeSource::httpsTime;
         }},
        {"reboot checkpoint at the last anchor generation", [] {
             // Anchoring after a reboot would have to raise this counter past its maximum, so the
             // checkpoint is refused and the old anchor stays in place.
             return with(timed(), [](PolicyRecord& r) {
                 r.active->timing->anchorGeneration = std::numeric_limits<std::uint64_t>::max();
             });
         },
         checkpointing(readingAt(kBootB, 9'000'000'000)), Code::recoveryRequired, true},
        {"checkpoint at the last generation", atMax(active), checkpointing(readingAt(kBootA, 3'000'000'000)),
         Code::recoveryRequired, true},
        // timed expiry
        {"timed expiry with time left", active, timedExpiry(readingAt(kBootA, 3'000'000'000)), Code::invalidRequest,
         true},
        {"timed expiry at zero", active, timedExpiry(readingAt(kBootA, 3'000'000'000'000)), Code::ok, false,
         [](PolicyRecord& r) {
             advance(r); // once: the checkpoint's step
             // The expiry applies the reading and changes the phase as one transition. It needs no
             // separate checkpoint beforehand, and it adds no remembered result because it carries
             // no request id.
             r.phase = PolicyPhase::expiring;
             r.active->remainingMS = 0;
             r.active->continuousCheckpointNS = 3'000'000'000'000;
         }},
        {"timed expiry while idle", idle, timedExpiry(readingAt(kBootA, 0)), Code::notIdle, false},
        // completion
        {"finish an expiring session", expiring, finishing(), Code::ok, false,
         [](PolicyRecord& r) {
             // The receipt has to be built while r.active still exists; the reset below removes
             // the session it is copied from. Finishing leaves two obligations, the receipt and
             // the engine cleanup, and each of them blocks the next arm until it is settled.
             advance(r);
             r.completionReceipt = receiptOf(*r.active, 1);
             r.phase = PolicyPhase::idle;
             r.sessionRevision = 0;
             r.active.reset();
             r.completionSequence = 1;
             r.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};
         }},
        {"finish with the cleanup bound to another boot", expiring,
         finishing(1000, 3, kNowUTC, kBootB, PolicyCompletionReason::normalStop), Code::ok, false,
         [](PolicyRecord& r) {
             // The cleanup follows the boot passed by the caller, here kBootB, although the
             // session itself belongs to kBootA.
             advance(r);
             r.completionReceipt = receiptOf(*r.active, 1);
             r.completionReceipt->reason = PolicyCompletionReason::normalStop;
             r.phase = PolicyPhase::idle;
             r.sessionRevision = 0;
             r.active.reset();
             r.completionSequence = 1;
             r.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootB};
         }},
        {"finish a timed session: the receipt counts the actual time", [] {
             return with(timed(100), [](PolicyRecord& r) { r.phase = PolicyPhase::expiring; });
         },
         finishing(1000), Code::ok, false,
         [](PolicyRecord& r) {
             // The receipt copies the session's timing and then replaces the consumed time with
             // the actual time given, so the 100 recorded in the session becomes 1,000.
             advance(r);
             r.completionReceipt = receiptOf(*r.active, 1);
             r.completionReceipt->timing = r.active->timing;
             r.completionReceipt->timing->countedContinuousMS = 1000;
             r.phase = PolicyPhase::idle;
             r.sessionRevision = 0;
             r.active.reset();
             r.completionSequence = 1;
             r.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};
         }},
        {"finish an active session", active, finishing(), Code::invalidRequest, true},
        {"finish with a wall time before 1970", expiring, finishing(1000, 3, -1), Code::invalidRequest, false},
        {"finish with a negative count", expiring, finishing(1000, -1), Code::invalidRequest, false},
        {"finish with a count beyond 32 bits", expiring, finishing(1000, 2'147'483'648), Code::invalidRequest, false},
        {"finish with focus beyond the longest session", expiring, finishing(28'800'001), Code::invalidRequest, false},
        {"finish with a bad cleanup boot id", expiring, finishing(1000, 3, kNowUTC, "boot"), Code::invalidRequest,
         false},
        {"finish at the last completion sequence", [] {
             // The new receipt would need the next sequence number, and there is none after the
             // maximum.
             return with(expiring(), [](PolicyRecord& r) { r.completionSequence = kMaxInt64; });
         },
         finishing(), Code::invalidRequest, false},
        {"finish at the last generation", atMax(expiring), finishing(), Code::invalidRequest, false},
        // engine cleanup
        {"finish the engine cleanup", idleWithCleanup, cleaning(PolicyEngineCleanup{kController, kBootA}), Code::ok,
         false, [](PolicyRecord& r) {
             // The caller must name the pending cleanup exactly, user and boot id alike. An id
             // that differs only in letter case is treated as stale and leaves the cleanup
             // pending.
             advance(r);
             r.pendingEngineCleanup.reset();
         }},
        {"cleanup whose boot id differs in case", idleWithCleanup,
         cleaning(PolicyEngineCleanup{kController, "0F2D8C4E-6A1B-4C3D-9E8F-7A6B5C4D3E2F"}), Code::staleSession, false},
        {"cleanup of another user", idleWithCleanup, cleaning(PolicyEngineCleanup{502, kBootA}), Code::staleSession,
         false},
        {"cleanup with none pending", idle, cleaning(PolicyEngineCleanup{kController, kBootA}), Code::staleSession,
         false},
        {"cleanup at the last generation", atMax(idleWithCleanup), cleaning(PolicyEngineCleanup{kController, kBootA}),
         Code::staleSession, false},
        // receipts
        {"acknowledge the receipt", idleWithReceipt, acknowledging(), Code::ok, false,
         [](PolicyRecord& r) {
             // Only the receipt is removed; completionSequence stays, so later receipts continue
             // the numbering. The result is remembered with revision 0, the value an idle record
             // holds.
             advance(r);
             r.completionReceipt.reset();
             r.idempotency.recentResults.push_back(
                 resultOf(kAckID, PolicyOperation::acknowledgeCompletionReceipt, sha('3'), kSessionID, 0));
         }},
        {"acknowledge with a wrong sequence", idleWithReceipt, acknowledging(kSessionID, 2), Code::invalidRequest,
         false},
        {"acknowledge another session", idleWithReceipt, acknowledging(uuid(98)), Code::invalidRequest, false},
        {"acknowledge with a bad digest", idleWithReceipt, acknowledging(kSessionID, 1, "ABC"), Code::invalidRequest,
         false},
        {"acknowledge with a bad request id", idleWithReceipt, acknowledging(kSessionID, 1, sha('3'), "x"),
         Code::invalidRequest, false},
        {"acknowledge without a receipt", idle, acknowledging(), Code::invalidRequest, false},
        {"acknowledge at the last generation", atMax(idleWithReceipt), acknowledging(), Code::invalidRequest, false},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PolicyRecord before = row.before();
        const PolicyReduction reduction = row.event(before);
        EXPECT_EQ(reduction.result, row.result);
        EXPECT_EQ(reduction.replayed, row.replayed);
        EXPECT_EQ(reduction.restrictionsShouldBeActive, row.restrictions);
        // For a refusal the expected record is the starting one, so a reducer that changed a field
        // before refusing would be caught here.
        const PolicyRecord expected = row.change ? with(before, row.change) : before;
        EXPECT_EQ(reduction.record, expected);
        if (row.change) {
            // Every accepted record is one the store will take.
            const auto stored = PolicyValidation::canonicalData(reduction.record);
            EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().path);
        }
    }
}

TEST(PolicyReducer, RefusedRequestsAreNotRememberedAndReplaysDoNotAdvance) {
    // Arms through the reducer instead of using the prepared record, so the memory is in the state
    // that a real request leaves behind.
    PolicyRecord record = PolicyReducer::armSession(idle(), armRequest(), kSessionID).record;
    // A refused stop (wrong revision) is evaluated afresh when its id comes again.
    const auto refused = PolicyReducer::beginNormalStop(record, mutation(10, 5));
    EXPECT_EQ(refused.result, Code::staleSession);
    const auto accepted = PolicyReducer::beginNormalStop(record, mutation(10, 1));
    ASSERT_EQ(accepted.result, Code::ok);
    record = accepted.record;
    // Its repeat is answered from memory even though the phase now refuses a stop.
    const auto repeated = PolicyReducer::beginNormalStop(record, mutation(10, 1));
    EXPECT_EQ(repeated.result, Code::ok);
    EXPECT_TRUE(repeated.replayed);
    EXPECT_EQ(repeated.record, record);
    EXPECT_FALSE(repeated.restrictionsShouldBeActive);
    // Another operation under the same id does not match.
    EXPECT_EQ(PolicyReducer::addBlockedApplication(record, mutation(10, 1), unsignedIdentity('a')).result,
              Code::replayMismatch);
}

// The memory holds 32 results and drops the oldest first. A forgotten request that arrives again
// is judged like a new one, so replays are answered only while the entry lasts.
TEST(PolicyReducer, RememberedResultsAreBoundedAndTheOldestIsForgottenAt33) {
    PolicyRecord record = PolicyReducer::armSession(idle(), armRequest(), kSessionID).record;
    ASSERT_EQ(record.idempotency.recentResults.size(), 1u);
    // 31 more accepted requests fill the memory to 32; the arm is still remembered.
    std::int64_t revision = 1;
    for (std::uint32_t i = 0; i < 31; ++i) {
        // Every pass needs a new request id and the current revision: a reused id would be
        // replayed or refused as a mismatch, and an old revision refused as stale. The identity
        // stays the same, so what grows is the memory and not the policy.
        auto r = PolicyReducer::addBlockedApplication(record, mutation(100 + i, revision), unsignedIdentity('a'));
        ASSERT_EQ(r.result, Code::ok) << i;
        record = r.record;
        ++revision;
    }
    ASSERT_EQ(record.idempotency.recentResults.size(), 32u);
    // The arm is recognised by its id and digest even though the session has since moved to
    // revision 32.
    EXPECT_TRUE(PolicyReducer::armSession(record, armRequest(), kSessionID).replayed);

    // The 33rd evicts the arm.
    auto r = PolicyReducer::addBlockedApplication(record, mutation(200, revision), unsignedIdentity('a'));
    ASSERT_EQ(r.result, Code::ok);
    record = r.record;
    ASSERT_EQ(record.idempotency.recentResults.size(), 32u);
    // Entries are kept in order of acceptance. With the arm gone, the first block request is now
    // the oldest, and the newest stands at the back.
    EXPECT_EQ(record.idempotency.recentResults.front().requestID, uuid(100));
    EXPECT_EQ(record.idempotency.recentResults.back().requestID, uuid(200));
    const auto resent = PolicyReducer::armSession(record, armRequest(), kSessionID);
    EXPECT_FALSE(resent.replayed);
    EXPECT_EQ(resent.result, Code::alreadyActive); // evaluated afresh
    // The list still holds the identity once, and the whole record remains storable.
    EXPECT_EQ(record.active->appPolicy.forcedBlockedIdentities.size(), 1u);
    EXPECT_TRUE(PolicyValidation::canonicalData(record).has_value());
}

TEST(PolicyReducer, AWholeSessionFromArmToTheNextArm) {
    PolicyRecord record = idle();
    // Checks one accepted transition and then makes its record the current one. On a failed ASSERT
    // the lambda returns early, leaving the previous record in place, but the test itself goes on
    // with the next step.
    const auto step = [&](const PolicyReduction& reduction) {
        EXPECT_EQ(reduction.result, Code::ok);
        EXPECT_EQ(reduction.record.storeGeneration, record.storeGeneration + 1);
        ASSERT_TRUE(PolicyValidation::canonicalData(reduction.record).has_value());
        record = reduction.record;
    };
    step(PolicyReducer::armSession(record, armRequest(), kSessionID));
    step(PolicyReducer::addBlockedApplication(record, mutation(10, 1), unsignedIdentity('b')));
    step(PolicyReducer::addBlockedApplication(record, mutation(11, 2), unsignedIdentity('a')));
    // The applications were added as b, then a. The list is kept sorted, so the order of requests
    // does not show in it.
    EXPECT_EQ(record.active->appPolicy.forcedBlockedIdentities,
              (std::vector<PolicyProcessIdentity>{unsignedIdentity('a'), unsignedIdentity('b')}));
    step(PolicyReducer::reserveBrowserAllowance(record));
    step(PolicyReducer::checkpoint(record, readingAt(kBootA, 61'000'000'000)));
    // Revision 3 is still current here, because the charge and the checkpoint before it did not
    // change it. Only the two block requests raised it, from 1 to 3.
    step(PolicyReducer::beginNormalStop(record, mutation(12, 3)));
    step(PolicyReducer::finishExpiry(record, PolicyCompletionReason::normalStop, 60'000, 2, kNowUTC, std::nullopt));
    EXPECT_EQ(record.sessionRevision, 0);
    EXPECT_EQ(record.completionReceipt->finalSessionRevision, 3);
    // Receipt and cleanup are both pending at this moment, and the receipt is reported first. Once
    // it is acknowledged the same arm is refused as busy, until the cleanup is finished too.
    EXPECT_EQ(PolicyReducer::armSession(record, armRequest(uuid(2)), uuid(3)).result, Code::pendingReceipt);
    step(PolicyReducer::acknowledgeCompletionReceipt(record, kAckID, sha('3'), kSessionID, 1));
    EXPECT_EQ(PolicyReducer::armSession(record, armRequest(uuid(2)), uuid(3)).result, Code::busy);
    step(PolicyReducer::finishEngineCleanup(record, PolicyEngineCleanup{kController, kBootA}));
    step(PolicyReducer::armSession(record, armRequest(uuid(2)), uuid(3)));
    EXPECT_EQ(record.sessionRevision, 1);
    // Arming does not touch the completion sequence; it counts finished sessions, and only one has
    // finished so far.
    EXPECT_EQ(record.completionSequence, 1);
    // The initial record has generation 1 and ten steps were accepted. The two refused arms in
    // between added nothing.
    EXPECT_EQ(record.storeGeneration, 11); // one step per accepted transition
}

TEST(PolicyReducer, BrowserAllowanceIsUsedUpInNinetyCharges) {
    PolicyRecord record = active();
    for (int i = 0; i < 90; ++i) {
        // Without an amount, a charge takes 1,000 ms, so ninety of them reach exactly 90,000 and
        // the next one is refused.
        auto r = PolicyReducer::reserveBrowserAllowance(record);
        ASSERT_EQ(r.result, Code::ok) << i;
        record = r.record;
    }
    EXPECT_EQ(record.active->browserUnhealthyUsedMS, 90'000u);
    EXPECT_EQ(PolicyReducer::reserveBrowserAllowance(record).result, Code::enforcementUnhealthy);
}
