#include "policy_lifecycle/policy_product_manifest.hpp"

#include "platform/json/object_keys.hpp"
#include "platform/json/parse.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_platform_files.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::lifecycle {

using platform::json::Value;
namespace locations = policyd::PolicyProductLocations;

namespace {

constexpr std::string_view kSchemaKey = "schema";
const std::initializer_list<std::string_view> kKeys = {
    "schema", "package_identifier", "application_identifier", "team_identifier", "application_destination",
    "application_build", "application_version", "application_tree", "service_build", "protocol",
    "accepted_policy_schemas", "daemon", "launchd_plist", "legacy_service_declaration_sha256", "runtime",
};

bool equalsText(const Value& object, std::string_view key, std::string_view expected) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

std::optional<std::int64_t> integerAt(const Value& object, std::string_view key) {
    const auto it = object.find(key);
    return PolicyLifecycleClient::integer(it == object.end() ? nullptr : &*it);
}

bool isArrayOfObjects(const Value& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Value& v) { return v.is_object(); });
}

// "daemon" and "launchd_plist": an object with a string "sha256", the fixed "destination" and "mode";
// other members are not examined.
bool installedFile(const Value& object, std::string_view key, std::string_view destination, std::int64_t mode) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object()) {
        return false;
    }
    const auto sha = it->find("sha256");
    return sha != it->end() && sha->is_string() && equalsText(*it, "destination", destination) &&
           integerAt(*it, "mode") == mode;
}

} // namespace

PolicyLifecycleResult<PolicyProductManifest> PolicyProductManifest::load(const std::filesystem::path& resources,
                                                                         const platform::codesign::CodeSigning& signing) {
    return lifecycleCatching([&] {
        PolicyProductManifest manifest;
        manifest.data = require(PolicyLifecycleClient::readBoundedRootResource(resources / fileName, maximumBytes, 0644));
        manifest.digest = PolicyProductTree::digest(manifest.data);
        const auto sealed = sealedDigest();
        if (!sealed || *sealed != manifest.digest) {
            raiseUnsafe("the manifest's digest is not the one sealed into this build");
        }

        auto parsed = platform::json::parse(manifest.data);
        if (!parsed) {
            raise(PolicyLifecycleError::other(parsed.error().message));
        }
        const Value& object = *parsed;
        if (!platform::json::hasExactKeys(object, kKeys)) {
            raiseUnsafe("the manifest's members are not the fifteen expected");
        }
        if (integerAt(object, kSchemaKey) != 3 || !equalsText(object, "package_identifier", "com.quenlith.pkg.product") ||
            !equalsText(object, "application_identifier", locations::applicationIdentifier) ||
            !equalsText(object, "team_identifier", locations::teamIdentifier) ||
            !equalsText(object, "application_destination", PolicyServicePaths::productionInstalledApplication)) {
            raiseUnsafe("the manifest names another product");
        }
        const auto serviceBuild = integerAt(object, "service_build");
        const auto applicationBuild = integerAt(object, "application_build");
        if (!serviceBuild || *serviceBuild < 1 || !applicationBuild || *applicationBuild < 1) {
            raiseUnsafe("the manifest's builds are not positive integers");
        }
        const Value& applicationTree = object.at("application_tree");
        const Value& runtime = object.at("runtime");
        if (!isArrayOfObjects(applicationTree) || !platform::json::hasExactKeys(runtime, {"destination", "tree"}) ||
            !equalsText(runtime, "destination", PolicyServicePaths::productionInstalledRuntime) ||
            !isArrayOfObjects(runtime.at("tree"))) {
            raiseUnsafe("the manifest's trees are malformed");
        }
        const std::string legacyDigest =
            require(PolicyTransactionFiles::sha256(resources / PolicyLifecycleClient::legacyServiceDeclarationFile));
        if (!equalsText(object, "legacy_service_declaration_sha256", legacyDigest)) {
            raiseUnsafe("the manifest's legacy service declaration digest differs");
        }
        if (!installedFile(object, "daemon", PolicyServicePaths::productionInstalledDaemon, 0755) ||
            !installedFile(object, "launchd_plist", PolicyServicePaths::productionInstalledPlist, 0644)) {
            raiseUnsafe("the manifest's daemon or launchd plist is malformed");
        }
        manifest.daemonSHA256 = object.at("daemon").at("sha256").get<std::string>();
        manifest.plistSHA256 = object.at("launchd_plist").at("sha256").get<std::string>();
        if (!policy::PolicyValidation::isSHA256(manifest.daemonSHA256) ||
            !policy::PolicyValidation::isSHA256(manifest.plistSHA256)) {
            raiseUnsafe("the manifest's daemon or plist digest is malformed");
        }
        if (require(PolicyProductTree::canonical(object, true)) != manifest.data) {
            raiseUnsafe("the manifest is not written canonically");
        }

        const auto candidate = resources / "Candidate" / "Quenlith.app";
        const auto candidateRuntime = candidate / "Contents/Helpers/QuenlithRuntime.app";
        const auto applicationInventory = require(PolicyProductTree::inventory(candidate));
        const auto runtimeInventory = require(PolicyProductTree::inventory(candidateRuntime));
        const std::string applicationTreeJSON = require(PolicyProductTree::canonical(applicationTree));
        const std::string runtimeTreeJSON = require(PolicyProductTree::canonical(runtime.at("tree")));
        if (applicationTreeJSON != require(PolicyProductTree::canonical(PolicyProductTree::inventoryJSON(applicationInventory))) ||
            runtimeTreeJSON != require(PolicyProductTree::canonical(PolicyProductTree::inventoryJSON(runtimeInventory)))) {
            raiseUnsafe("the candidate's trees differ from the manifest");
        }
        if (require(PolicyTransactionFiles::sha256(resources / PolicyLifecycleClient::daemonResource)) !=
                manifest.daemonSHA256 ||
            require(PolicyTransactionFiles::sha256(resources / PolicyLifecycleClient::plistResource)) !=
                manifest.plistSHA256) {
            raiseUnsafe("the package's daemon or plist differs from the manifest");
        }
        manifest.platformFiles = require(PolicyPlatformFiles::fromInventory(applicationInventory));
        require(PolicyProductTree::verifySignature(signing, candidate, locations::applicationIdentifier));
        require(PolicyProductTree::verifySignature(signing, candidateRuntime, locations::runtimeIdentifier));
        require(PolicyProductTree::verifySignature(signing, resources / PolicyLifecycleClient::daemonResource,
                                                   PolicyLifecycleClient::daemonIdentifier));

        manifest.serviceBuild = *serviceBuild;
        manifest.applicationBuild = *applicationBuild;
        manifest.applicationTreeSHA256 = PolicyProductTree::digest(applicationTreeJSON);
        manifest.applicationBytes = PolicyProductTree::inventoryBytes(applicationInventory);
        manifest.runtimeTreeSHA256 = PolicyProductTree::digest(runtimeTreeJSON);
        manifest.runtimeBytes = PolicyProductTree::inventoryBytes(runtimeInventory);
        return manifest;
    });
}

} // namespace quenlith::lifecycle
