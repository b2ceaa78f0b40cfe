/*
 * Checks a maintenance lease against its rules and converts it to and from its canonical bytes.
 * validate runs five rule groups in a fixed order, and the first broken rule is thrown as a
 * RuleFailure and returned as an error carrying its path. canonicalData validates before it
 * encodes, while decode goes the other way and then calls canonicalData on its own result to prove
 * that the input was already canonical. There is no shared state; the fields kind, phase and
 * productScope decide which other fields must be present or absent.
 */
#include "policy_shared/protocol/policy_maintenance_validation.hpp"

#include <algorithm>

#include "platform/json/canonical_writer.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/utf8.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::policy::PolicyMaintenanceValidation {
namespace {

constexpr std::int64_t kMaximumPackageBytes = 268'435'456; // 256 MiB
constexpr std::size_t kMaximumSchemas = 32;

// Internal signal from a check to validate, which is where it is caught, so the check functions
// must run inside that try block. The pointer is not owned: it refers to a string literal, which
// outlives the unwinding.
struct RuleFailure {
    const char* path;
};

// Each rule group names one path; the first failing check of a group raises it.
class Rules {
public:
    explicit Rules(const char* path) : path_(path) {}
    // The argument is computed before the call, so a condition that dereferences an optional has
    // to test it first within the same && expression.
    void require(bool holds) const {
        if (!holds) {
            throw RuleFailure{path_};
        }
    }

private:
    const char* path_;
};

// An absent value fails, so this demands presence as well as form.
bool isSHA256(const std::optional<std::string>& text) {
    return text && PolicyValidation::isSHA256(*text);
}

// A text of `minimum` to `maximum` UTF-8 bytes. Text that is not UTF-8 has no byte count in that
// sense and never passes.
bool utf8Length(std::string_view text, std::size_t minimum, std::size_t maximum) {
    // The limits count bytes, not characters: 128 letters "é" take 256 bytes and exceed a maximum
    // of 255. The size is compared first, so an overlong text is rejected without being scanned.
    return text.size() >= minimum && text.size() <= maximum && platform::json::isValidUTF8(text);
}

// Looks at presence and not at value: a componentSet of 0 or an empty schema list still counts as
// a field that is set.
bool noComponentFields(const PolicyMaintenanceLease& l) {
    return !l.componentSet && !l.installPackageBytes && !l.removalPackageBytes && !l.removalPackageSHA256 &&
           !l.acceptedPolicySchemas;
}

bool noApplicationFields(const PolicyMaintenanceLease& l) {
    return !l.appManifestBuild && !l.appCandidateVersion && !l.appCandidateBuild && !l.appCandidateCDHash;
}

// Both ends are included, so 1 and 268435456 pass while 0, 268435457 and an absent value fail.
bool packageBytesInRange(const std::optional<std::int64_t>& bytes) {
    return bytes && *bytes >= 1 && *bytes <= kMaximumPackageBytes;
}

// Needs 1 to 32 positive numbers, each larger than the one before. {1, 2, 4} passes; {1, 1}, {2,
// 1} and {0, 1} fail, so one set of schemas has just one accepted spelling.
bool strictlyAscendingSchemas(const std::optional<std::vector<std::int64_t>>& schemas) {
    if (!schemas || schemas->empty() || schemas->size() > kMaximumSchemas) {
        return false;
    }
    for (std::size_t i = 0; i < schemas->size(); ++i) {
        // The i > 0 test must come first, because i - 1 would wrap around for the first element.
        if ((*schemas)[i] < 1 || (i > 0 && (*schemas)[i - 1] >= (*schemas)[i])) {
            return false;
        }
    }
    return true;
}

// Both build numbers must be equal, so the positive check on the manifest build covers the
// candidate too: 42 with 42 passes, 42 with 43 fails.
bool applicationCandidateComplete(const PolicyMaintenanceLease& l) {
    return l.appManifestBuild && *l.appManifestBuild > 0 && l.appCandidateBuild &&
           *l.appCandidateBuild == *l.appManifestBuild && l.appCandidateVersion &&
           utf8Length(*l.appCandidateVersion, 1, 128) && isSHA256(l.appCandidateCDHash);
}

// Rules that hold for every kind and phase. They run first, so a lease that breaks one is reported
// as "maintenance_lease" whatever else is wrong with it.
void checkCommon(const PolicyMaintenanceLease& l) {
    const Rules rule("maintenance_lease");
    rule.require(l.schema == 1);
    rule.require(PolicyValidation::isCanonicalUUID(l.transactionID));
    rule.require(PolicyValidation::isCanonicalUUID(l.creatorConnectionID));
    rule.require(PolicyValidation::validateControllerUID(l.controllerUID).has_value());
    rule.require(l.controllerBuild >= 1);
    rule.require(utf8Length(l.packageIdentifier, 1, 255));
    rule.require(l.lifecycleSchema == 1);
    rule.require(PolicyValidation::isSHA256(l.lifecycleDeclarationSHA256));
    rule.require(PolicyValidation::isSHA256(l.lifecycleClientCDHash));
    rule.require(PolicyValidation::isSHA256(l.controllerCDHash));
    // The minimum of 0 lets this text be empty, unlike the package identifier, but it must still
    // be UTF-8 for the lease to be encodable.
    rule.require(utf8Length(l.artifactProvenance, 0, 4096));
    rule.require(PolicyValidation::isSHA256(l.flatPackageSHA256));
    // Zero must pass here because application updates and data removals require exactly 0;
    // checkCandidates demands more for the update kinds.
    rule.require(l.candidateServiceBuild >= 0);
    rule.require(l.idleStoreGeneration >= 0);
    rule.require(PolicyValidation::isCanonicalUUID(l.bootSessionID));
    rule.require(l.deadlineContinuousNS != 0);
}

void checkDataRemovalOwner(const PolicyMaintenanceLease& l) {
    if (l.kind == PolicyMaintenanceKind::dataRemove) {
        const Rules rule("maintenance_data_removal_owner");
        rule.require(l.phase == PolicyMaintenancePhase::pending);
        rule.require(l.packageIdentifier == PolicyMaintenancePackage::applicationData);
        rule.require(l.candidateServiceBuild == 0);
        rule.require(!l.candidateDaemonSHA256 && !l.candidatePlistSHA256 && !l.productScope);
        // Matches PolicyMaintenanceOwner::startIdentity, which gives no identity for pids below 2
        // and never returns 0. Other values could not describe an owner it had identified.
        rule.require(l.dataRemovalOwnerPID && *l.dataRemovalOwnerPID > 1);
        rule.require(l.dataRemovalOwnerStartIdentity && *l.dataRemovalOwnerStartIdentity != 0);
    } else {
        Rules("maintenance_unexpected_data_removal_owner")
            .require(!l.dataRemovalOwnerPID && !l.dataRemovalOwnerStartIdentity);
    }
}

void checkCandidates(const PolicyMaintenanceLease& l) {
    switch (l.kind) {
    case PolicyMaintenanceKind::serviceUpdate:
    case PolicyMaintenanceKind::corruptStateRepair:
    case PolicyMaintenanceKind::productUpdate: {
        const Rules rule("maintenance_update_candidate");
        rule.require(l.candidateServiceBuild > 0);
        rule.require(isSHA256(l.candidateDaemonSHA256));
        rule.require(isSHA256(l.candidatePlistSHA256));
        break;
    }
    case PolicyMaintenanceKind::serviceRemove:
        Rules("maintenance_remove_candidate").require(!l.candidateDaemonSHA256 && !l.candidatePlistSHA256);
        break;
    // The candidate fields of these two kinds are checked elsewhere: data removal in
    // checkDataRemovalOwner, application update in checkScopeAndKindFields.
    case PolicyMaintenanceKind::dataRemove:
    case PolicyMaintenanceKind::appUpdate:
        break;
    }
}

// A productUpdate lease has two valid shapes. With a scope it names the product package, carries a
// manifest hash and has no component or application fields; without one it names the service
// package and needs all of those fields. The early return keeps the first shape away from the
// second one's rules.
void checkScopeAndKindFields(const PolicyMaintenanceLease& l) {
    if (l.productScope) {
        const Rules rule("maintenance_product_scope");
        const bool update = *l.productScope == PolicyProductScope::productUpdate;
        rule.require(isSHA256(l.productManifestSHA256));
        rule.require(l.packageIdentifier ==
                     (update ? PolicyMaintenancePackage::product : PolicyMaintenancePackage::serviceRemoval));
        rule.require(l.kind == (update ? PolicyMaintenanceKind::productUpdate : PolicyMaintenanceKind::serviceRemove));
        rule.require(noComponentFields(l) && noApplicationFields(l));
        return;
    }
    // Without a scope, a manifest hash has nothing to belong to, so the two are present or absent
    // together.
    if (l.productManifestSHA256) {
        throw RuleFailure{"maintenance_product_scope"};
    }
    switch (l.kind) {
    case PolicyMaintenanceKind::appUpdate: {
        const Rules rule("maintenance_app_candidate");
        rule.require(l.packageIdentifier == PolicyMaintenancePackage::application);
        rule.require(applicationCandidateComplete(l));
        rule.require(l.candidateServiceBuild == 0);
        rule.require(!l.candidateDaemonSHA256 && !l.candidatePlistSHA256);
        Rules("maintenance_app_component_fields").require(noComponentFields(l));
        break;
    }
    case PolicyMaintenanceKind::productUpdate: {
        const Rules rule("maintenance_product_candidate");
        rule.require(l.packageIdentifier == PolicyMaintenancePackage::service);
        // checkCandidates has already required a positive service build for this kind, so equality
        // makes the component set positive as well.
        rule.require(l.componentSet && *l.componentSet == l.candidateServiceBuild);
        rule.require(packageBytesInRange(l.installPackageBytes));
        rule.require(packageBytesInRange(l.removalPackageBytes));
        rule.require(isSHA256(l.removalPackageSHA256));
        rule.require(strictlyAscendingSchemas(l.acceptedPolicySchemas));
        rule.require(applicationCandidateComplete(l));
        break;
    }
    case PolicyMaintenanceKind::dataRemove:
    case PolicyMaintenanceKind::serviceUpdate:
    case PolicyMaintenanceKind::corruptStateRepair:
    case PolicyMaintenanceKind::serviceRemove:
        Rules("maintenance_service_app_fields").require(noApplicationFields(l) && noComponentFields(l));
        break;
    }
}

// Device and inode go together: both are needed in the two bound phases and neither may appear in
// another phase. Only presence is tested, so a stored 0 counts as set.
void checkTransactionDirectory(const PolicyMaintenanceLease& l) {
    const bool bound = l.phase == PolicyMaintenancePhase::packageOwned ||
                       l.phase == PolicyMaintenancePhase::cleanupAuthorized;
    if (bound) {
        Rules("maintenance_transaction_directory")
            .require(l.transactionDirectoryDevice && l.transactionDirectoryInode);
    } else {
        Rules("maintenance_unexpected_transaction_directory")
            .require(!l.transactionDirectoryDevice && !l.transactionDirectoryInode);
    }
}

std::expected<std::string, PolicyValidationError> encodeValidated(const PolicyMaintenanceLease& lease) {
    auto text = platform::json::writeCanonical(toJSON(lease), platform::json::KeyOrder::bytewise);
    if (!text) {
        // Unreachable for a validated lease: every free text was checked to be UTF-8.
        return std::unexpected(PolicyValidationError::invalid("maintenance_lease"));
    }
    // A text of exactly 16384 bytes passes and 16385 fails, the same limit decode applies to its
    // input, so what is written here can be read back.
    if (text->size() > static_cast<std::size_t>(maximumBytes)) {
        return std::unexpected(PolicyValidationError::invalid("maintenance_lease_size"));
    }
    return std::move(*text);
}

} // namespace

