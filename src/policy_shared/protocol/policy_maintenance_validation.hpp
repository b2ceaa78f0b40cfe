#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "policy_shared/domain/policy_json_error.hpp"
#include "policy_shared/domain/policy_validation_error.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"

namespace quenlith::policy {

// Why stored lease bytes were refused: a lease rule, or the JSON layer's own error (not JSON, a
// missing key, a value that does not fit its field), passed through unchanged.
using PolicyMaintenanceDecodeError = std::variant<PolicyValidationError, PolicyJSONError>;

// The rules every persisted lease meets, its canonical bytes and the strict decoder that accepts
// only the canonical bytes of a valid lease. Failures are PolicyValidationError with one of the
// "maintenance_*" paths, naming the first broken rule. Pure functions.
namespace PolicyMaintenanceValidation {

// Largest canonical lease encoding, inclusive.
inline constexpr std::int64_t maximumBytes = 16384;

std::expected<void, PolicyValidationError> validate(const PolicyMaintenanceLease& lease);

// The lease's canonical JSON (sorted keys, no whitespace, "/" and non-ASCII unescaped), after
// validation; "maintenance_lease_size" when it exceeds maximumBytes.
std::expected<std::string, PolicyValidationError> canonicalData(const PolicyMaintenanceLease& lease);

// In order: size (empty or over maximumBytes), JSON reading, the rules, and a byte-for-byte
// comparison with the lease's canonical bytes ("maintenance_lease_noncanonical").
std::expected<PolicyMaintenanceLease, PolicyMaintenanceDecodeError> decode(std::string_view bytes);

} // namespace PolicyMaintenanceValidation
} // namespace quenlith::policy
