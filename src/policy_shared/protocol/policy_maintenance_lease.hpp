#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_json_error.hpp"

namespace quenlith::policy {

// What a product maintenance covers.
enum class PolicyProductScope { productUpdate, guardianRemove, productRemove, productErase };

// What a maintenance lease authorises.
enum class PolicyMaintenanceKind { dataRemove, appUpdate, productUpdate, serviceUpdate, corruptStateRepair, serviceRemove };

// How far a maintenance has come.
enum class PolicyMaintenancePhase { pending, claimed, packageOwned, cleanupAuthorized, componentCommitted, exchange };

template <>
struct PolicyEnumTraits<PolicyProductScope> {
    static constexpr bool listsAllCases = false;
    static constexpr PolicyEnumTable<PolicyProductScope, 4> table{{
        {PolicyProductScope::productUpdate, "product_update"},
        {PolicyProductScope::guardianRemove, "guardian_remove"},
        {PolicyProductScope::productRemove, "product_remove"},
        {PolicyProductScope::productErase, "product_erase"},
    }};
};

template <>
struct PolicyEnumTraits<PolicyMaintenanceKind> {
    static constexpr bool listsAllCases = false;
    static constexpr PolicyEnumTable<PolicyMaintenanceKind, 6> table{{
        {PolicyMaintenanceKind::dataRemove, "data_remove"},
        {PolicyMaintenanceKind::appUpdate, "app_update"},
        {PolicyMaintenanceKind::productUpdate, "product_update"},
        {PolicyMaintenanceKind::serviceUpdate, "service_update"},
        {PolicyMaintenanceKind::corruptStateRepair, "corrupt_state_repair"},
        {PolicyMaintenanceKind::serviceRemove, "service_remove"},
    }};
};

template <>
struct PolicyEnumTraits<PolicyMaintenancePhase> {
    static constexpr bool listsAllCases = false;
    static constexpr PolicyEnumTable<PolicyMaintenancePhase, 6> table{{
        {PolicyMaintenancePhase::pending, "pending"},
        {PolicyMaintenancePhase::claimed, "claimed"},
        {PolicyMaintenancePhase::packageOwned, "package_owned"},
        {PolicyMaintenancePhase::cleanupAuthorized, "cleanup_authorized"},
        {PolicyMaintenancePhase::componentCommitted, "component_committed"},
        {PolicyMaintenancePhase::exchange, "exchange"},
    }};
};

// True for the scopes that take the installed product away (productRemove, productErase).
constexpr bool removesProduct(PolicyProductScope scope) {
    return scope == PolicyProductScope::productRemove || scope == PolicyProductScope::productErase;
}

// The package identifiers a lease names: the application's data (a data removal), the application
// (an update), the product package, the policy service's package and the service's removal package.
namespace PolicyMaintenancePackage {
inline constexpr std::string_view applicationData = "com.quenlith.app.data";
inline constexpr std::string_view application = "com.quenlith.app";
inline constexpr std::string_view product = "com.quenlith.pkg.product";
inline constexpr std::string_view service = "com.quenlith.pkg.policy-service";
inline constexpr std::string_view serviceRemoval = "com.quenlith.pkg.policy-removal";
} // namespace PolicyMaintenancePackage

// The daemon's single persisted maintenance authorisation. Fields in declaration order; which
// optional fields a lease of each kind carries is PolicyMaintenanceValidation's rule. The daemon
// changes only `phase` and the transaction directory identity of a lease it holds.
struct PolicyMaintenanceLease {
    std::optional<std::int32_t> dataRemovalOwnerPID;
    std::optional<std::uint64_t> dataRemovalOwnerStartIdentity;
    std::optional<std::string> productManifestSHA256;
    std::optional<PolicyProductScope> productScope;
    std::int64_t schema = 1;
    std::string transactionID;
    std::string creatorConnectionID;
    PolicyMaintenanceKind kind = PolicyMaintenanceKind::dataRemove;
    PolicyMaintenancePhase phase = PolicyMaintenancePhase::pending;
    std::uint32_t controllerUID = 0;
    std::int64_t controllerBuild = 0;
    std::string controllerCDHash;
    std::string packageIdentifier;
    std::int64_t lifecycleSchema = 1;
    std::string lifecycleDeclarationSHA256;
    std::string lifecycleClientCDHash;
    std::string artifactProvenance;
    std::string flatPackageSHA256;
    std::int64_t candidateServiceBuild = 0;
    std::optional<std::string> candidateDaemonSHA256;
    std::optional<std::string> candidatePlistSHA256;
    std::optional<std::int64_t> componentSet;
    std::optional<std::int64_t> installPackageBytes;
    std::optional<std::int64_t> removalPackageBytes;
    std::optional<std::string> removalPackageSHA256;
    std::optional<std::vector<std::int64_t>> acceptedPolicySchemas;
    std::optional<std::int64_t> appManifestBuild;
    std::optional<std::string> appCandidateVersion;
    std::optional<std::int64_t> appCandidateBuild;
    std::optional<std::string> appCandidateCDHash;
    std::int64_t idleStoreGeneration = 0;
    std::string bootSessionID;
    std::uint64_t deadlineContinuousNS = 0;
    std::optional<std::uint64_t> transactionDirectoryDevice;
    std::optional<std::uint64_t> transactionDirectoryInode;

    friend bool operator==(const PolicyMaintenanceLease&, const PolicyMaintenanceLease&) = default;
};

// The lease's JSON form: one object keyed as the fields in snake_case; every required key written,
// an absent optional left out (never null). Reading ignores unknown keys, takes a missing or null
// optional as absent, and fails on a missing required key, a value of the wrong kind, an unknown
// enumeration string or an integer outside its field's width.
platform::json::Value toJSON(const PolicyMaintenanceLease& lease);
std::expected<PolicyMaintenanceLease, PolicyJSONError> leaseFromJSON(const platform::json::Value& value);

} // namespace quenlith::policy
