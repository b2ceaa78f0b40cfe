#pragma once

// Shared fixtures of the domain tests: one fully populated valid record and its parts.

#include <string>

#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"

namespace quenlith::policy::testing {

inline const std::string kSessionID = "6f1c2b7e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
inline const std::string kArmRequestID = "11111111-2222-4333-8444-555555555555";
inline const std::string kBootSessionID = "0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d";
inline const std::string kDigestA = std::string(64, 'a');
inline const std::string kDigestB = std::string(64, 'b');
inline const std::string kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier \"com.example.editor\"";

PolicySignedIdentity signedIdentity(std::string team = "ABCDE12345", std::string signing = "com.example.editor",
                                    std::string bundle = "com.example.editor");
PolicyUnsignedIdentity unsignedIdentity(std::string digest = kDigestA);
PolicySessionTiming validTiming();
PolicyApplicationPolicy validAppPolicy();
PolicySitePolicy validSitePolicy();
std::vector<PolicyBrowserIdentity> validBrowsers();
PolicyActiveSession validActiveSession(std::uint32_t owner = 501);
PolicyCompletionReceipt validReceipt(std::uint32_t owner = 501, std::int64_t sequence = 3);
// Phase active, with a session (and timing), two idempotency results, a pending receipt; every
// optional member present except the engine cleanup (which is only allowed while idle).
PolicyRecord fullRecord();
// Idle, with a receipt and a pending engine cleanup.
PolicyRecord idleRecordWithCleanup();
PolicyArmRequest validArmRequest();

} // namespace quenlith::policy::testing