// The order of the calls decides which path is reported when several rules are broken. A
// serviceRemove lease with both an owner pid and a daemon hash reports the unexpected owner, not
// the candidate.
std::expected<void, PolicyValidationError> validate(const PolicyMaintenanceLease& lease) {
    try {
        checkCommon(lease);
        checkDataRemovalOwner(lease);
        checkCandidates(lease);
        checkScopeAndKindFields(lease);
        checkTransactionDirectory(lease);
    } catch (const RuleFailure& failure) {
        return std::unexpected(PolicyValidationError::invalid(failure.path));
    }
    return {};
}

std::expected<std::string, PolicyValidationError> canonicalData(const PolicyMaintenanceLease& lease) {
    if (auto valid = validate(lease); !valid) {
        return std::unexpected(valid.error());
    }
    return encodeValidated(lease);
}

std::expected<PolicyMaintenanceLease, PolicyMaintenanceDecodeError> decode(std::string_view bytes) {
    // Checked before parsing, so oversized input costs no parsing work.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(maximumBytes)) {
        return std::unexpected(PolicyValidationError::invalid("maintenance_lease_size"));
    }
    const auto parsed = platform::json::parse(bytes);
    if (!parsed) {
        return std::unexpected(PolicyJSONError{PolicyJSONError::Kind::syntax, "", parsed.error().message});
    }
    auto lease = leaseFromJSON(*parsed);
    if (!lease) {
        return std::unexpected(lease.error());
    }
    // Runs all the rules on the decoded lease, so a broken rule is reported ahead of a mere
    // difference in spelling.
    const auto canonical = canonicalData(*lease);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    // Refuses input that reads as a valid lease but is spelled differently: an extra space, other
    // key order, an escaped "/" or an unknown key does not survive re-encoding.
    if (*canonical != bytes) {
        return std::unexpected(PolicyValidationError::invalid("maintenance_lease_noncanonical"));
    }
    return std::move(*lease);
}

} // namespace quenlith::policy::PolicyMaintenanceValidation
