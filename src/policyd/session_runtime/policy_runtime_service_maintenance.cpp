/*
 * Runs the daemon's side of a maintenance transaction, whose lease goes from claimed through
 * package-owned and cleanup-authorized to its end. Requests are matched against the lease and
 * against the transaction folder on disk, known by device and inode, and a new phase is written
 * before it is answered with ok. A finished transaction is remembered so that its final report can
 * be repeated. Adopting an older transaction and enrolling the first controller rest on the same
 * folder identity.
 */
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/session_runtime/policy_runtime_maintenance_steps.hpp"

namespace quenlith::policyd {

using policy::PolicyMaintenanceKind;
using policy::PolicyMaintenanceLease;
using policy::PolicyMaintenancePhase;
using policy::PolicyPhase;
using policy::PolicyProductScope;
using policy::PolicyResultCode;
using policy::PolicyServiceHealth;
using policy::PolicyValidation::isCanonicalUUID;
using policy::PolicyValidation::isSHA256;

namespace {

namespace Package = policy::PolicyMaintenancePackage;

PolicyMaintenanceDecision okWith(const std::string& transactionID, std::optional<std::string> scope = std::nullopt) {
    return PolicyMaintenanceDecision{PolicyResultCode::ok, transactionID, 0, std::move(scope)};
}

// The two final reports end a transaction alike, except that a legacy product update treats
// "committed" apart.
bool endsTransaction(const std::string& phase) {
    return phase == "committed" || phase == "rolled_back";
}

} // namespace

// Makes the lease that follows a legacy product transaction, which is recognised as a product
// update without a product scope. No value means another kind of lease or a deadline that could
// not be formed. Nothing is stored here; the caller writes the result.
std::optional<PolicyMaintenanceLease> PolicyRuntime::productComponentCommittedLease(const PolicyMaintenanceLease& lease,
                                                                                    std::uint64_t now) {
    using Steps = MaintenanceSteps;
    if (lease.kind != PolicyMaintenanceKind::productUpdate || lease.productScope) {
        return std::nullopt;
    }
    const auto deadline = Steps::deadlineAfter(now, Steps::ticketLifetimeNS);
    if (!deadline) {
        return std::nullopt;
    }
    return Steps::unbound(lease, PolicyMaintenancePhase::componentCommitted, *deadline);
}

// Moves a claimed lease to package-owned once the request names the folder that is really on disk.
// Repeating the request in the package-owned phase writes nothing and gets ok again, provided the
// folder is still the bound one.
PolicyMaintenanceDecision PolicyRuntime::advanceServiceMaintenance(
    const policy::PolicyServiceMaintenanceActionV1& action, const std::string& lifecycleCDHash) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    auto held = Steps::requireLease(*this, PolicyResultCode::settingsTicketRequired);
    if (!held) {
        return held.error();
    }
    PolicyMaintenanceLease& lease = *held;
    // Transaction, client hash and phase are settled before the disk is read, and any mismatch
    // gives the same code, so the answer does not tell which one failed.
    if (action.phase() != "preparing" || lease.transactionID != action.transactionID() ||
        lease.lifecycleClientCDHash != lifecycleCDHash ||
        (lease.phase != PolicyMaintenancePhase::claimed && lease.phase != PolicyMaintenancePhase::packageOwned)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // Two levels of absence: no outer value means the folder could not be examined, which is a
    // storage failure; no inner value means there is no folder, which is a mismatch.
    auto directory = Steps::transactionDirectory(*this);
    if (!directory) {
        return Steps::storageFailure(*this);
    }
    if (!*directory || (*directory)->device != action.transactionDirectoryDevice() ||
        (*directory)->inode != action.transactionDirectoryInode()) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    if (lease.phase == PolicyMaintenancePhase::claimed) {
        // From here on the folder, not the deadline, decides how long the lease lasts.
        lease.phase = PolicyMaintenancePhase::packageOwned;
        lease.transactionDirectoryDevice = (*directory)->device;
        lease.transactionDirectoryInode = (*directory)->inode;
        // The new phase and binding exist only in the local `held` until this write, so ok must
        // not be returned before it succeeds.
        if (!Steps::writePhase(*this, lease)) {
            return Steps::storageFailure(*this);
        }
    } else if (!Steps::boundTo(lease, (*directory)->device, (*directory)->inode)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    session_.health = PolicyServiceHealth::maintenance;
    return okWith(lease.transactionID);
}

// Takes the client's closing reports. "cleanup_authorized" comes while the folder is still there;
// the client then removes the folder, and only after that does "committed" or "rolled_back" end
// the phase it was in. The order is kept by the lease phase and by looking at the disk, not by the
// word of the client.
PolicyMaintenanceDecision PolicyRuntime::finishServiceMaintenance(
    const policy::PolicyServiceMaintenanceActionV1& action, const std::string& lifecycleCDHash) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    auto held = Steps::openLease(*this);
    if (!held) {
        return held.error();
    }

    // A repeated final report of a transaction whose lease has already ended (the reply to the first
    // one was lost, or the reconciliation retired the lease first) is answered as the first was.
    const auto& finished = leases_.finishedProductMaintenance();
    // The remembered transaction must agree in ID, client and folder identity, so a report that
    // names another folder is not taken for a repeat.
    const bool reportsFinished =
        finished && endsTransaction(action.phase()) && finished->transactionID == action.transactionID() &&
        finished->lifecycleCDHash == lifecycleCDHash && finished->device == action.transactionDirectoryDevice() &&
        finished->inode == action.transactionDirectoryInode();
    // ... including a legacy product transaction whose lease went on as the exchange lease.
    const bool leaseWentOn = *held && (*held)->transactionID == action.transactionID() &&
                             (*held)->kind == PolicyMaintenanceKind::productUpdate && !(*held)->productScope &&
                             ((*held)->phase == PolicyMaintenancePhase::componentCommitted ||
                              (*held)->phase == PolicyMaintenancePhase::exchange);
    // Only a repeated final report can be answered here. Without the leaseWentOn case, a repeat
    // would reach the phase checks below, which a component-committed or exchange lease cannot
    // pass, and would be refused.
    if (!*held || leaseWentOn) {
        if (!reportsFinished) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
        }
        auto directory = Steps::transactionDirectory(*this);
        if (!directory) {
            return Steps::storageFailure(*this);
        }
        // The folder must still be gone; one that is present makes the repeat a mismatch, just as
        // it does for a first report.
        return PolicyMaintenanceDecision::code(*directory ? PolicyResultCode::settingsTicketMismatch
                                                          : PolicyResultCode::ok);
    }

