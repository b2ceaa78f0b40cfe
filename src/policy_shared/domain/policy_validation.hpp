#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "policy_shared/domain/policy_json_error.hpp"
#include "policy_shared/domain/policy_process_identity.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policy_shared/domain/policy_validation_error.hpp"

namespace quenlith::policy {

// Why a stored record was refused: a rule (PolicyValidationError with its path), or the JSON layer's
// own error (the bytes are not JSON, or a value does not fit the record's types). Callers treat both
// alike; only tests and logs look inside.
using PolicyRecordDecodeError = std::variant<PolicyValidationError, PolicyJSONError>;

std::string describe(const PolicyRecordDecodeError& error);

// Every rule a policy value must meet before the daemon stores or obeys it, and the canonical byte
// form of the record. Each validation answers only its first failing rule, with a fixed path, in a
// fixed order. Pure functions; callable from any thread.
namespace PolicyValidation {

// The canonical JSON text of a valid record: the record rules, then the record's JSON form written
// by the system's canonical writer (sorted keys, no whitespace, "/" unescaped), at most
// PolicyContract::maximumRecordBytes ("record_size").
std::expected<std::string, PolicyValidationError> canonicalData(const PolicyRecord& record);

// The record held by `bytes`, only when they are exactly what canonicalData writes for it. In order:
// size ("record_size"), parse, closed shape, typed decoding, record rules, re-encoding compared byte
// for byte ("noncanonical_json").
std::expected<PolicyRecord, PolicyRecordDecodeError> decodeCanonicalRecord(std::string_view bytes);

std::expected<void, PolicyValidationError> validate(const PolicyRecord& record);
std::expected<void, PolicyValidationError> validate(const PolicyArmRequest& request, std::uint32_t controllerUID);
std::expected<void, PolicyValidationError> validate(const PolicyMutationRequest& request);
std::expected<void, PolicyValidationError> validate(const PolicyProcessIdentity& identity);

// 501 to 4294967293, else "controller_uid".
std::expected<void, PolicyValidationError> validateControllerUID(std::uint32_t uid);

// 36 bytes: lowercase hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-" (version and
// variant bits are not checked).
bool isCanonicalUUID(std::string_view text);
// 64 characters from "0123456789abcdef".
bool isSHA256(std::string_view text);

} // namespace PolicyValidation
} // namespace quenlith::policy
