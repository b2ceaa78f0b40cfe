#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_active_session.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_session_timing.hpp"

namespace quenlith::policy {

// The remembered outcome of one accepted request, for idempotent retries.
struct PolicyIdempotencyResult {
    std::string requestID;
    PolicyOperation operation = PolicyOperation::armSession;
    std::string canonicalRequestSHA256;
    std::optional<std::string> sessionID; // stored as null when absent
    std::int64_t resultingSessionRevision = 0;
    PolicyResultCode result = PolicyResultCode::ok;
    friend bool operator==(const PolicyIdempotencyResult&, const PolicyIdempotencyResult&) = default;
};

// Oldest first, newest last; at most PolicyContract::maximumRecentResults.
struct PolicyIdempotencyState {
    std::vector<PolicyIdempotencyResult> recentResults;
    friend bool operator==(const PolicyIdempotencyState&, const PolicyIdempotencyState&) = default;
};

// The outcome of a finished session, kept until the controller acknowledges it.
struct PolicyCompletionReceipt {
    std::string sessionID;
    std::int64_t completionSequence = 0;
    std::uint32_t ownerUID = 0;
    PolicyMode mode = PolicyMode::normal;
    std::string goal;
    std::uint64_t plannedDurationMS = 0;
    std::uint64_t actualContinuousFocusMS = 0;
    std::int64_t finalSessionRevision = 0;
    PolicyCompletionReason reason = PolicyCompletionReason::expired;
    std::int64_t blockedApplicationCount = 0;
    std::int64_t completionWallTimeMS = 0;
    std::optional<PolicySessionTiming> timing; // key left out when absent
    friend bool operator==(const PolicyCompletionReceipt&, const PolicyCompletionReceipt&) = default;
};

// The cleanup of the session owner's runtime agent that the daemon still owes.
struct PolicyEngineCleanup {
    std::uint32_t ownerUID = 0;
    std::string bootSessionID;
    friend bool operator==(const PolicyEngineCleanup&, const PolicyEngineCleanup&) = default;
};

// The daemon's whole durable state. Its canonical bytes come from PolicyValidation::canonicalData.
struct PolicyRecord {
    std::int64_t schema = PolicyContract::stateSchema;
    std::int64_t storeGeneration = 0;
    std::uint32_t controllerUID = 0;
    PolicyPhase phase = PolicyPhase::idle;
    std::int64_t sessionRevision = 0;
    std::optional<PolicyActiveSession> active;                // stored as null when absent
    PolicyIdempotencyState idempotency;
    std::int64_t completionSequence = 0;
    std::optional<PolicyCompletionReceipt> completionReceipt; // stored as null when absent
    std::optional<PolicyEngineCleanup> pendingEngineCleanup;  // key left out when absent

    // The record of a freshly enrolled controller: generation 1, idle, nothing else.
    static PolicyRecord initial(std::uint32_t controllerUID);

    friend bool operator==(const PolicyRecord&, const PolicyRecord&) = default;
};

namespace PolicyContract {

// The oldest daemon build that can read `record`: 21 when a timing (of the active session, then of
// the receipt) rests on "https_time", 20 when any timing or a pending engine cleanup is present,
// else 1.
std::int64_t minimumReaderServiceBuild(const PolicyRecord& record);

} // namespace PolicyContract
} // namespace quenlith::policy
