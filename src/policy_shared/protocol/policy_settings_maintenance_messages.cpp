/*
 * Moves the settings maintenance request and claim through keyed archives. The request describes
 * the package, its controller, the candidate service and the protocol and state schemas it works
 * with; the claim repeats part of that under the same keys and adds the controller's user id. Both
 * decodes collect the required texts first, stop with nothing if these are not there, and read
 * numbers and optional digests last. Ranges and digest forms are not judged here.
 */
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

// Seventeen positional arguments, many of them of the same type, so a swap of two digests or of
// the minor versions still compiles. A new field has to be added at the same place in the
// declaration, in this list and in the call in decode, besides its key in encode.
PolicySettingsMaintenanceRequestV1::PolicySettingsMaintenanceRequestV1(
    std::string requestID, std::string kind, std::string packageIdentifier, std::int64_t lifecycleSchema,
    std::string lifecycleDeclarationSHA256, std::string lifecycleClientCDHash, std::int64_t controllerBuild,
    std::string controllerCDHash, std::string artifactProvenance, std::string flatPackageSHA256,
    std::int64_t candidateServiceBuild, std::optional<std::string> candidateDaemonSHA256,
    std::optional<std::string> candidatePlistSHA256, std::int64_t protocolMajor, std::int64_t minimumMinor,
    std::int64_t maximumMinor, std::vector<std::int64_t> acceptedStateSchemas)
    : requestID_(std::move(requestID)),
      kind_(std::move(kind)),
      packageIdentifier_(std::move(packageIdentifier)),
      lifecycleSchema_(lifecycleSchema),
      lifecycleDeclarationSHA256_(std::move(lifecycleDeclarationSHA256)),
      lifecycleClientCDHash_(std::move(lifecycleClientCDHash)),
      controllerBuild_(controllerBuild),
      controllerCDHash_(std::move(controllerCDHash)),
      artifactProvenance_(std::move(artifactProvenance)),
      flatPackageSHA256_(std::move(flatPackageSHA256)),
      candidateServiceBuild_(candidateServiceBuild),
      candidateDaemonSHA256_(std::move(candidateDaemonSHA256)),
      candidatePlistSHA256_(std::move(candidatePlistSHA256)),
      protocolMajor_(protocolMajor),
      minimumMinor_(minimumMinor),
      maximumMinor_(maximumMinor),
      acceptedStateSchemas_(std::move(acceptedStateSchemas)) {}

void PolicySettingsMaintenanceRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeString("kind", kind_);
    coder.encodeString("package_identifier", packageIdentifier_);
    // Written with encodeInteger and read with decodeIntegerForKey, whereas the build numbers use
    // the Int64 pair. Keep each key with its own pair on both sides, even though all these fields
    // are std::int64_t here.
    coder.encodeInteger("lifecycle_schema", lifecycleSchema_);
    coder.encodeString("lifecycle_declaration_sha256", lifecycleDeclarationSHA256_);
    coder.encodeString("lifecycle_client_cdhash", lifecycleClientCDHash_);
    coder.encodeInt64("controller_build", controllerBuild_);
    coder.encodeString("controller_cdhash", controllerCDHash_);
    coder.encodeString("artifact_provenance", artifactProvenance_);
    coder.encodeString("flat_package_sha256", flatPackageSHA256_);
    coder.encodeInt64("candidate_service_build", candidateServiceBuild_);
    // The two candidate digests may be absent, so they go through the optional call and are left
    // out of the required keys in decode.
    coder.encodeOptionalString("candidate_daemon_sha256", candidateDaemonSHA256_);
    coder.encodeOptionalString("candidate_plist_sha256", candidatePlistSHA256_);
    coder.encodeInteger("protocol_major", protocolMajor_);
    coder.encodeInteger("minimum_minor", minimumMinor_);
    coder.encodeInteger("maximum_minor", maximumMinor_);
    coder.encodeNumberArray("accepted_state_schemas", acceptedStateSchemas_);
}

