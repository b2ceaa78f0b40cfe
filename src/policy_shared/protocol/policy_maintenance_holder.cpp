/*
 * Writes an optional holder as separate keys in an archive shared with other data, and rebuilds it
 * on reading. The kind acts as the presence mark: without it decode reports no holder, whatever
 * other keys exist. Each remaining field stands alone, so one unusable value is dropped without
 * losing the rest.
 */
#include "policy_shared/protocol/policy_maintenance_holder.hpp"

#include <limits>

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy::PolicyMaintenanceHolderCoding {

namespace {

constexpr std::string_view kindKey = "maintenance_holder_kind";
constexpr std::string_view scopeKey = "maintenance_holder_scope";
constexpr std::string_view uidKey = "maintenance_holder_uid";
constexpr std::string_view sinceKey = "maintenance_holder_since_utc_ms";

} // namespace

void encode(platform::xpc::KeyedArchiver& coder, const std::optional<PolicyMaintenanceHolderV1>& holder) {
    if (!holder) {
        return;
    }
    coder.encodeString(kindKey, holder->kind);
    if (holder->scope) {
        coder.encodeString(scopeKey, *holder->scope);
    }
    if (holder->uid) {
        // Widening to 64 signed bits keeps every uid positive, so 4294967295 stays itself.
        coder.encodeInt64(uidKey, *holder->uid);
    }
    // A time past the signed 64-bit range is no time this product writes: it is left out, not wrapped.
    if (holder->sinceUTCMS &&
        *holder->sinceUTCMS <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        coder.encodeInt64(sinceKey, static_cast<std::int64_t>(*holder->sinceUTCMS));
    }
}

std::optional<PolicyMaintenanceHolderV1> decode(const platform::xpc::KeyedUnarchiver& coder) {
    auto kind = PolicyXPCCoding::string(coder, kindKey);
    if (!kind) {
        return std::nullopt;
    }
    PolicyMaintenanceHolderV1 holder;
    holder.kind = std::move(*kind);
    holder.scope = PolicyXPCCoding::string(coder, scopeKey);
    // The range is tested before narrowing: 4294967296 would otherwise wrap to 0, the root user.
    if (const auto uid = coder.decodeOptionalInt64ForKey(uidKey);
        uid && *uid >= 0 && *uid <= std::numeric_limits<std::uint32_t>::max()) {
        holder.uid = static_cast<std::uint32_t>(*uid);
    }
    // A negative time is dropped, since the cast would turn -1 into a huge one.
    if (const auto since = coder.decodeOptionalInt64ForKey(sinceKey); since && *since >= 0) {
        holder.sinceUTCMS = static_cast<std::uint64_t>(*since);
    }
    return holder;
}

} // namespace quenlith::policy::PolicyMaintenanceHolderCoding