    PolicyMaintenanceLease lease = **held;
    const bool knownPhase = endsTransaction(action.phase()) || action.phase() == "cleanup_authorized";
    // The folder named in the request is compared with the lease alone at this point, because for
    // a final report there must be none on disk to compare with.
    if (lease.transactionID != action.transactionID() || lease.lifecycleClientCDHash != lifecycleCDHash ||
        !knownPhase ||
        !Steps::boundTo(lease, action.transactionDirectoryDevice(), action.transactionDirectoryInode())) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    auto directory = Steps::transactionDirectory(*this);
    if (!directory) {
        return Steps::storageFailure(*this);
    }

    if (action.phase() == "cleanup_authorized") {
        // Authorising cleanup needs the bound folder itself on disk. A repeat in the
        // cleanup-authorized phase skips the write and gets ok again.
        const bool folderOfLease = *directory && Steps::boundTo(lease, (*directory)->device, (*directory)->inode);
        if (!folderOfLease || (lease.phase != PolicyMaintenancePhase::packageOwned &&
                               lease.phase != PolicyMaintenancePhase::cleanupAuthorized)) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
        }
        if (lease.phase == PolicyMaintenancePhase::packageOwned) {
            lease.phase = PolicyMaintenancePhase::cleanupAuthorized;
            if (!Steps::writePhase(*this, lease)) {
                return Steps::storageFailure(*this);
            }
        }
        session_.health = PolicyServiceHealth::maintenance;
        return PolicyMaintenanceDecision::code(PolicyResultCode::ok);
    }

    // "committed" or "rolled_back": the client removes its folder before it reports.
    if (lease.phase != PolicyMaintenancePhase::cleanupAuthorized || *directory) {
        // The lease is unchanged by this refusal, so the client can remove the folder and report
        // again.
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // A "rolled_back" report skips this branch and gives up its lease below, as other kinds of
    // lease do.
    if (lease.kind == PolicyMaintenanceKind::productUpdate && !lease.productScope && action.phase() == "committed") {
        // A legacy product transaction: the new daemon must be the one answering, and the
        // application exchange follows under a short lease of its own.
        const PolicyClockReading reading = clock_->reading();
        // While the old daemon still answers, the builds differ and the lease stays
        // cleanup-authorized, so the report can be made again to the new one. Continuous time is
        // needed because the next lease's deadline counts from it.
        if (lease.candidateServiceBuild != policy::PolicyXPCService::serviceBuild || !reading.continuousNowNS) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::candidateIncompatible);
        }
        const auto next = productComponentCommittedLease(lease, *reading.continuousNowNS);
        if (!next) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
        }
        // The next lease is stored before the old one is remembered as finished. If the write
        // fails, nothing is remembered and a repeated report takes the whole path again.
        if (!Steps::writePhase(*this, *next)) {
            return Steps::storageFailure(*this);
        }
        // The old lease is remembered, not `next`, because a repeated report is compared with the
        // folder identity that was checked against the old one.
        leases_.rememberFinished(lease);
        session_.health = PolicyServiceHealth::maintenance;
        return PolicyMaintenanceDecision::code(PolicyResultCode::ok);
    }
    // Storage comes first: if the removal fails, the lease held in memory is not dropped either.
    if (!Steps::removeLease(*this)) {
        return Steps::storageFailure(*this);
    }
    leases_.rememberFinished(lease);
    leases_.removed();
    // The kind is read from the local copy, which is still valid after the lease itself has been
    // removed.
    session_.health = Steps::healthAfterLease(*this, lease.kind == PolicyMaintenanceKind::corruptStateRepair);
    return PolicyMaintenanceDecision::code(PolicyResultCode::ok);
}

