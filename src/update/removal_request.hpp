#pragma once

#include <string>
#include <string_view>

#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "storage/quenlith_product_identity.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "update/package_update_services.hpp"

namespace quenlith::update::QuenlithPackageUpdate {

// What a removal stage's "request.json" records: the scope (never "product_update") and the sealed
// identity of the protection components, whose removal package descriptor names the staged package.
// Stored as canonical JSON of exactly {"product_identity": {...}, "schema": 1, "scope": "..."}.
struct RemovalRequest {
    static constexpr std::size_t maximumBytes = 131072;

    policy::PolicyProductScope scope = policy::PolicyProductScope::guardianRemove;
    storage::QuenlithProductIdentity identity;
    friend bool operator==(const RemovalRequest&, const RemovalRequest&) = default;

    // The record's bytes. Anything but the exact form is "The removal recovery record is invalid.";
    // the product identity parser's own error is passed on.
    static Result<RemovalRequest> parse(std::string_view bytes);
};

// The canonical bytes of the record for `scope` that carries `identityDocument`, the application's
// "ProductIdentity.json" as the strict JSON reader gave it. The scope "product_update" is "The removal
// recovery record is invalid.".
Result<std::string> removalRequestData(policy::PolicyProductScope scope, const storage::JSONValue& identityDocument);

} // namespace quenlith::update::QuenlithPackageUpdate
