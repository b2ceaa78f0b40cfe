/*
 * Builds the records, leases, requests and claims that the maintenance tests use, and calls the
 * runtime's operations under default caller identities. The leases are layered: a common base is
 * filled first, each kind then overrides what differs, and binding to a transaction folder comes
 * last. A lease can be written straight into the store and read back, so a test can start from a
 * state without going through the runtime's own operations. Requests, claims and leases share the
 * same constants, so a value changed in one builder usually has to change in its counterparts too.
 */
#include "maintenance_fixtures.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "fixtures.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"

namespace quenlith::policyd::testing {

using namespace policy;

std::string controllerConnection() {
    // The numbers 700 and 701 differ so that the controller and the helper never share a
    // connection id.
    return uuid(700);
}

std::string helperConnection() {
    return uuid(701);
}

PolicyRecord idleRecord(std::int64_t generation) {
    PolicyRecord record = PolicyRecord::initial(kController);
    // Only the generation is replaced. The default of 3 equals the `idleStoreGeneration` of the
    // leases built below, so a default record and a default lease agree.
    record.storeGeneration = generation;
    return record;
}

PolicyRecord receiptRecord() {
    PolicyRecord expiring = activeRecord();
    // The phase is set by hand, which gives `finishExpiry` an expiring record without first
    // driving a session to its end.
    expiring.phase = PolicyPhase::expiring;
    PolicyRecord record =
        PolicyReducer::finishExpiry(expiring, PolicyCompletionReason::normalStop, 60'000, 0, 1'704'067'200'000, kBootA)
            .record;
    // Dropped after the reducer has run, so the receipt it produced stays while no engine cleanup
    // is left pending.
    record.pendingEngineCleanup.reset();
    return record;
}

PolicyRuntime& startWith(RuntimeHarness& h, const std::optional<PolicyRecord>& record) {
    // Seeding has to come before `start`, so that the record is already in place when the runtime
    // comes up. Without a record the harness starts unseeded.
    if (record) {
        h.seed(*record);
    }
    return h.start();
}

PolicyTransactionDirectoryIdentity makeTransactionFolder(const RuntimeHarness& h) {
    const auto path = h.folder.path() / ".service-transaction";
    // An existing directory is no error here, so a second call keeps the folder and returns its
    // identity again.
    std::filesystem::create_directory(path);
    // The mode at creation depends on the umask; replacing it gives exactly 0700.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    struct stat status {};
    // `lstat` does not follow a symbolic link, so the identity is that of the entry itself. A
    // folder removed and made again may get another inode, so take the identity anew after each
    // creation.
    if (::lstat(path.c_str(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat .service-transaction");
    }
    return PolicyTransactionDirectoryIdentity{static_cast<std::uint64_t>(status.st_dev),
                                              static_cast<std::uint64_t>(status.st_ino)};
}

void removeTransactionFolder(const RuntimeHarness& h) {
    // Removing a path that does not exist is no error, so this may also run when the folder was
    // never made.
    std::filesystem::remove_all(h.folder.path() / ".service-transaction");
}

std::optional<PolicyMaintenanceLease> storedLease(const RuntimeHarness& h) {
    auto lease = h.folder.store()->loadMaintenanceLease();
    // There are two layers: the outer result says whether the load worked, the inner optional
    // whether a lease was there. Both failures collapse into `nullopt`, so a test cannot tell them
    // apart here.
    return lease ? *lease : std::nullopt;
}

void putLease(const RuntimeHarness& h, const PolicyMaintenanceLease& lease) {
    auto written = h.folder.store()->writeMaintenanceLease(lease);
    // Throwing stops the test at the fixture instead of letting it go on against a store without
    // the lease.
    if (!written) {
        throw std::runtime_error("fixture lease not written: " + written.error().message);
    }
}

namespace {

// The fields common to the kinds. `packageIdentifier` is left for the caller to set, as are the
// candidate fields; the transaction folder is filled in by `bound`.
PolicyMaintenanceLease baseLease(PolicyMaintenanceKind kind) {
    PolicyMaintenanceLease l;
    l.transactionID = uuid(800);
    l.creatorConnectionID = controllerConnection();
    l.kind = kind;
    l.controllerUID = kController;
    l.controllerBuild = kControllerBuild;
    l.controllerCDHash = kControllerCDHash;
    l.lifecycleDeclarationSHA256 = kDeclarationSHA;
    l.lifecycleClientCDHash = kLifecycleCDHash;
    l.artifactProvenance = "https://updates.example/service.pkg";
    l.flatPackageSHA256 = kPackageSHA;
    l.idleStoreGeneration = 3;
    l.bootSessionID = kBootA;
    // 1 s + 300 s: the ticket runs out at continuous 301 s.
    l.deadlineContinuousNS = kStartNS + kTicketNS;
    return l;
}

} // namespace

PolicyMaintenanceLease serviceLease(PolicyMaintenanceKind kind) {
    PolicyMaintenanceLease l = baseLease(kind);
    // A removal installs nothing, so its candidate build and digests stay unset.
    if (kind == PolicyMaintenanceKind::serviceRemove) {
        l.packageIdentifier = "com.quenlith.pkg.policy-removal";
    } else {
        l.packageIdentifier = "com.quenlith.pkg.policy-service";
        l.candidateServiceBuild = 48;
        l.candidateDaemonSHA256 = kDaemonSHA;
        l.candidatePlistSHA256 = kPlistSHA;
    }
    return l;
}

PolicyMaintenanceLease productLease(PolicyProductScope scope) {
    // Scopes other than `productUpdate` build on the removal lease and keep its kind and package
    // identifier; only the manifest and the scope are added.
    if (scope == PolicyProductScope::productUpdate) {
        PolicyMaintenanceLease l = serviceLease(PolicyMaintenanceKind::productUpdate);
        l.packageIdentifier = "com.quenlith.pkg.product";
        l.productManifestSHA256 = kManifestSHA;
        l.productScope = scope;
        return l;
    }
    PolicyMaintenanceLease l = serviceLease(PolicyMaintenanceKind::serviceRemove);
    l.productManifestSHA256 = kManifestSHA;
    l.productScope = scope;
    return l;
}

PolicyMaintenanceLease appLease() {
    PolicyMaintenanceLease l = baseLease(PolicyMaintenanceKind::appUpdate);
    // The helper creates this lease, so the controller's connection, build and code hash from the
    // base are replaced by the values `requestAppLease` passes.
    l.creatorConnectionID = helperConnection();
    l.controllerBuild = kHelperBuild;
    l.controllerCDHash = kLifecycleCDHash;
    l.packageIdentifier = "com.quenlith.app";
    // Two general fields carry app values here: this one repeats `appCandidateCDHash`, and the
    // provenance repeats `appCandidateVersion`. Change each pair together.
    l.lifecycleDeclarationSHA256 = kCandidateCDHash;
    l.artifactProvenance = "2.4.0";
    l.flatPackageSHA256 = kZipSHA;
    l.appManifestBuild = 240;
    l.appCandidateBuild = 240;
    l.appCandidateVersion = "2.4.0";
    l.appCandidateCDHash = kCandidateCDHash;
    return l;
}

PolicyMaintenanceLease componentLease(std::int64_t build) {
    // Starting from the app lease keeps the helper's identity and the app candidate. The
    // declaration and package digests must be set again, because `appLease` put app values there.
    PolicyMaintenanceLease l = appLease();
    l.kind = PolicyMaintenanceKind::productUpdate;
    l.packageIdentifier = "com.quenlith.pkg.policy-service";
    l.lifecycleDeclarationSHA256 = kDeclarationSHA;
    l.lifecycleClientCDHash = kLifecycleCDHash;
    l.flatPackageSHA256 = kPackageSHA;
    l.candidateServiceBuild = build;
    l.candidateDaemonSHA256 = kDaemonSHA;
    l.candidatePlistSHA256 = kPlistSHA;
    // The set takes the same number as the candidate service build, just as
    // `componentUpdateRequest` passes `serviceBuild` twice.
    l.componentSet = build;
    l.installPackageBytes = 4096;
    l.removalPackageBytes = 2048;
    l.removalPackageSHA256 = kRemovalSHA;
    l.acceptedPolicySchemas = std::vector<std::int64_t>{1, 2};
    // 1 s + 900 s: continuous 901 s, in place of the 301 s inherited from the base.
    l.deadlineContinuousNS = kStartNS + 900'000'000'000;
    return l;
}

PolicyMaintenanceLease dataLease(std::int32_t pid, std::uint64_t startIdentity) {
    PolicyMaintenanceLease l = baseLease(PolicyMaintenanceKind::dataRemove);
    l.packageIdentifier = "com.quenlith.app.data";
    l.lifecycleDeclarationSHA256 = kControllerCDHash;
    l.lifecycleClientCDHash = kControllerCDHash;
    l.flatPackageSHA256 = kControllerCDHash;
    l.artifactProvenance = "settings_data_removal_v1";
    // The largest value, so the lease does not run out by the clock. The owner is named by pid and
    // start identity together, since a pid alone can be reused.
    l.deadlineContinuousNS = UINT64_MAX;
    l.dataRemovalOwnerPID = pid;
    l.dataRemovalOwnerStartIdentity = startIdentity;
    return l;
}

// Takes the lease by value: the caller's copy stays unbound, and the fields not set here, the
// deadline included, carry over.
PolicyMaintenanceLease bound(PolicyMaintenanceLease lease, PolicyMaintenancePhase phase,
                             const PolicyTransactionDirectoryIdentity& folder) {
    lease.phase = phase;
    lease.transactionDirectoryDevice = folder.device;
    lease.transactionDirectoryInode = folder.inode;
    return lease;
}

PolicySettingsMaintenanceRequestV1 ticketRequest(const std::string& kind, std::optional<std::int64_t> candidateBuild) {
    const bool removal = kind == "service_remove";
    // A kind that is neither of the two named, even an unknown one, gets the service package and
    // the candidate digests. An explicit `candidateBuild` also applies to a removal, whose digests
    // stay absent.
    const std::string package = removal                    ? "com.quenlith.pkg.policy-removal"
                                : kind == "product_update" ? "com.quenlith.pkg.product"
                                                           : "com.quenlith.pkg.policy-service";
    return PolicySettingsMaintenanceRequestV1(
        uuid(710), kind, package, 1, kDeclarationSHA, kLifecycleCDHash, kControllerBuild, kControllerCDHash,
        "https://updates.example/service.pkg", kPackageSHA, candidateBuild.value_or(removal ? 0 : 48),
        removal ? std::nullopt : std::optional<std::string>(kDaemonSHA),
        removal ? std::nullopt : std::optional<std::string>(kPlistSHA), 1, 0, 0, {1});
}

PolicySettingsMaintenanceClaimV1 ticketClaim(const std::string& kind, std::optional<std::int64_t> candidateBuild) {
    // Deriving the claim from a request built with the same arguments keeps package, digests and
    // build equal in both.
    const auto request = ticketRequest(kind, candidateBuild);
    return PolicySettingsMaintenanceClaimV1(kind, request.packageIdentifier(), kDeclarationSHA, kLifecycleCDHash,
                                            request.candidateDaemonSHA256(), request.candidatePlistSHA256(),
                                            kController, request.candidateServiceBuild());
}

PolicyAppUpdateLeaseRequestV1 appUpdateRequest() {
    return PolicyAppUpdateLeaseRequestV1(uuid(720), 240, kZipSHA, "2.4.0", 240, kCandidateCDHash, 1, 0, 0);
}

PolicyAppUpdateLeaseRequestV1 componentUpdateRequest(std::int64_t serviceBuild, std::vector<std::int64_t> schemas) {
    // Uses the same request id as `appUpdateRequest`, so a test that sends both sends one id
    // twice.
    return PolicyAppUpdateLeaseRequestV1(uuid(720), 240, kZipSHA, "2.4.0", 240, kCandidateCDHash, 1, 0, 0, serviceBuild,
                                         serviceBuild, kDaemonSHA, kPlistSHA, 4096, kPackageSHA, 2048, kRemovalSHA,
                                         kDeclarationSHA, kLifecycleCDHash, std::move(schemas));
}

PolicyLeaseActionRequestV1 leaseAction(const std::string& transactionID) {
    return PolicyLeaseActionRequestV1(uuid(730), transactionID);
}

PolicyServiceMaintenanceActionV1 serviceAction(const std::string& transactionID, const std::string& phase,
                                               const PolicyTransactionDirectoryIdentity& folder) {
    return PolicyServiceMaintenanceActionV1(transactionID, phase, folder.device, folder.inode);
}

PolicyMaintenanceDecision requestTicket(PolicyRuntime& runtime, const PolicySettingsMaintenanceRequestV1& request,
                                        const std::optional<std::string>& manifest,
                                        std::optional<PolicyProductScope> scope) {
    return runtime.requestSettingsMaintenance(request, kController, kControllerBuild, kControllerCDHash,
                                              controllerConnection(), {kDaemonSHA, kPlistSHA, manifest}, scope);
}

PolicyMaintenanceDecision claimTicket(PolicyRuntime& runtime, const PolicySettingsMaintenanceClaimV1& claim,
                                      const std::optional<std::string>& manifest) {
    // Exactly one of the daemon digest and the manifest is passed: without a manifest the flag is
    // true and the digest given, with one the flag is false and the digest absent.
    return runtime.claimSettingsMaintenance(claim, kLifecycleCDHash, !manifest,
                                            manifest ? std::nullopt : std::optional(kDaemonSHA), manifest);
}

PolicyMaintenanceDecision requestAppLease(PolicyRuntime& runtime, const PolicyAppUpdateLeaseRequestV1& request,
                                          const std::string& connection) {
    return runtime.requestAppUpdateLease(request, kController, kHelperBuild, kLifecycleCDHash, connection);
}

} // namespace quenlith::policyd::testing
