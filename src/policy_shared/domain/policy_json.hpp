#pragma once

// The JSON form of the policy values. Encoding answers a JSON value whose members follow each
// type's rules for absent optionals (null or left out, fixed per field); the canonical bytes come
// from PolicyValidation::canonicalData, which writes that value with the system's canonical writer.
// Decoding reads the same keys, ignores keys it does not know (the closed-shape check of the
// canonical decoding rejects them in a stored record) and fails with PolicyJSONError on a missing
// key, a value of the wrong type, an unknown enumeration string or a number outside the field's range.
// Integers are read exactly: 1.0 reads as 1 (the canonical re-encoding then rejects it), 1.5 and
// out-of-range values fail.

#include <expected>
#include <string>

#include "platform/json/value.hpp"
#include "policy_shared/domain/policy_active_session.hpp"
#include "policy_shared/domain/policy_application_policy.hpp"
#include "policy_shared/domain/policy_browser_identity.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_json_error.hpp"
#include "policy_shared/domain/policy_process_identity.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_session_timing.hpp"
#include "policy_shared/domain/policy_site_policy.hpp"

namespace quenlith::policy {

using JSONValue = platform::json::Value;

// Enumerations: one JSON string holding the string value.
template <PolicyEnumeration E>
JSONValue toJSON(E value) {
    return JSONValue(std::string(toString(value)));
}

// The flat form {"kind", payload fields side by side}; no key of the other variant, never null.
JSONValue toJSON(const PolicyProcessIdentity& identity);
// The payload records' own forms, keyed by their field names ("bundleIdentifier", "executableSHA256").
JSONValue toJSON(const PolicySignedIdentity& identity);
JSONValue toJSON(const PolicyUnsignedIdentity& identity);
// "block_disabling_apps" is written (as true) only when set.
JSONValue toJSON(const PolicyApplicationPolicy& policy);
JSONValue toJSON(const PolicySiteRule& rule);
JSONValue toJSON(const PolicySitePolicy& policy);
JSONValue toJSON(const PolicyBrowserIdentity& browser);
JSONValue toJSON(const PolicySessionTiming& timing);
// "timing" left out when absent.
JSONValue toJSON(const PolicyActiveSession& session);
// "session_id" null when absent.
JSONValue toJSON(const PolicyIdempotencyResult& result);
JSONValue toJSON(const PolicyIdempotencyState& state);
// "timing" left out when absent.
JSONValue toJSON(const PolicyCompletionReceipt& receipt);
JSONValue toJSON(const PolicyEngineCleanup& cleanup);
// "active" and "completion_receipt" null when absent, "pending_engine_cleanup" left out.
JSONValue toJSON(const PolicyRecord& record);

// Decoding of every type above: fromJSON<PolicyRecord>(value).
template <class T>
std::expected<T, PolicyJSONError> fromJSON(const JSONValue& value);

template <PolicyEnumeration E>
std::expected<E, PolicyJSONError> fromJSON(const JSONValue& value) {
    if (!value.is_string()) {
        return std::unexpected(PolicyJSONError{PolicyJSONError::Kind::typeMismatch, "", "expected a string"});
    }
    if (auto e = fromString<E>(value.get_ref<const std::string&>())) {
        return *e;
    }
    return std::unexpected(PolicyJSONError{PolicyJSONError::Kind::dataCorrupted, "",
                                           "unknown value \"" + value.get<std::string>() + "\""});
}

template <> std::expected<PolicyProcessIdentity, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicySignedIdentity, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicyUnsignedIdentity, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicyApplicationPolicy, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicySiteRule, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicySitePolicy, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicyBrowserIdentity, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicySessionTiming, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicyActiveSession, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicyIdempotencyResult, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicyIdempotencyState, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicyCompletionReceipt, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicyEngineCleanup, PolicyJSONError> fromJSON(const JSONValue&);
template <> std::expected<PolicyRecord, PolicyJSONError> fromJSON(const JSONValue&);

} // namespace quenlith::policy
