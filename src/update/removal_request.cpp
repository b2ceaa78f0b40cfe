#include "update/removal_request.hpp"

#include "platform/json/object_keys.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::update::QuenlithPackageUpdate {
namespace {

using storage::JSONValue;
using storage::QuenlithStrictJSON;

Error invalidRecord() { return Error::invalid("The removal recovery record is invalid."); }

// The identity as its document states it ("ProductIdentity.json").
JSONValue identityObject(const storage::QuenlithProductIdentity& identity) {
    JSONValue schemas = JSONValue::array();
    for (const auto schema : identity.acceptedPolicySchemas) {
        schemas.push_back(schema);
    }
    return JSONValue{
        {"schema", storage::QuenlithProductIdentity::schema},
        {"service_build", identity.serviceBuild},
        {"daemon_sha256", identity.daemonSHA256},
        {"launchd_plist_sha256", identity.launchdPlistSHA256},
        {"removal_package",
         {{"bytes", identity.removalPackage.bytes},
          {"sha256", identity.removalPackage.sha256},
          {"resource", std::string(storage::QuenlithProductIdentity::removalPackageFilename)}}},
        {"removal_lifecycle_sha256", identity.removalLifecycleSHA256},
        {"removal_client_cdhash", identity.removalClientCDHash},
        {"protocol",
         {{"major", identity.policyProtocol.major},
          {"minimum_minor", identity.policyProtocol.minimumMinor},
          {"maximum_minor", identity.policyProtocol.maximumMinor}}},
        {"accepted_policy_schemas", std::move(schemas)},
    };
}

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
    const auto& scopeValue = document->at("scope");
    const auto& identityValue = document->at("product_identity");
    if (document->at("schema").is_boolean() || schema != 1 || !scopeValue.is_string() || !identityValue.is_object()) {
        return std::unexpected(invalidRecord());
    }
    const auto scope = policy::fromString<policy::PolicyProductScope>(scopeValue.get_ref<const std::string&>());
    if (!scope || *scope == policy::PolicyProductScope::productUpdate) {
        return std::unexpected(invalidRecord());
    }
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

Result<std::string> RemovalRequest::canonicalData() const {
    if (scope == policy::PolicyProductScope::productUpdate) {
        return std::unexpected(invalidRecord());
    }
    return QuenlithStrictJSON::canonicalData(JSONValue{
        {"product_identity", identityObject(identity)},
        {"schema", 1},
        {"scope", std::string(policy::toString(scope))},
    });
}

} // namespace quenlith::update::QuenlithPackageUpdate
