/*
 * Reads and writes the record that tells a removal which scope it has and which product identity
 * it works from. removalRequestData builds the canonical bytes and RemovalRequest::parse takes
 * them back, checking size, exact keys, value types and scope before it hands the nested identity
 * to its own parser. Both directions refuse the product update scope, so a record can neither be
 * made nor accepted with it.
 */
#include "update/removal_request.hpp"

#include "platform/json/object_keys.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::update::QuenlithPackageUpdate {
namespace {

using storage::JSONValue;
using storage::QuenlithStrictJSON;

Error invalidRecord() { return Error::invalid("The removal recovery record is invalid."); }

} // namespace

Result<RemovalRequest> RemovalRequest::parse(std::string_view bytes) {
    if (bytes.size() > maximumBytes) {
        return std::unexpected(invalidRecord());
    }
    auto document = QuenlithStrictJSON::parse(bytes);
    if (!document || !platform::json::hasExactKeys(*document, {"schema", "scope", "product_identity"})) {
        return std::unexpected(invalidRecord());
    }
    // An integer 1: never a Boolean, never 1.0.
    const auto schema = storage::strictInteger(document->at("schema"));
    // The exact key check above has passed, so each at() finds its key; the value types are still
    // unchecked here.
    const auto& scopeValue = document->at("scope");
    const auto& identityValue = document->at("product_identity");
    if (document->at("schema").is_boolean() || schema != 1 || !scopeValue.is_string() || !identityValue.is_object()) {
        return std::unexpected(invalidRecord());
    }
    const auto scope = policy::fromString<policy::PolicyProductScope>(scopeValue.get_ref<const std::string&>());
    if (!scope || *scope == policy::PolicyProductScope::productUpdate) {
        return std::unexpected(invalidRecord());
    }
    // The identity parser takes bytes, so the nested object is turned back into canonical text
    // first.
    auto identityBytes = QuenlithStrictJSON::canonicalData(identityValue);
    if (!identityBytes) {
        return std::unexpected(invalidRecord());
    }
    auto identity = storage::QuenlithProductIdentity::parse(*identityBytes);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    return RemovalRequest{*scope, std::move(*identity)};
}

Result<std::string> removalRequestData(policy::PolicyProductScope scope, const JSONValue& identityDocument) {
    if (scope == policy::PolicyProductScope::productUpdate) {
        return std::unexpected(invalidRecord());
    }
    return QuenlithStrictJSON::canonicalData(JSONValue{
        {"product_identity", identityDocument},
        {"schema", 1},
        {"scope", std::string(policy::toString(scope))},
    });
}

} // namespace quenlith::update::QuenlithPackageUpdate
