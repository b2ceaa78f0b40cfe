#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/code_information.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/json/value.hpp"
#include "policy_lifecycle/policy_lifecycle_codes.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "policy_lifecycle/policy_service_candidate.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"

namespace quenlith::lifecycle {

// What a package's lifecycle resources say: the operation, under which package identifier and
// service build, the digests of the declaration and of the candidate daemon and plist, and the
// running lifecycle build's own code identity.
struct PolicyLifecycleDescriptor {
    PolicyLifecycleOperation operation = PolicyLifecycleOperation::update;
    std::string packageIdentifier;
    std::int64_t build = 0;
    std::string declarationSHA256;
    std::string clientCDHash;
    std::optional<std::string> daemonSHA256;
    std::optional<std::string> plistSHA256;
    std::optional<PolicyProductManifest> productManifest;
    bool productRemoval = false;

    // The daemon and property list this package installs.
    PolicyServiceCandidate candidate() const { return {daemonSHA256, plistSHA256}; }

    // The ticket claim of this package: `kind` when given, otherwise "service_remove" for a removal,
    // "product_update" with a product manifest, else "service_update"; a removal claims build 0.
    policy::PolicySettingsMaintenanceClaimV1 maintenanceClaim(std::optional<policy::PolicyMaintenanceKind> kind,
                                                              std::uint32_t controllerUID) const;

    friend bool operator==(const PolicyLifecycleDescriptor&, const PolicyLifecycleDescriptor&) = default;
};

// The package identifier and service build a lifecycle declaration declares.
struct PolicyDeclarationIdentity {
    std::string packageIdentifier;
    std::int64_t serviceBuild = 0;
    friend bool operator==(const PolicyDeclarationIdentity&, const PolicyDeclarationIdentity&) = default;
};

// The lifecycle client's reading of its package resources. Every refusal is unsafeState; the JSON
// reader's own errors and those of the manifest loader and the file digest pass through unchanged.
// Nothing is written and no daemon is contacted.
namespace PolicyLifecycleClient {

inline constexpr std::string_view productManifestFile = "ProductManifest.json";
inline constexpr std::string_view productRemovalFile = "PolicyProductRemoval.json";
inline constexpr std::string_view serviceDeclarationFile = "PolicyServiceLifecycle.json";
inline constexpr std::string_view removalDeclarationFile = "PolicyRemovalLifecycle.json";
inline constexpr std::string_view legacyServiceDeclarationFile = "LegacyBridge/PolicyServiceLifecycle.json";
inline constexpr std::string_view daemonResource = "com.quenlith.policyd";
inline constexpr std::string_view plistResource = "com.quenlith.policyd.plist";
inline constexpr std::size_t maximumResourceBytes = 65536;
inline constexpr mode_t resourceMode = 0644;
inline constexpr std::string_view lifecycleIdentifier = "com.quenlith.product-lifecycle";
inline constexpr std::string_view daemonIdentifier = "com.quenlith.policyd";

// The descriptor of the package whose resources are in `resources`; its client cdhash is the running
// lifecycle build's own (selfCDHash).
PolicyLifecycleResult<PolicyLifecycleDescriptor> loadDescriptor(const std::filesystem::path& resources, bool legacy,
                                                                 const platform::codesign::CodeSigning& signing);

// The bytes of a regular file owned by user 0 and group 0, permission bits exactly `mode`, one link,
// 1 to `maximumBytes` bytes, unchanged while read.
PolicyLifecycleResult<std::string> readBoundedRootResource(const std::filesystem::path& path, std::size_t maximumBytes,
                                                           mode_t mode);

// A declaration of at most 65536 bytes, a JSON object written canonically with one final line feed,
// whose keys and values are exactly those of the service declaration (operations other than remove)
// or of the removal declaration (remove).
PolicyLifecycleResult<PolicyDeclarationIdentity> validateDeclarationData(std::string_view bytes,
                                                                         PolicyLifecycleOperation operation);
PolicyLifecycleResult<PolicyDeclarationIdentity> validateServiceDeclaration(const platform::json::Value& object);
PolicyLifecycleResult<PolicyDeclarationIdentity> validateRemovalDeclaration(const platform::json::Value& object);
// The product removal declaration's six keys and values (its digest and canonical form are checked
// by loadDescriptor).
PolicyLifecycleResult<void> validateProductRemovalDeclaration(const platform::json::Value& object);

// A JSON integer (never a boolean, never a floating number, even 47.0) that fits a signed 64-bit
// integer; none for anything else or an absent value.
std::optional<std::int64_t> integer(const platform::json::Value* value);

// The code directory hash of strictly valid code signed by the maker's team with one of
// `identifiers` (a missing identifier counts as ""), as 64 lowercase hexadecimal characters: a
// 32-byte hash as it is, any other length by its SHA-256.
PolicyLifecycleResult<std::string> codeCDHash(const platform::codesign::CodeSigning& signing,
                                              const std::filesystem::path& path,
                                              std::initializer_list<std::string_view> identifiers);
PolicyLifecycleResult<std::string> codeCDHash(const platform::codesign::CodeInformation& code,
                                              std::initializer_list<std::string_view> identifiers);
// The running program's own (the image /proc/self/exe names, never argv[0]), signed as
// "com.quenlith.policyd" or "com.quenlith.product-lifecycle".
PolicyLifecycleResult<std::string> selfCDHash(const platform::codesign::CodeSigning& signing);

} // namespace PolicyLifecycleClient
} // namespace quenlith::lifecycle
