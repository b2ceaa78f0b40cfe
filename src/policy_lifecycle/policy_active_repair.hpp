#pragma once

#include <cstdint>
#include <string>

#include "platform/json/value.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"
#include "policy_shared/domain/policy_active_session.hpp"

namespace quenlith::lifecycle {

// The evidence that an active same-byte repair leaves the running session untouched. JSON members
// "session_id", "session_revision", "maximum_remaining_ms", "immutable_policy_sha256".
struct PolicyActiveRepairProof {
    std::string sessionID;
    std::int64_t sessionRevision = 0;
    std::uint64_t maximumRemainingMS = 0;
    std::string immutablePolicySHA256;

    // invalidJournal unless the id is a canonical UUID, the revision is above 0, the remaining time is
    // at most PolicyContract::maximumDurationMS and the digest is 64 lowercase hexadecimal characters.
    PolicyLifecycleResult<void> validate() const;

    friend bool operator==(const PolicyActiveRepairProof&, const PolicyActiveRepairProof&) = default;
};

platform::json::Value toJSON(const PolicyActiveRepairProof& proof);

// The immutable part of a running session: its fields other than the remaining time, the boot
// session, the continuous checkpoint, the browser time used and the timing record, so its digest does
// not change while the session runs down.
struct PolicyActiveRepairFingerprint {
    // {"app_policy", "arm_request_id", "authority_binary_sha256", "authority_service_build",
    //  "browser_catalog_revision", "goal", "initial_duration_ms", "mode", "owner_uid",
    //  "required_browsers", "required_planes", "scope", "session_id", "site_policy"}, nested values in
    // their own JSON form; each member copied from the session's same-named field.
    static platform::json::Value json(const policy::PolicyActiveSession& session);
};

} // namespace quenlith::lifecycle
