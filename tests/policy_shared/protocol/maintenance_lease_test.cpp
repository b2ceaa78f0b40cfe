/*
 * Exercises the maintenance lease from three sides: its JSON coding, the validation rules, and the
 * canonical byte form with its strict decoder. Small factories build one valid lease per shape,
 * and the tests either use these as they are or change a field and expect a particular error path.
 * Reading JSON is lenient about unknown keys and nulls, whereas the byte decoder accepts only the
 * exact text the encoder would write, within a size limit. Factories return by value, so an edited
 * lease does not affect another test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/json/parse.hpp"
#include "policy_shared/protocol/policy_maintenance_validation.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using testing::kDigest;
using testing::kUUID;
using JSONValue = platform::json::Value;

// 64 lowercase hexadecimal characters, the form the digest fields accept. The same string in
// uppercase is refused in the rule table below.
const std::string kOtherDigest(64, 'a');

// A valid lease of each shape the rules know.
PolicyMaintenanceLease baseLease() {
    PolicyMaintenanceLease l;
    l.transactionID = kUUID;
    l.creatorConnectionID = "00000000-0000-0000-0000-000000000000";
    // 501 sits right above the refused value 500, so the valid leases also mark the lower edge of
    // the accepted user range.
    l.controllerUID = 501;
    l.controllerBuild = 31;
    l.controllerCDHash = kDigest;
    l.lifecycleDeclarationSHA256 = kDigest;
    l.lifecycleClientCDHash = kDigest;
    l.artifactProvenance = "signed-product-manifest";
    l.flatPackageSHA256 = kDigest;
    l.idleStoreGeneration = 3;
    l.bootSessionID = kUUID;
    // 900 billion nanoseconds are 900 seconds, or 15 minutes. The rules refuse zero.
    l.deadlineContinuousNS = 900'000'000'000;
    return l;
}

// This kind is tied to an owning process: the process id and its start identity must both be
// present, and the package identifier must be the data package. The phase stays at its default
// because a claimed data removal is refused.
PolicyMaintenanceLease dataRemoveLease() {
    auto l = baseLease();
    l.kind = PolicyMaintenanceKind::dataRemove;
    l.packageIdentifier = "com.quenlith.app.data";
    l.artifactProvenance = "settings_data_removal_v1";
    l.dataRemovalOwnerPID = 4242;
    l.dataRemovalOwnerStartIdentity = 1'700'000'000'123'456;
    return l;
}

// An update of the service needs all three candidate fields: a build above zero, the daemon digest
// and the property list digest. Two other factories start from this lease to reuse them.
PolicyMaintenanceLease serviceUpdateLease() {
    auto l = baseLease();
    l.kind = PolicyMaintenanceKind::serviceUpdate;
    l.packageIdentifier = "com.quenlith.pkg.policy-service";
    l.candidateServiceBuild = 48;
    l.candidateDaemonSHA256 = kDigest;
    l.candidatePlistSHA256 = kOtherDigest;
    return l;
}

// The manifest build and the candidate build have to agree, here 120 and 120; the table below
// changes one to 121 and is refused. The exchange phase goes with no transaction directory, so
// neither its device nor its inode is set.
PolicyMaintenanceLease appUpdateLease() {
    auto l = baseLease();
    l.kind = PolicyMaintenanceKind::appUpdate;
    l.phase = PolicyMaintenancePhase::exchange;
    l.packageIdentifier = "com.quenlith.app";
    l.appManifestBuild = 120;
    l.appCandidateBuild = 120;
    l.appCandidateVersion = "2.1.0";
    l.appCandidateCDHash = kDigest;
    return l;
}

// One of two shapes with the product update kind. It has no product scope and carries the app
// candidate, the service candidate and the component fields together, which is why it grows out of
// the app update lease.
PolicyMaintenanceLease componentUpdateLease() {
    auto l = appUpdateLease();
    l.kind = PolicyMaintenanceKind::productUpdate;
    l.phase = PolicyMaintenancePhase::componentCommitted;
    l.packageIdentifier = "com.quenlith.pkg.policy-service";
    l.candidateServiceBuild = 48;
    l.candidateDaemonSHA256 = kDigest;
    l.candidatePlistSHA256 = kDigest;
    // Has to match the candidate service build of 48 set above; 47 is refused.
    l.componentSet = 48;
    // Exactly 256 MiB (256 × 1024 × 1024), the largest size accepted. One byte more is refused in
    // the rule table.
    l.installPackageBytes = 268'435'456;
    l.removalPackageBytes = 1;
    l.removalPackageSHA256 = kDigest;
    // The list must be non-empty, start at 1 or higher, rise strictly and hold at most 32 entries.
    l.acceptedPolicySchemas = std::vector<std::int64_t>{1, 2};
    return l;
}

// A scoped removal: the scope requires the manifest digest, and service or component candidate
// fields must stay unset. The package-owned phase needs both halves of the transaction directory,
// the device and the inode.
PolicyMaintenanceLease productEraseLease() {
    auto l = baseLease();
    l.kind = PolicyMaintenanceKind::serviceRemove;
    l.phase = PolicyMaintenancePhase::packageOwned;
    l.packageIdentifier = "com.quenlith.pkg.policy-removal";
    l.productScope = PolicyProductScope::productErase;
    l.productManifestSHA256 = kDigest;
    // 2^63 is one more than a signed 64-bit integer can hold, so round trips fail if the device
    // number passes through a signed type on its way to or from JSON.
    l.transactionDirectoryDevice = std::uint64_t{1} << 63;
    l.transactionDirectoryInode = 77;
    return l;
}

// The other product update shape. It has a scope and a manifest digest, keeps the service
// candidate from its base and must not use the policy-service package that the component shape
// uses.
PolicyMaintenanceLease productUpdateLease() {
    auto l = serviceUpdateLease();
    l.kind = PolicyMaintenanceKind::productUpdate;
    l.phase = PolicyMaintenancePhase::claimed;
    l.packageIdentifier = "com.quenlith.pkg.product";
    l.productScope = PolicyProductScope::productUpdate;
    l.productManifestSHA256 = kDigest;
    return l;
}

// Seven leases that must pass every rule. The tests loop over them for coding, validation and
// canonical bytes, so a new shape added here is covered in all three.
std::vector<PolicyMaintenanceLease> validLeases() {
    return {dataRemoveLease(),   serviceUpdateLease(), appUpdateLease(),   componentUpdateLease(),
            productEraseLease(), productUpdateLease(), [] {
                // The repair kind is built in place because it takes the same candidate fields as
                // a service update.
                auto l = serviceUpdateLease();
                l.kind = PolicyMaintenanceKind::corruptStateRepair;
                l.artifactProvenance = "";
                return l;
            }()};
}

// Reduces a validation result to one string, so that success and each error path can be compared
// in the same table column.
std::string pathOf(const std::expected<void, PolicyValidationError>& result) {
    return result ? "valid" : result.error().path;
}

// Does the same for the decoder, whose error is either a broken rule or a JSON problem. JSON
// problems collapse into "json", and success reads "decoded", so it can't be mistaken for the
// "valid" of the overload above.
std::string pathOf(const std::expected<PolicyMaintenanceLease, PolicyMaintenanceDecodeError>& result) {
    if (result) {
        return "decoded";
    }
    if (const auto* rule = std::get_if<PolicyValidationError>(&result.error())) {
        return rule->path;
    }
    return "json";
}

// Matching is case-sensitive, and the template argument picks the enumeration: "product_update"
// exists both as a scope and as a kind. The last four checks split the scopes into those that
// remove the product and those that do not.
TEST(MaintenanceLease, EnumerationsMatchExactly) {
    EXPECT_EQ(fromString<PolicyProductScope>("product_update"), PolicyProductScope::productUpdate);
    EXPECT_EQ(fromString<PolicyMaintenanceKind>("product_update"), PolicyMaintenanceKind::productUpdate);
    EXPECT_FALSE(fromString<PolicyProductScope>("Product_update").has_value());
    EXPECT_FALSE(fromString<PolicyMaintenancePhase>("Pending").has_value());
    EXPECT_EQ(fromString<PolicyMaintenancePhase>("cleanup_authorized"), PolicyMaintenancePhase::cleanupAuthorized);
    EXPECT_FALSE(removesProduct(PolicyProductScope::productUpdate));
    EXPECT_FALSE(removesProduct(PolicyProductScope::guardianRemove));
    EXPECT_TRUE(removesProduct(PolicyProductScope::productRemove));
    EXPECT_TRUE(removesProduct(PolicyProductScope::productErase));
}

TEST(MaintenanceLease, JSONCodingLeavesAbsentOptionalsOut) {
    auto plain = baseLease();
    // No optional field is set on this lease, so the JSON must contain the required keys alone.
    plain.kind = PolicyMaintenanceKind::serviceRemove;
    plain.packageIdentifier = "com.quenlith.pkg.policy-removal";
    const JSONValue json = toJSON(plain);
    // A fixed count catches an absent optional written as an extra key, and the loop below catches
    // one written as null.
    EXPECT_EQ(json.size(), 18u);
    for (const auto& [key, value] : json.items()) {
        EXPECT_FALSE(value.is_null()) << key;
    }
    EXPECT_EQ(leaseFromJSON(json), plain);
    for (const auto& lease : validLeases()) {
        EXPECT_EQ(leaseFromJSON(toJSON(lease)), lease);
    }

    // Null is read the same as a missing key, and an unknown key is ignored. The strict decoder
    // tested further down refuses both, because there the bytes have to match.
    JSONValue withNull = toJSON(serviceUpdateLease());
    withNull["candidate_daemon_sha256"] = nullptr;
    withNull["unknown"] = 1;
    const auto read = leaseFromJSON(withNull);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->candidateDaemonSHA256.has_value());

    JSONValue noDeadline = toJSON(plain);
    noDeadline.erase("deadline_continuous_ns");
    EXPECT_EQ(leaseFromJSON(noDeadline).error().kind, PolicyJSONError::Kind::keyNotFound);
    JSONValue widePID = toJSON(dataRemoveLease());
    // 4294967296 is 2^32, one more than 32 bits can hold. It must be refused, since cutting it to
    // 32 bits would give process id 0.
    widePID["data_removal_owner_pid"] = 4294967296;
    EXPECT_FALSE(leaseFromJSON(widePID).has_value());
    JSONValue badKind = toJSON(plain);
    badKind["kind"] = "Service_remove";
    EXPECT_FALSE(leaseFromJSON(badKind).has_value());
    JSONValue fractionalSchema = toJSON(componentUpdateLease());
    // The second element becomes a fraction, and the reported path must include its index, counted
    // from zero: [1].
    fractionalSchema["accepted_policy_schemas"][1] = 1.5;
    EXPECT_EQ(leaseFromJSON(fractionalSchema).error().codingPath, "accepted_policy_schemas[1]");
    JSONValue schemasNotAList = toJSON(componentUpdateLease());
    schemasNotAList["accepted_policy_schemas"] = 1;
    EXPECT_EQ(leaseFromJSON(schemasNotAList).error().kind, PolicyJSONError::Kind::typeMismatch);

    // A copy is independent; every field takes part in equality.
    auto copy = productEraseLease();
    copy.phase = PolicyMaintenancePhase::cleanupAuthorized;
    EXPECT_EQ(productEraseLease().phase, PolicyMaintenancePhase::packageOwned);
    copy = productEraseLease();
    // Only the inode changes, from 77 to 78. Leaving this optional out of the equality operator
    // would make the round-trip checks above blind to it.
    copy.transactionDirectoryInode = 78;
    EXPECT_NE(copy, productEraseLease());
}

TEST(MaintenanceValidation, RulesAnswerTheFirstBrokenPath) {
    // One broken lease: a label for failure messages, a function that builds it, and the path
    // expected from validation. "valid" marks rows that must pass.
    struct Case {
        const char* name;
        std::function<PolicyMaintenanceLease()> lease;
        const char* path;
    };
    // Combines a factory with a single edit and returns a function that does the work when called.
    // Each call builds a new lease, so rows don't influence each other and a row can be evaluated
    // twice.
    auto edited = [](PolicyMaintenanceLease (*make)(), std::function<void(PolicyMaintenanceLease&)> edit) {
        return [make, edit] {
            auto l = make();
            edit(l);
            return l;
        };
    };
    // Rows change as little as possible, so the reported path can be traced to one rule. Many sit
    // right on the outside of a limit, such as a package identifier of 256 bytes or a provenance
    // of 4097 bytes. General field checks answer "maintenance_lease", and rules for one kind or
    // scope answer with their own path.
    const std::vector<Case> cases = {
        {"schema 2", edited(serviceUpdateLease, [](auto& l) { l.schema = 2; }), "maintenance_lease"},
        {"transaction id uppercase", edited(serviceUpdateLease, [](auto& l) { l.transactionID = "3F2B9A4E-8C1D-4E7F-9A6B-2C5D8E1F4A7B"; }), "maintenance_lease"},
        {"controller uid 500", edited(serviceUpdateLease, [](auto& l) { l.controllerUID = 500; }), "maintenance_lease"},
        {"controller uid 4294967294", edited(serviceUpdateLease, [](auto& l) { l.controllerUID = 4294967294u; }), "maintenance_lease"},
        {"controller build 0", edited(serviceUpdateLease, [](auto& l) { l.controllerBuild = 0; }), "maintenance_lease"},
        {"package 256 bytes", edited(serviceUpdateLease, [](auto& l) { l.packageIdentifier = std::string(256, 'p'); }), "maintenance_lease"},
        {"package empty", edited(serviceUpdateLease, [](auto& l) { l.packageIdentifier = ""; }), "maintenance_lease"},
        {"lifecycle schema 2", edited(serviceUpdateLease, [](auto& l) { l.lifecycleSchema = 2; }), "maintenance_lease"},
        {"controller cdhash uppercase", edited(serviceUpdateLease, [](auto& l) { l.controllerCDHash = std::string(64, 'A'); }), "maintenance_lease"},
        {"provenance 4097 bytes", edited(serviceUpdateLease, [](auto& l) { l.artifactProvenance = std::string(4097, 'a'); }), "maintenance_lease"},
        {"provenance not UTF-8", edited(serviceUpdateLease, [](auto& l) { l.artifactProvenance = "\xff"; }), "maintenance_lease"},
        {"negative generation", edited(serviceUpdateLease, [](auto& l) { l.idleStoreGeneration = -1; }), "maintenance_lease"},
        {"deadline 0", edited(serviceUpdateLease, [](auto& l) { l.deadlineContinuousNS = 0; }), "maintenance_lease"},
        {"data removal claimed", edited(dataRemoveLease, [](auto& l) { l.phase = PolicyMaintenancePhase::claimed; }), "maintenance_data_removal_owner"},
        {"data removal owner pid 1", edited(dataRemoveLease, [](auto& l) { l.dataRemovalOwnerPID = 1; }), "maintenance_data_removal_owner"},
        {"data removal start identity 0", edited(dataRemoveLease, [](auto& l) { l.dataRemovalOwnerStartIdentity = 0; }), "maintenance_data_removal_owner"},
        {"data removal without owner", edited(dataRemoveLease, [](auto& l) { l.dataRemovalOwnerPID.reset(); }), "maintenance_data_removal_owner"},
        {"data removal other package", edited(dataRemoveLease, [](auto& l) { l.packageIdentifier = "com.quenlith.app"; }), "maintenance_data_removal_owner"},
        {"app update with owner", edited(appUpdateLease, [](auto& l) { l.dataRemovalOwnerPID = 4242; }), "maintenance_unexpected_data_removal_owner"},
        {"service update build 0", edited(serviceUpdateLease, [](auto& l) { l.candidateServiceBuild = 0; }), "maintenance_update_candidate"},
        {"service update without plist", edited(serviceUpdateLease, [](auto& l) { l.candidatePlistSHA256.reset(); }), "maintenance_update_candidate"},
        {"service remove with plist", edited(productEraseLease, [](auto& l) { l.candidatePlistSHA256 = kDigest; }), "maintenance_remove_candidate"},
        {"erase scope as product update", edited(productEraseLease, [](auto& l) { l.productScope = PolicyProductScope::productUpdate; }), "maintenance_product_scope"},
        {"product scope with policy-service package", edited(productUpdateLease, [](auto& l) { l.packageIdentifier = "com.quenlith.pkg.policy-service"; }), "maintenance_product_scope"},
        {"scope without manifest", edited(productEraseLease, [](auto& l) { l.productManifestSHA256.reset(); }), "maintenance_product_scope"},
        {"scope with a component field", edited(productEraseLease, [](auto& l) { l.componentSet = 1; }), "maintenance_product_scope"},
        {"manifest without scope", edited(serviceUpdateLease, [](auto& l) { l.productManifestSHA256 = kDigest; }), "maintenance_product_scope"},
        {"app build differs", edited(appUpdateLease, [](auto& l) { l.appCandidateBuild = 121; }), "maintenance_app_candidate"},
        {"app version 129 bytes", edited(appUpdateLease, [](auto& l) { l.appCandidateVersion = std::string(129, '1'); }), "maintenance_app_candidate"},
        {"app update with candidate build", edited(appUpdateLease, [](auto& l) { l.candidateServiceBuild = 1; }), "maintenance_app_candidate"},
        {"app update with component set", edited(appUpdateLease, [](auto& l) { l.componentSet = 48; }), "maintenance_app_component_fields"},
        {"schemas [1, 1]", edited(componentUpdateLease, [](auto& l) { l.acceptedPolicySchemas = std::vector<std::int64_t>{1, 1}; }), "maintenance_product_candidate"},
        {"schemas [2, 1]", edited(componentUpdateLease, [](auto& l) { l.acceptedPolicySchemas = std::vector<std::int64_t>{2, 1}; }), "maintenance_product_candidate"},
        {"schemas [0]", edited(componentUpdateLease, [](auto& l) { l.acceptedPolicySchemas = std::vector<std::int64_t>{0}; }), "maintenance_product_candidate"},
        {"schemas empty", edited(componentUpdateLease, [](auto& l) { l.acceptedPolicySchemas = std::vector<std::int64_t>{}; }), "maintenance_product_candidate"},
        {"33 schemas", edited(componentUpdateLease, [](auto& l) {
             std::vector<std::int64_t> schemas;
             // The values 1 to 33 rise strictly, so the length of the list is the only thing
             // wrong.
             for (int i = 1; i <= 33; ++i) schemas.push_back(i);
             l.acceptedPolicySchemas = schemas;
         }), "maintenance_product_candidate"},
        {"install package 268435457 bytes", edited(componentUpdateLease, [](auto& l) { l.installPackageBytes = 268'435'457; }), "maintenance_product_candidate"},
        {"component set differs", edited(componentUpdateLease, [](auto& l) { l.componentSet = 47; }), "maintenance_product_candidate"},
        {"repair with app version", edited(serviceUpdateLease, [](auto& l) {
             // The kind is switched first, so that the app version is judged by the rules for a
             // repair and not by those for a service update.
             l.kind = PolicyMaintenanceKind::corruptStateRepair;
             l.appCandidateVersion = "1";
         }), "maintenance_service_app_fields"},
        {"package owned with device only", edited(productEraseLease, [](auto& l) { l.transactionDirectoryInode.reset(); }), "maintenance_transaction_directory"},
        {"exchange with inode only", edited(appUpdateLease, [](auto& l) { l.transactionDirectoryInode = 5; }), "maintenance_unexpected_transaction_directory"},
        {"32 schemas", edited(componentUpdateLease, [](auto& l) {
             std::vector<std::int64_t> schemas;
             // The counterpart of the 33-entry row: 1 to 32 passes, which fixes the limit from
             // both sides.
             for (int i = 1; i <= 32; ++i) schemas.push_back(i);
             l.acceptedPolicySchemas = schemas;
         }), "valid"},
        {"guardian removal scope", edited(productEraseLease, [](auto& l) { l.productScope = PolicyProductScope::guardianRemove; }), "valid"},
    };
    // The unedited leases are checked first. If a factory were already invalid, the rows built on
    // it could report an error that their edit didn't cause.
    for (const auto& lease : validLeases()) {
        EXPECT_EQ(pathOf(PolicyMaintenanceValidation::validate(lease)), "valid");
    }
    for (const auto& c : cases) {
        EXPECT_EQ(pathOf(PolicyMaintenanceValidation::validate(c.lease())), c.path) << c.name;
        // Wrapping in std::string compares the text; two char pointers would be compared by
        // address. Rows expected to pass skip the check below, which is about refusal.
        if (std::string(c.path) != "valid") {
            // An invalid lease is never encoded.
            EXPECT_FALSE(PolicyMaintenanceValidation::canonicalData(c.lease()).has_value()) << c.name;
        }
    }
}

TEST(MaintenanceValidation, CanonicalBytesAndTheStrictDecoder) {
    // Encoding and strict decoding must return an equal lease for every shape, which also proves
    // that the encoder's output counts as canonical.
    for (const auto& lease : validLeases()) {
        const auto bytes = PolicyMaintenanceValidation::canonicalData(lease);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(PolicyMaintenanceValidation::decode(*bytes), lease);
    }
    const std::string canonical = *PolicyMaintenanceValidation::canonicalData(productEraseLease());
    EXPECT_EQ(canonical.find(' '), std::string::npos);
    // The device must appear as the unsigned decimal value of 2^63, neither negative nor in
    // floating-point notation.
    EXPECT_NE(canonical.find("\"transaction_directory_device\":9223372036854775808"), std::string::npos);

    const JSONValue json = platform::json::parse(canonical).value();
    // A service update has no product scope, so its canonical text lacks the key. An explicit null
    // describes the same lease with different bytes.
    JSONValue withNullScope = toJSON(serviceUpdateLease());
    withNullScope["product_scope"] = nullptr;
    JSONValue withUnknown = json;
    withUnknown["unknown"] = 1;
    // Puts the schema key first by replacing the opening brace, then erases the original
    // occurrence. Without the erase, the key would appear twice and the row would test a duplicate
    // instead of the order. The search text starts with a comma, so it doesn't match the new key,
    // which follows the brace.
    std::string reordered = "{\"schema\":1," + canonical.substr(1);
    reordered.erase(reordered.rfind(",\"schema\":1"), std::string(",\"schema\":1").size());
    // Each text still parses to a valid lease, so the byte comparison is the only step left to
    // refuse it. The last row pads to exactly 16384 bytes, the largest input allowed, to show that
    // it passes the size check and fails later.
    const std::vector<std::pair<std::string, std::string>> noncanonical = {
        {"pretty-printed", json.dump(2)},
        {"trailing newline", canonical + "\n"},
        {"keys in another order", reordered},
        {"unknown key", withUnknown.dump()},
        {"null product scope", withNullScope.dump()},
        {"padded to exactly 16384 bytes", canonical + std::string(16384 - canonical.size(), ' ')},
    };
    for (const auto& [name, bytes] : noncanonical) {
        EXPECT_EQ(pathOf(PolicyMaintenanceValidation::decode(bytes)), "maintenance_lease_noncanonical") << name;
    }

    EXPECT_EQ(pathOf(PolicyMaintenanceValidation::decode("")), "maintenance_lease_size");
    // One byte over the limit changes the answer from noncanonical to the size path, so size is
    // judged before the content is compared.
    EXPECT_EQ(pathOf(PolicyMaintenanceValidation::decode(canonical + std::string(16385 - canonical.size(), ' '))),
              "maintenance_lease_size");
    EXPECT_EQ(pathOf(PolicyMaintenanceValidation::decode("{\"schema\":")), "json");
    // This is well-formed JSON, but an array instead of an object. It fails while the lease is
    // being read, before any rule runs, and so counts as a JSON problem.
    EXPECT_EQ(pathOf(PolicyMaintenanceValidation::decode("[]")), "json");
    // Validation runs before the byte comparison: invalid and not canonical reports the rule.
    JSONValue invalidPretty = json;
    invalidPretty["controller_uid"] = 500;
    EXPECT_EQ(pathOf(PolicyMaintenanceValidation::decode(invalidPretty.dump(2))), "maintenance_lease");

    // A valid lease whose canonical form outgrows the limit: 4096 control characters escape to
    // six bytes each.
    auto escaped = serviceUpdateLease();
    escaped.artifactProvenance = std::string(4096, '\x01');
    EXPECT_EQ(pathOf(PolicyMaintenanceValidation::validate(escaped)), "valid");
    EXPECT_EQ(PolicyMaintenanceValidation::canonicalData(escaped).error().path, "maintenance_lease_size");
    // Pins the readable form of a validation error: a fixed prefix followed by the path.
    EXPECT_EQ(PolicyValidationError::invalid("maintenance_lease_size").description(),
              "invalid policy field: maintenance_lease_size");
}

} // namespace
} // namespace quenlith::policy
