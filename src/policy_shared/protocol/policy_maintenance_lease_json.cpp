/*
 * Translates a maintenance lease between its in-memory struct and a JSON object. Reading goes from
 * leaseFromJSON through decodeLease, which picks a required or an optional accessor for each
 * field; writing goes through toJSON, which leaves out the keys of empty optionals. The two
 * directions must agree on key names, types and optionality, because
 * PolicyMaintenanceValidation::decode encodes the lease it has just read and compares the result
 * with the input bytes. Rules that tie fields together, such as which kind needs which hash, are
 * left to that validation.
 */
#include "policy_shared/domain/json_reader.hpp"
#include "policy_shared/domain/json_decoders.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"

namespace quenlith::policy {

using JSONValue = platform::json::Value;

namespace {

// Leaves the key out altogether when the value is empty, and does not write a null. Writing null
// would change the canonical bytes, so a stored lease that simply lacks the key would no longer
// equal its own re-encoding and would be refused.
template <class T>
void putOptional(JSONValue& object, const char* key, const std::optional<T>& value) {
    if (value) {
        object[key] = *value;
    }
}

// The required accessors have no result to test here: a missing or ill-typed value leaves this
// function through the reader and is turned into a PolicyJSONError by the wrapper in
// leaseFromJSON. A key that is not read here never reaches the lease, so it is also absent from
// the re-encoded bytes.
PolicyMaintenanceLease decodeLease(const JSONValue& value) {
    const detail::ObjectReader reader(value, "");
    PolicyMaintenanceLease lease;
    lease.dataRemovalOwnerPID = reader.optionalInteger<std::int32_t>("data_removal_owner_pid");
    lease.dataRemovalOwnerStartIdentity = reader.optionalInteger<std::uint64_t>("data_removal_owner_start_identity");
    lease.productManifestSHA256 = reader.optionalString("product_manifest_sha256");
    lease.productScope = reader.optionalEnumeration<PolicyProductScope>("product_scope");
    lease.schema = reader.integer<std::int64_t>("schema");
    lease.transactionID = reader.string("transaction_id");
    lease.creatorConnectionID = reader.string("creator_connection_id");
    lease.kind = reader.enumeration<PolicyMaintenanceKind>("kind");
    lease.phase = reader.enumeration<PolicyMaintenancePhase>("phase");
    lease.controllerUID = reader.integer<std::uint32_t>("controller_uid");
    lease.controllerBuild = reader.integer<std::int64_t>("controller_build");
    lease.controllerCDHash = reader.string("controller_cdhash");
    lease.packageIdentifier = reader.string("package_identifier");
    lease.lifecycleSchema = reader.integer<std::int64_t>("lifecycle_schema");
    lease.lifecycleDeclarationSHA256 = reader.string("lifecycle_declaration_sha256");
    lease.lifecycleClientCDHash = reader.string("lifecycle_client_cdhash");
    lease.artifactProvenance = reader.string("artifact_provenance");
    lease.flatPackageSHA256 = reader.string("flat_package_sha256");
    lease.candidateServiceBuild = reader.integer<std::int64_t>("candidate_service_build");
    lease.candidateDaemonSHA256 = reader.optionalString("candidate_daemon_sha256");
    lease.candidatePlistSHA256 = reader.optionalString("candidate_plist_sha256");
    lease.componentSet = reader.optionalInteger<std::int64_t>("component_set");
    lease.installPackageBytes = reader.optionalInteger<std::int64_t>("install_package_bytes");
    lease.removalPackageBytes = reader.optionalInteger<std::int64_t>("removal_package_bytes");
    lease.removalPackageSHA256 = reader.optionalString("removal_package_sha256");
    // The list is read only when the key is there, so an absent key leaves the optional empty.
    // Storing an empty vector instead would count as a present field, and noComponentFields in the
    // validation would then refuse leases that must not carry schemas.
    if (reader.optional("accepted_policy_schemas")) {
        lease.acceptedPolicySchemas =
            reader.list("accepted_policy_schemas", detail::readInteger<std::int64_t>);
    }
    lease.appManifestBuild = reader.optionalInteger<std::int64_t>("app_manifest_build");
    lease.appCandidateVersion = reader.optionalString("app_candidate_version");
    lease.appCandidateBuild = reader.optionalInteger<std::int64_t>("app_candidate_build");
    lease.appCandidateCDHash = reader.optionalString("app_candidate_cdhash");
    lease.idleStoreGeneration = reader.integer<std::int64_t>("idle_store_generation");
    lease.bootSessionID = reader.string("boot_session_id");
    // Read as unsigned 64-bit to match the field; a signed type would cut off the values above
    // 9223372036854775807.
    lease.deadlineContinuousNS = reader.integer<std::uint64_t>("deadline_continuous_ns");
    lease.transactionDirectoryDevice = reader.optionalInteger<std::uint64_t>("transaction_directory_device");
    lease.transactionDirectoryInode = reader.optionalInteger<std::uint64_t>("transaction_directory_inode");
    return lease;
}

} // namespace

// The order of the assignments does not affect the stored bytes, since the validation code writes
// the object with bytewise sorted keys. A new lease field needs a line here and one in
// decodeLease; with only one of them the value is lost on the way to or from storage.
JSONValue toJSON(const PolicyMaintenanceLease& lease) {
    JSONValue object = JSONValue::object();
    putOptional(object, "data_removal_owner_pid", lease.dataRemovalOwnerPID);
    putOptional(object, "data_removal_owner_start_identity", lease.dataRemovalOwnerStartIdentity);
    putOptional(object, "product_manifest_sha256", lease.productManifestSHA256);
    // putOptional assigns the bare value, but an enumeration has to pass through its own toJSON
    // first, so this optional is handled by hand.
    if (lease.productScope) {
        object["product_scope"] = toJSON(*lease.productScope);
    }
    object["schema"] = lease.schema;
    object["transaction_id"] = lease.transactionID;
    object["creator_connection_id"] = lease.creatorConnectionID;
    object["kind"] = toJSON(lease.kind);
    object["phase"] = toJSON(lease.phase);
    object["controller_uid"] = lease.controllerUID;
    object["controller_build"] = lease.controllerBuild;
    object["controller_cdhash"] = lease.controllerCDHash;
    object["package_identifier"] = lease.packageIdentifier;
    object["lifecycle_schema"] = lease.lifecycleSchema;
    object["lifecycle_declaration_sha256"] = lease.lifecycleDeclarationSHA256;
    object["lifecycle_client_cdhash"] = lease.lifecycleClientCDHash;
    object["artifact_provenance"] = lease.artifactProvenance;
    object["flat_package_sha256"] = lease.flatPackageSHA256;
    object["candidate_service_build"] = lease.candidateServiceBuild;
    putOptional(object, "candidate_daemon_sha256", lease.candidateDaemonSHA256);
    putOptional(object, "candidate_plist_sha256", lease.candidatePlistSHA256);
    putOptional(object, "component_set", lease.componentSet);
    putOptional(object, "install_package_bytes", lease.installPackageBytes);
    putOptional(object, "removal_package_bytes", lease.removalPackageBytes);
    putOptional(object, "removal_package_sha256", lease.removalPackageSHA256);
    putOptional(object, "accepted_policy_schemas", lease.acceptedPolicySchemas);
    putOptional(object, "app_manifest_build", lease.appManifestBuild);
    putOptional(object, "app_candidate_version", lease.appCandidateVersion);
    putOptional(object, "app_candidate_build", lease.appCandidateBuild);
    putOptional(object, "app_candidate_cdhash", lease.appCandidateCDHash);
    object["idle_store_generation"] = lease.idleStoreGeneration;
    object["boot_session_id"] = lease.bootSessionID;
    object["deadline_continuous_ns"] = lease.deadlineContinuousNS;
    putOptional(object, "transaction_directory_device", lease.transactionDirectoryDevice);
    putOptional(object, "transaction_directory_inode", lease.transactionDirectoryInode);
    return object;
}

// Builds the lease inside catchDecoding, so callers get a PolicyJSONError in the result. Success
// means only that the fields could be read; the lease rules have not been checked yet.
std::expected<PolicyMaintenanceLease, PolicyJSONError> leaseFromJSON(const JSONValue& value) {
    return detail::catchDecoding<PolicyMaintenanceLease>([&] { return decodeLease(value); });
}

} // namespace quenlith::policy