// Turns the service lease of an older installation into a product lease, if client, folder,
// manifest and installed files all fit. A lease already converted for the same manifest gets ok
// without a write, so the request can be repeated; any other is a mismatch.
PolicyMaintenanceDecision PolicyRuntime::adoptLegacyProductContinuation(
    const policy::PolicyLegacyProductContinuationV2& continuation, const std::string& lifecycleCDHash,
    const std::optional<std::string>& sealedManifestSHA256, const std::optional<std::string>& installedDaemonSHA256,
    const std::optional<std::string>& installedPlistSHA256) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    if (Steps::storageBusy(*this)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::busy);
    }
    const auto& record = session_.record;
    if (!record || record->phase != PolicyPhase::idle || !maintenancePersistence_) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::notIdle);
    }
    // The sealed hash is optional, and a missing one compares unequal to the manifest hash, so it
    // is refused too.
    if (!isCanonicalUUID(continuation.transactionID()) || !isSHA256(continuation.manifestSHA256()) ||
        sealedManifestSHA256 != continuation.manifestSHA256()) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    auto held = Steps::loadLease(*this);
    if (!held) {
        return Steps::storageFailure(*this);
    }
    // The record is tested again after the load, because the comparison below uses the record as
    // it is now, not as it was before the storage step.
    if (!*held || !session_.record) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    PolicyMaintenanceLease lease = **held;
    // The candidate hashes are tested for presence first: two empty optionals compare equal, so a
    // hash missing on both sides would otherwise pass as a match.
    if (lease.phase != PolicyMaintenancePhase::packageOwned || lease.transactionID != continuation.transactionID() ||
        lease.controllerUID != session_.record->controllerUID || lease.lifecycleClientCDHash != lifecycleCDHash ||
        lease.candidateServiceBuild != policy::PolicyXPCService::serviceBuild || !lease.candidateDaemonSHA256 ||
        !lease.candidatePlistSHA256 || lease.candidateDaemonSHA256 != installedDaemonSHA256 ||
        lease.candidatePlistSHA256 != installedPlistSHA256 ||
        !Steps::boundTo(lease, continuation.transactionDirectoryDevice(), continuation.transactionDirectoryInode())) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    auto directory = Steps::transactionDirectory(*this);
    if (!directory) {
        return Steps::storageFailure(*this);
    }
    // The lease was matched with the folder named in the request; this matches it with the folder
    // actually on disk.
    if (!*directory || !Steps::boundTo(lease, (*directory)->device, (*directory)->inode)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }

    const std::string productScope(policy::toString(PolicyProductScope::productUpdate));
    const bool serviceLease = !lease.productScope && lease.kind == PolicyMaintenanceKind::serviceUpdate &&
                              !lease.productManifestSHA256 && lease.packageIdentifier == Package::service;
    const bool alreadyConverted = lease.productScope == PolicyProductScope::productUpdate &&
                                  lease.productManifestSHA256 == continuation.manifestSHA256();
    if (serviceLease) {
        // The older installation's service transaction becomes the product transaction it really is.
        lease.kind = PolicyMaintenanceKind::productUpdate;
        lease.phase = PolicyMaintenancePhase::packageOwned;
        lease.packageIdentifier = Package::product;
        lease.productManifestSHA256 = continuation.manifestSHA256();
        lease.productScope = PolicyProductScope::productUpdate;
        // The optional values of the former lease are emptied so that none is stored with the
        // product transaction. The candidate build, the two candidate hashes and the folder
        // binding stay, since they were just checked and still hold.
        lease.componentSet.reset();
        lease.installPackageBytes.reset();
        lease.removalPackageBytes.reset();
        lease.removalPackageSHA256.reset();
        lease.acceptedPolicySchemas.reset();
        lease.appManifestBuild.reset();
        lease.appCandidateVersion.reset();
        lease.appCandidateBuild.reset();
        lease.appCandidateCDHash.reset();
        lease.dataRemovalOwnerPID.reset();
        lease.dataRemovalOwnerStartIdentity.reset();
        if (!Steps::writePhase(*this, lease)) {
            return Steps::storageFailure(*this);
        }
        session_.health = PolicyServiceHealth::maintenance;
        return okWith(lease.transactionID, productScope);
    }
    if (alreadyConverted) {
        return okWith(lease.transactionID, productScope);
    }
    return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
}

