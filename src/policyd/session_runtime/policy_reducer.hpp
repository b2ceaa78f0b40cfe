#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "policy_shared/domain/policy_process_identity.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policyd/session_runtime/policy_clock_reading.hpp"

namespace quenlith::policyd {

// The daemon's session state machine: pure functions from the current record and one request or
// event to the record that should be stored next, a result code, a replay flag and whether
// restrictions should be active. No input or output, no clock, no lock, never throws: every refusal
// is a result code and carries the input record unchanged, so nothing is stored for it.
//
// Every accepted transition advances `storeGeneration` by exactly one; a counter at its largest value
// is refused, never wrapped. Requests with a request id are remembered (the last 32 accepted ones) and
// a repeat is answered from memory before anything else is checked.
class PolicyReducer {
public:
    PolicyReducer() = delete;

    // idle, no receipt, no pending cleanup -> active with a new session of revision 1.
    static policy::PolicyReduction armSession(const policy::PolicyRecord& record,
                                              const policy::PolicyArmRequest& request,
                                              const std::string& assignedSessionID);
    // Brings the session's remaining time, boot session and checkpoint up to `reading`.
    static policy::PolicyReduction checkpoint(const policy::PolicyRecord& record, const PolicyClockReading& reading);
    // The checkpoint, then expiring when no time is left.
    static policy::PolicyReduction beginTimedExpiry(const policy::PolicyRecord& record,
                                                    const PolicyClockReading& reading);
    // A normal session -> expiring.
    static policy::PolicyReduction beginNormalStop(const policy::PolicyRecord& record,
                                                   const policy::PolicyMutationRequest& request);
    static policy::PolicyReduction addBlockedApplication(const policy::PolicyRecord& record,
                                                         const policy::PolicyMutationRequest& request,
                                                         const policy::PolicyProcessIdentity& identity);
    static policy::PolicyReduction addAllowedApplicationNormal(const policy::PolicyRecord& record,
                                                               const policy::PolicyMutationRequest& request,
                                                               const policy::PolicyProcessIdentity& identity);
    // Charges whole seconds of unprotected browser time against the session's 90 s allowance.
    static policy::PolicyReduction reserveBrowserAllowance(const policy::PolicyRecord& record,
                                                           std::uint64_t durationMS = 1000);
    // expiring -> idle with a completion receipt and a pending engine cleanup.
    static policy::PolicyReduction finishExpiry(const policy::PolicyRecord& record,
                                                policy::PolicyCompletionReason reason,
                                                std::uint64_t actualContinuousFocusMS,
                                                std::int64_t blockedApplicationCount,
                                                std::int64_t completionWallTimeMS,
                                                const std::optional<std::string>& cleanupBootSessionID);
    // Drops the pending engine cleanup equal to `expected`.
    static policy::PolicyReduction finishEngineCleanup(const policy::PolicyRecord& record,
                                                       const policy::PolicyEngineCleanup& expected);
    // Drops the receipt the controller has stored.
    static policy::PolicyReduction acknowledgeCompletionReceipt(const policy::PolicyRecord& record,
                                                                const std::string& requestID,
                                                                const std::string& requestSHA256,
                                                                const std::string& sessionID,
                                                                std::int64_t completionSequence);

private:
    static std::optional<policy::PolicyReduction> replay(const policy::PolicyRecord& record,
                                                         const std::string& requestID,
                                                         policy::PolicyOperation operation,
                                                         const std::string& requestSHA256);
    static policy::PolicyReduction rejected(const policy::PolicyRecord& record, policy::PolicyResultCode code);
    static policy::PolicyReduction mutateApplication(const policy::PolicyRecord& record,
                                                     const policy::PolicyMutationRequest& request,
                                                     const policy::PolicyProcessIdentity& identity,
                                                     policy::PolicyOperation operation, bool forced);
};

} // namespace quenlith::policyd
