/*
 * Carries an application update lease request into a keyed archive and back. encode writes all
 * twenty values under fixed keys; decode reads the same keys and hands the values to the one
 * constructor. The two must change together: a key renamed on one side only makes decode refuse
 * the request or quietly fall back to an empty value. Nothing here checks digests, versions or
 * number ranges, so a decoded request is well typed but not yet validated.
 */
#include "policy_shared/protocol/policy_app_update_lease_request.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

// Stores the arguments as given. Many neighbours share a type, so two swapped digests or build
// numbers would compile; callers must keep to the declared order.
PolicyAppUpdateLeaseRequestV1::PolicyAppUpdateLeaseRequestV1(
    std::string requestID, std::int64_t manifestBuild, std::string zipSHA256, std::string candidateVersion,
    std::int64_t candidateBuild, std::string candidateCDHash, std::int64_t protocolMajor, std::int64_t minimumMinor,
    std::int64_t maximumMinor, std::int64_t componentSet, std::int64_t candidateServiceBuild,
    std::string candidateDaemonSHA256, std::string candidatePlistSHA256, std::int64_t installPackageBytes,
    std::string installPackageSHA256, std::int64_t removalPackageBytes, std::string removalPackageSHA256,
    std::string lifecycleDeclarationSHA256, std::string lifecycleClientCDHash,
    std::vector<std::int64_t> acceptedPolicySchemas)
    : requestID_(std::move(requestID)),
      manifestBuild_(manifestBuild),
      zipSHA256_(std::move(zipSHA256)),
      candidateVersion_(std::move(candidateVersion)),
      candidateBuild_(candidateBuild),
      candidateCDHash_(std::move(candidateCDHash)),
      protocolMajor_(protocolMajor),
      minimumMinor_(minimumMinor),
      maximumMinor_(maximumMinor),
      componentSet_(componentSet),
      candidateServiceBuild_(candidateServiceBuild),
      candidateDaemonSHA256_(std::move(candidateDaemonSHA256)),
      candidatePlistSHA256_(std::move(candidatePlistSHA256)),
      installPackageBytes_(installPackageBytes),
      installPackageSHA256_(std::move(installPackageSHA256)),
      removalPackageBytes_(removalPackageBytes),
      removalPackageSHA256_(std::move(removalPackageSHA256)),
      lifecycleDeclarationSHA256_(std::move(lifecycleDeclarationSHA256)),
      lifecycleClientCDHash_(std::move(lifecycleClientCDHash)),
      acceptedPolicySchemas_(std::move(acceptedPolicySchemas)) {}

// Writes every value, including those left at their defaults, so an unset component digest travels
// as an empty text and reads back equal.
void PolicyAppUpdateLeaseRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeInt64("manifest_build", manifestBuild_);
    coder.encodeString("zip_sha256", zipSHA256_);
    coder.encodeString("candidate_version", candidateVersion_);
    coder.encodeInt64("candidate_build", candidateBuild_);
    coder.encodeString("candidate_cdhash", candidateCDHash_);
    // The three protocol numbers use the Integer calls, the other single numbers the Int64 ones;
    // decode makes the same distinction key by key.
    coder.encodeInteger("protocol_major", protocolMajor_);
    coder.encodeInteger("minimum_minor", minimumMinor_);
    coder.encodeInteger("maximum_minor", maximumMinor_);
    coder.encodeInt64("component_set", componentSet_);
    coder.encodeInt64("candidate_service_build", candidateServiceBuild_);
    coder.encodeString("candidate_daemon_sha256", candidateDaemonSHA256_);
    coder.encodeString("candidate_plist_sha256", candidatePlistSHA256_);
    coder.encodeInt64("install_package_bytes", installPackageBytes_);
    coder.encodeString("install_package_sha256", installPackageSHA256_);
    coder.encodeInt64("removal_package_bytes", removalPackageBytes_);
    coder.encodeString("removal_package_sha256", removalPackageSHA256_);
    coder.encodeString("lifecycle_declaration_sha256", lifecycleDeclarationSHA256_);
    coder.encodeString("lifecycle_client_cdhash", lifecycleClientCDHash_);
    coder.encodeNumberArray("accepted_policy_schemas", acceptedPolicySchemas_);
}

std::optional<PolicyAppUpdateLeaseRequestV1> PolicyAppUpdateLeaseRequestV1::decode(const KeyedUnarchiver& coder) {
    // The order of these keys must match the names bound below. It is not the constructor's order,
    // and since all four are strings a mismatch would go unnoticed by the compiler.
    auto texts = PolicyXPCCoding::requiredStrings(
        coder, {"request_id", "zip_sha256", "candidate_version", "candidate_cdhash"});
    if (!texts) {
        return std::nullopt;
    }
    // Binds by reference, so the moves below empty `texts` itself; it is not used again.
    auto& [requestID, zipSHA256, candidateVersion, candidateCDHash] = *texts;
    // A list that cannot be read becomes an empty one, so the receiver cannot tell it from a list
    // sent empty.
    auto schemas = PolicyXPCCoding::numbers(coder, "accepted_policy_schemas").value_or(std::vector<std::int64_t>{});
    // The component texts fall back to the empty text; only the four texts above are required.
    auto optionalText = [&](std::string_view key) { return PolicyXPCCoding::string(coder, key).value_or(""); };
    // Numbers are taken as the coder returns them, with no test for a missing key. C++ leaves the
    // order of evaluating these arguments open, which does no harm: each reads its own key or
    // moves from its own variable.
    return PolicyAppUpdateLeaseRequestV1(
        std::move(requestID), coder.decodeInt64ForKey("manifest_build"), std::move(zipSHA256),
        std::move(candidateVersion), coder.decodeInt64ForKey("candidate_build"), std::move(candidateCDHash),
        coder.decodeIntegerForKey("protocol_major"), coder.decodeIntegerForKey("minimum_minor"),
        coder.decodeIntegerForKey("maximum_minor"), coder.decodeInt64ForKey("component_set"),
        coder.decodeInt64ForKey("candidate_service_build"), optionalText("candidate_daemon_sha256"),
        optionalText("candidate_plist_sha256"), coder.decodeInt64ForKey("install_package_bytes"),
        optionalText("install_package_sha256"), coder.decodeInt64ForKey("removal_package_bytes"),
        optionalText("removal_package_sha256"), optionalText("lifecycle_declaration_sha256"),
        optionalText("lifecycle_client_cdhash"), std::move(schemas));
}

} // namespace quenlith::policy