// Stores the first record for a controller user and installs it in memory only once storage has
// accepted it. Without maintenance storage there is no folder check, and the health goes straight
// to ready.
PolicyResultCode PolicyRuntime::enrollInitialController(std::uint32_t uid, const std::string& transactionID,
                                                        std::uint64_t transactionDirectoryDevice,
                                                        std::uint64_t transactionDirectoryInode) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    if (storage_.inFlight()) {
        return PolicyResultCode::busy;
    }
    // This test comes before the comparison with the record below, so a repeated enrolment is
    // answered only while the health is still one of these two.
    if (session_.health != PolicyServiceHealth::setupRequired && session_.health != PolicyServiceHealth::maintenance) {
        return PolicyResultCode::invalidRequest;
    }
    if (!isCanonicalUUID(transactionID) || !policy::PolicyValidation::validateControllerUID(uid)) {
        return PolicyResultCode::invalidRequest;
    }
    if (maintenancePersistence_) {
        // Only the installation transaction that owns the folder may enrol.
        auto directory = Steps::transactionDirectory(*this);
        // A folder that cannot be examined gets the same answer here as a missing or different
        // one, unlike in the lease steps above, which report a storage failure.
        if (!directory || !*directory || (*directory)->device != transactionDirectoryDevice ||
            (*directory)->inode != transactionDirectoryInode) {
            return PolicyResultCode::settingsTicketMismatch;
        }
    }
    const policy::PolicyRecord initial = policy::PolicyRecord::initial(uid);
    if (session_.record) {
        // The same enrolment again is answered as the first; any other is refused.
        return *session_.record == initial ? PolicyResultCode::ok : PolicyResultCode::invalidRequest;
    }
    auto persistence = persistence_;
    // `initial` is captured by reference, which holds because withStorageOperation returns only
    // once the result of the operation is known.
    auto written = withStorageOperation([persistence, &initial]() -> std::expected<void, std::string> {
        auto done = persistence->commit(initial);
        if (!done) {
            return std::unexpected(describe(done.error()));
        }
        return {};
    });
    if (!written) {
        // No record is installed, and while this health stands the test above refuses a further
        // enrolment.
        session_.health = PolicyServiceHealth::recoveryRequired;
        return PolicyResultCode::storageDegraded;
    }
    session_.record = initial;
    session_.health = maintenancePersistence_ ? PolicyServiceHealth::maintenance : PolicyServiceHealth::ready;
    return PolicyResultCode::ok;
}

} // namespace quenlith::policyd