std::optional<PolicySettingsMaintenanceRequestV1> PolicySettingsMaintenanceRequestV1::decode(
    const KeyedUnarchiver& coder) {
    // Lists the eight required texts only; the numbers, the schema list and the candidate digests
    // are read further down. The order is that of the names bound below, not that of encode:
    // "controller_cdhash" directly follows "lifecycle_client_cdhash" because the build number
    // between them is no text.
    auto texts = PolicyXPCCoding::requiredStrings(
        coder, {"request_id", "kind", "package_identifier", "lifecycle_declaration_sha256", "lifecycle_client_cdhash",
                "controller_cdhash", "artifact_provenance", "flat_package_sha256"});
    if (!texts) {
        return std::nullopt;
    }
    // Binds by position, so the sixth name takes the sixth key, "controller_cdhash". The number of
    // names must equal the number of keys, or this does not compile; a wrong order does compile.
    auto& [requestID, kind, packageIdentifier, declarationSHA256, clientCDHash, controllerCDHash, provenance,
           flatPackageSHA256] = *texts;
    // The schema list is required as well: if it cannot be read, the whole request is refused
    // instead of going on with an empty list.
    auto schemas = PolicyXPCCoding::numbers(coder, "accepted_state_schemas");
    if (!schemas) {
        return std::nullopt;
    }
    // Puts texts and numbers back into the constructor's order. The numbers have no failure
    // branch, and a candidate digest that yields no text simply stays empty. Nothing here checks
    // that minimum_minor is not above maximum_minor, so a user of the range must do so.
    return PolicySettingsMaintenanceRequestV1(
        std::move(requestID), std::move(kind), std::move(packageIdentifier),
        coder.decodeIntegerForKey("lifecycle_schema"), std::move(declarationSHA256), std::move(clientCDHash),
        coder.decodeInt64ForKey("controller_build"), std::move(controllerCDHash), std::move(provenance),
        std::move(flatPackageSHA256), coder.decodeInt64ForKey("candidate_service_build"),
        PolicyXPCCoding::string(coder, "candidate_daemon_sha256"),
        PolicyXPCCoding::string(coder, "candidate_plist_sha256"), coder.decodeIntegerForKey("protocol_major"),
        coder.decodeIntegerForKey("minimum_minor"), coder.decodeIntegerForKey("maximum_minor"), std::move(*schemas));
}

// The order differs from the request's: the candidate digests come before the numbers, and the
// user id before the service build. Those last two are both integers and convert into each other
// silently, so take care with their order.
PolicySettingsMaintenanceClaimV1::PolicySettingsMaintenanceClaimV1(
    std::string kind, std::string packageIdentifier, std::string lifecycleDeclarationSHA256,
    std::string lifecycleClientCDHash, std::optional<std::string> candidateDaemonSHA256,
    std::optional<std::string> candidatePlistSHA256, std::uint32_t controllerUID, std::int64_t candidateServiceBuild)
    : kind_(std::move(kind)),
      packageIdentifier_(std::move(packageIdentifier)),
      lifecycleDeclarationSHA256_(std::move(lifecycleDeclarationSHA256)),
      lifecycleClientCDHash_(std::move(lifecycleClientCDHash)),
      candidateDaemonSHA256_(std::move(candidateDaemonSHA256)),
      candidatePlistSHA256_(std::move(candidatePlistSHA256)),
      controllerUID_(controllerUID),
      candidateServiceBuild_(candidateServiceBuild) {}

// Keys shared with the request are spelled the same; the claim has no "request_id", so it cannot
// be matched to a request by that.
void PolicySettingsMaintenanceClaimV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("kind", kind_);
    coder.encodeString("package_identifier", packageIdentifier_);
    coder.encodeString("lifecycle_declaration_sha256", lifecycleDeclarationSHA256_);
    coder.encodeString("lifecycle_client_cdhash", lifecycleClientCDHash_);
    coder.encodeOptionalString("candidate_daemon_sha256", candidateDaemonSHA256_);
    coder.encodeOptionalString("candidate_plist_sha256", candidatePlistSHA256_);
    // The user id is unsigned but travels as a signed 32-bit number with the same bits. For
    // example 4294967294 is written as -2, and decode casts -2 back to 4294967294. Without the
    // cast there, a large id would not be restored explicitly as unsigned.
    coder.encodeInt32("controller_uid", static_cast<std::int32_t>(controllerUID_));
    coder.encodeInt64("candidate_service_build", candidateServiceBuild_);
}

std::optional<PolicySettingsMaintenanceClaimV1> PolicySettingsMaintenanceClaimV1::decode(const KeyedUnarchiver& coder) {
    // Four texts are required here against eight in the request, since the claim carries no
    // request id, controller hash, provenance or package digest.
    auto texts = PolicyXPCCoding::requiredStrings(
        coder, {"kind", "package_identifier", "lifecycle_declaration_sha256", "lifecycle_client_cdhash"});
    if (!texts) {
        return std::nullopt;
    }
    auto& [kind, packageIdentifier, declarationSHA256, clientCDHash] = *texts;
    // The moves take the texts out of the local array, which is not used again. The user id is
    // restored by the cast that mirrors the one in encode.
    return PolicySettingsMaintenanceClaimV1(
        std::move(kind), std::move(packageIdentifier), std::move(declarationSHA256), std::move(clientCDHash),
        PolicyXPCCoding::string(coder, "candidate_daemon_sha256"),
        PolicyXPCCoding::string(coder, "candidate_plist_sha256"),
        static_cast<std::uint32_t>(coder.decodeInt32ForKey("controller_uid")),
        coder.decodeInt64ForKey("candidate_service_build"));
}

} // namespace quenlith::policy
