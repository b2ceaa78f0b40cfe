#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_json.hpp"
#include "policy_shared/domain/policy_record.hpp"

namespace quenlith::policy {

// The read-only view of the daemon's state that a user's own processes read from "session.json":
// the record with the session's remaining time, the clock reading it belongs to, the boot session
// and the service health. A reader may age `remainingMS()` by the continuous time passed since
// `observedContinuousNS()`, within the same boot session only.
class PolicySessionProjection {
public:
    // The base directory of every projection file, as the product names it (resolved through the
    // Layout by PolicySessionProjectionFiles).
    static constexpr std::string_view directory = "/Library/Application Support/Quenlith Status";
    // The largest projection file: the largest record plus 4096 bytes.
    static constexpr std::int64_t maximumFileBytes = 1'052'672;

    // Stores its arguments with schema 1; nothing is validated.
    PolicySessionProjection(PolicyRecord record, std::uint64_t remainingMS, std::uint64_t observedContinuousNS,
                            std::string bootSessionID, PolicyServiceHealth health);

    std::int64_t schema() const { return schema_; }
    const PolicyRecord& record() const { return record_; }
    std::uint64_t remainingMS() const { return remainingMS_; }
    std::uint64_t observedContinuousNS() const { return observedContinuousNS_; }
    const std::string& bootSessionID() const { return bootSessionID_; }
    PolicyServiceHealth health() const { return health_; }

    // The file's content check: the bytes decode as a projection of schema 1 for `ownerUID` with at
    // most the longest session remaining and a canonical boot session id, re-encode to exactly
    // themselves, and carry a record that the canonical record decoding accepts. No value otherwise.
    static std::optional<PolicySessionProjection> decodeCanonical(std::string_view bytes, std::uint32_t ownerUID);

private:
    friend std::expected<PolicySessionProjection, PolicyJSONError> decodeProjection(const JSONValue& value);

    std::int64_t schema_ = 1;
    PolicyRecord record_;
    std::uint64_t remainingMS_ = 0;
    std::uint64_t observedContinuousNS_ = 0;
    std::string bootSessionID_;
    PolicyServiceHealth health_ = PolicyServiceHealth::ready;
};

// {"bootSessionID", "health", "observedContinuousNS", "record", "remainingMS", "schema"}: camelCase at
// the top, the record in its own snake_case form; no key is ever null. The file's bytes are this value
// written by the system's canonical writer.
JSONValue toJSON(const PolicySessionProjection& projection);
// Needs all six keys; keeps whatever schema it reads (decodeCanonical admits only 1).
std::expected<PolicySessionProjection, PolicyJSONError> decodeProjection(const JSONValue& value);

} // namespace quenlith::policy
