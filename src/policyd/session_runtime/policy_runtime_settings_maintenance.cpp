/*
 * Issues, withdraws and claims the single maintenance lease under which a lifecycle client
 * updates, repairs or removes the service, and tells that client which controller it may shut
 * down. A controller's request stores a pending lease; the client's claim is matched against the
 * stored fields and moves it to claimed, and a product-bound lease can then authorise the
 * shutdown. Where no lease is open, a claim may instead create one that starts out claimed. All
 * four methods enter the runtime's locked section first and reach stored state through
 * MaintenanceSteps. An ok answer goes out after the storage step behind it has succeeded.
 */
#include <algorithm>

#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/session_runtime/policy_runtime_maintenance_steps.hpp"

namespace quenlith::policyd {

using policy::PolicyMaintenanceKind;
using policy::PolicyMaintenanceLease;
using policy::PolicyMaintenancePhase;
using policy::PolicyPhase;
using policy::PolicyProductScope;
using policy::PolicyResultCode;
using policy::PolicyValidation::isCanonicalUUID;
using policy::PolicyValidation::isSHA256;

namespace {

namespace Package = policy::PolicyMaintenancePackage;
// Counted in bytes of the raw text: exactly 4096 passes here, but the text can still be refused by
// the later writable test, because escaping may make it longer.
constexpr std::size_t maximumProvenanceBytes = 4096;

// An absent digest counts as a bad one, so callers need no separate presence test. The presence
// test has to stay first, as dereferencing an empty optional is undefined.
bool isSHA256Value(const std::optional<std::string>& text) {
    return text && isSHA256(*text);
}

// The kind a controller may ask a ticket for, with the product scope it comes with.
bool kindFitsScope(PolicyMaintenanceKind kind, const std::optional<PolicyProductScope>& scope) {
    switch (kind) {
    case PolicyMaintenanceKind::serviceUpdate:
    case PolicyMaintenanceKind::corruptStateRepair:
        // Scope and manifest are accepted only as a pair, so refusing a scope here also keeps
        // these two kinds from being bound to a product manifest.
        return !scope;
    case PolicyMaintenanceKind::serviceRemove:
        // A removal may be plain or carry one of the three removal scopes; productUpdate as a
        // scope is refused. The empty test comes first because the comparisons after it
        // dereference the scope.
        return !scope || *scope == PolicyProductScope::guardianRemove || *scope == PolicyProductScope::productRemove ||
               *scope == PolicyProductScope::productErase;
    case PolicyMaintenanceKind::productUpdate:
        // Compares the optional itself: an empty scope is unequal to any value, so a product
        // update without a scope is refused with no dereference.
        return scope == PolicyProductScope::productUpdate;
    case PolicyMaintenanceKind::dataRemove:
    case PolicyMaintenanceKind::appUpdate:
        // These kinds cannot be obtained by request. A stored dataRemove lease can still be met by
        // cancel and claim, which both answer it with a mismatch.
        return false;
    }
    return false;
}

// Builds the answer from the lease itself, so a request and the later claim of the same ticket
// report the same transaction ID and deadline. A plain ticket leaves the scope text empty.
PolicyMaintenanceDecision granted(const PolicyMaintenanceLease& lease) {
    std::optional<std::string> scope;
    if (lease.productScope) {
        scope = std::string(policy::toString(*lease.productScope));
    }
    return PolicyMaintenanceDecision{PolicyResultCode::ok, lease.transactionID, lease.deadlineContinuousNS,
                                     std::move(scope)};
}

} // namespace

// The lease is built and written after all checks have passed, and the result code tells which
// stage refused: invalidRequest for the message, the session step's own code,
// candidateIncompatible for an unfit package, enforcementUnhealthy for an unusable clock. The
// controller's build and hash arrive both as arguments and inside the request, and the two must
// agree.
PolicyMaintenanceDecision PolicyRuntime::requestSettingsMaintenance(
    const policy::PolicySettingsMaintenanceRequestV1& request, std::uint32_t controllerUID,
    std::int64_t controllerBuild, const std::string& controllerCDHash, const std::string& connectionID,
    const std::optional<std::string>& installedDaemonSHA256, const std::optional<std::string>& /*installedPlistSHA256*/,
    const std::optional<std::string>& productManifestSHA256, std::optional<PolicyProductScope> productScope) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    // Tested before the message is looked at, so even a malformed request is answered busy while
    // this holds.
    if (Steps::busyForNewLease(*this)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::busy);
    }
    if (!maintenancePersistence_) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::storageDegraded);
    }

    // The request itself.
    const bool scopeShapeValid = (!productManifestSHA256 && !productScope) ||
                                 (productManifestSHA256 && productScope && isSHA256(*productManifestSHA256));
    // Text that names no known kind gives an empty optional. The condition below tests for that
    // before it dereferences the kind.
    const auto kind = policy::fromString<PolicyMaintenanceKind>(request.kind());
    const auto& schemas = request.acceptedStateSchemas();
    // The major version must match exactly, while the contract's minor must lie inside the
    // requester's inclusive range: a contract minor of 3 fits 2 to 3 but not 4 to 6. The
    // contract's state schema must be among the accepted ones, so an empty list is refused. The
    // order of the last two terms matters, since kindFitsScope needs a parsed kind.
    if (!scopeShapeValid || request.controllerBuild() != controllerBuild ||
        request.controllerCDHash() != controllerCDHash || !isCanonicalUUID(request.requestID()) ||
        !isCanonicalUUID(connectionID) || !isSHA256(request.lifecycleDeclarationSHA256()) ||
        !isSHA256(request.lifecycleClientCDHash()) || !isSHA256(request.controllerCDHash()) ||
        !isSHA256(request.flatPackageSHA256()) || request.lifecycleSchema() != 1 ||
        request.artifactProvenance().size() > maximumProvenanceBytes ||
        request.protocolMajor() != policy::PolicyContract::protocolMajor ||
        request.minimumMinor() > policy::PolicyContract::protocolMinor ||
        policy::PolicyContract::protocolMinor > request.maximumMinor() ||
        std::find(schemas.begin(), schemas.end(), policy::PolicyContract::stateSchema) == schemas.end() || !kind ||
        !kindFitsScope(*kind, productScope)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
    }

    // The session state the ticket is granted over.
    const auto idleStoreGeneration = Steps::ticketSessionOf(*this, *kind, controllerUID);
    // Holds either the reason why the session cannot carry a ticket of this kind, passed on
    // unchanged, or the store generation that is recorded in the lease below.
    if (!idleStoreGeneration) {
        return PolicyMaintenanceDecision::code(idleStoreGeneration.error());
    }

    // The candidate.
    if (*kind == PolicyMaintenanceKind::serviceRemove) {
        // A removal installs nothing, so it must say so explicitly: build 0 and neither digest
        // present. Naming a candidate here makes the request invalid, not the candidate
        // incompatible.
        if (request.packageIdentifier() != Package::serviceRemoval || request.candidateServiceBuild() != 0 ||
            request.candidateDaemonSHA256() || request.candidatePlistSHA256()) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
        }
    } else {
        // Three kinds can arrive here: serviceUpdate, corruptStateRepair and productUpdate. The
        // removal took the other branch and kindFitsScope refused the rest.
        const auto package = *kind == PolicyMaintenanceKind::productUpdate ? Package::product : Package::service;
        const auto& record = session_.record;
        // With a session record present, the candidate must be at least the build able to read it:
        // for a minimum of 40, build 39 is refused and 40 goes on to the next test. Without a
        // record that limit does not apply.
        if ((record && request.candidateServiceBuild() < policy::PolicyContract::minimumReaderServiceBuild(*record)) ||
            request.packageIdentifier() != package || !isSHA256Value(request.candidateDaemonSHA256()) ||
            !isSHA256Value(request.candidatePlistSHA256()) ||
            !Steps::newerOrSameBytes(request.candidateServiceBuild(), request.candidateDaemonSHA256(),
                                     installedDaemonSHA256)) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::candidateIncompatible);
        }
    }

    // One reading supplies both the boot session and the start of the deadline, so the two stored
    // values belong together. It must pass the usable test before its optional fields are
    // dereferenced.
    const PolicyClockReading reading = clock_->reading();
    if (!Steps::usable(reading)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::enforcementUnhealthy);
    }

    // One lease at a time, and never beside a running service transaction.
    if (auto refusal = Steps::refuseUnlessFree(*this)) {
        // The refusal is a finished answer; an empty result means the way is free for a new lease.
        return *refusal;
    }

    // Counted in nanoseconds on the continuous clock from the reading above. Without a computable
    // deadline no ticket is issued.
    const auto deadline = Steps::deadlineAfter(*reading.continuousNowNS, Steps::ticketLifetimeNS);
    if (!deadline) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
    }

    // The claim is later compared with what is stored here: kind, package, declaration, client
    // hash and both candidate digests. A field filled differently changes which claims match.
    PolicyMaintenanceLease lease;
    lease.schema = 1;
    lease.transactionID = Steps::newTransactionID();
    // Ties the right to cancel to this connection; cancelSettingsMaintenance compares it.
    lease.creatorConnectionID = connectionID;
    lease.kind = *kind;
    lease.phase = PolicyMaintenancePhase::pending;
    lease.controllerUID = controllerUID;
    lease.controllerBuild = controllerBuild;
    lease.controllerCDHash = controllerCDHash;
    lease.packageIdentifier = request.packageIdentifier();
    lease.lifecycleSchema = 1;
    lease.lifecycleDeclarationSHA256 = request.lifecycleDeclarationSHA256();
    lease.lifecycleClientCDHash = request.lifecycleClientCDHash();
    lease.artifactProvenance = request.artifactProvenance();
    lease.flatPackageSHA256 = request.flatPackageSHA256();
    // For a removal these three hold 0 and two empty digests, as checked above, and a matching
    // claim must leave its digests empty too.
    lease.candidateServiceBuild = request.candidateServiceBuild();
    lease.candidateDaemonSHA256 = request.candidateDaemonSHA256();
    lease.candidatePlistSHA256 = request.candidatePlistSHA256();
    lease.idleStoreGeneration = *idleStoreGeneration;
    lease.bootSessionID = *reading.bootSessionID;
    lease.deadlineContinuousNS = *deadline;
    // Both set or both empty, as checked at the start. The claim relies on that pairing to tell a
    // product ticket from a plain one.
    lease.productManifestSHA256 = productManifestSHA256;
    lease.productScope = productScope;
    // Tested ahead of the grant, so a lease that cannot be written is reported as a bad request
    // and not as a storage failure.
    if (!Steps::writable(lease)) {
        // For example a provenance text whose escaped form does not fit a lease, or a requester uid
        // that cannot be a controller.
        return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
    }
    if (!Steps::grant(*this, lease)) {
        return Steps::storageFailure(*this);
    }
    return granted(lease);
}

// Withdraws a ticket that nobody has claimed yet, and only for the connection that asked for it.
// Wrong phase, connection, transaction or request ID all give the same mismatch code.
PolicyMaintenanceDecision PolicyRuntime::cancelSettingsMaintenance(const policy::PolicyLeaseActionRequestV1& request,
                                                                   const std::string& connectionID) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    const auto held = Steps::requireLease(*this, PolicyResultCode::settingsTicketRequired);
    if (!held) {
        return held.error();
    }
    const PolicyMaintenanceLease& lease = *held;
    // Once the lifecycle client has claimed the ticket, its phase is no longer pending and the
    // controller cannot take it back through this method.
    if (lease.kind == PolicyMaintenanceKind::dataRemove || lease.phase != PolicyMaintenancePhase::pending ||
        lease.creatorConnectionID != connectionID || lease.transactionID != request.transactionID() ||
        !isCanonicalUUID(request.requestID())) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // The last argument is the code for a ticket that ended as wanted; the claim uses the same
    // step with settingsTicketExpired.
    return Steps::endLease(*this, lease, PolicyResultCode::ok);
}

// Takes one of two paths. With an open lease, the claim must match it and a pending lease becomes
// claimed; repeating a matching claim before the deadline succeeds again with the same ID and
// deadline. Without one, and if the caller allows it, a service update or repair gets a lease of
// its own.
PolicyMaintenanceDecision PolicyRuntime::claimSettingsMaintenance(
    const policy::PolicySettingsMaintenanceClaimV1& claim, const std::string& lifecycleCDHash,
    bool allowStandaloneProductRepair, const std::optional<std::string>& installedDaemonSHA256,
    const std::optional<std::string>& productManifestSHA256) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    if (Steps::busyForNewLease(*this)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::busy);
    }
    // Two layers: the outer result carries a failure answer, the inner optional is empty when
    // there is no open lease.
    auto held = Steps::openLease(*this);
    if (!held) {
        return held.error();
    }

    if (!*held) {
        if (!allowStandaloneProductRepair) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketRequired);
        }
        // A service repair that no controller asked for: the lifecycle client creates its own claimed
        // ticket, under the same session rules as a requested one.
        const auto kind = policy::fromString<PolicyMaintenanceKind>(claim.kind());
        // No stored lease exists to compare with, so each value is judged on its own and the
        // client's hash must equal the one passed by the caller. A failure here gives the same
        // code as a claim for which standalone repair is not allowed.
        if (!isSHA256(lifecycleCDHash) || claim.lifecycleClientCDHash() != lifecycleCDHash ||
            !isSHA256(claim.lifecycleDeclarationSHA256()) || !isSHA256Value(claim.candidateDaemonSHA256()) ||
            !isSHA256Value(claim.candidatePlistSHA256()) || claim.candidateServiceBuild() < 1 ||
            !policy::PolicyValidation::validateControllerUID(claim.controllerUID()) || !kind ||
            (*kind != PolicyMaintenanceKind::serviceUpdate && *kind != PolicyMaintenanceKind::corruptStateRepair) ||
            claim.packageIdentifier() != Package::service) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketRequired);
        }
        // Again two layers: no result is a storage failure, while a result that tests true means
        // the claim needs a requested ticket.
        auto directory = Steps::transactionDirectory(*this);
        if (!directory) {
            return Steps::storageFailure(*this);
        }
        if (*directory) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketRequired);
        }
        const auto idleStoreGeneration = Steps::ticketSessionOf(*this, *kind, claim.controllerUID());
        if (!idleStoreGeneration) {
            return PolicyMaintenanceDecision::code(idleStoreGeneration.error());
        }
        // The code depends on the kind: an unfit candidate leaves a corrupt-state repair at
        // recoveryRequired, whereas a service update gets candidateIncompatible, as in the request
        // path.
        if (!Steps::newerOrSameBytes(claim.candidateServiceBuild(), claim.candidateDaemonSHA256(),
                                     installedDaemonSHA256)) {
            return PolicyMaintenanceDecision::code(*kind == PolicyMaintenanceKind::corruptStateRepair
                                                       ? PolicyResultCode::recoveryRequired
                                                       : PolicyResultCode::candidateIncompatible);
        }
        const PolicyClockReading reading = clock_->reading();
        if (!Steps::usable(reading)) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::enforcementUnhealthy);
        }
        const auto deadline = Steps::deadlineAfter(*reading.continuousNowNS, Steps::ticketLifetimeNS);
        if (!deadline) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
        }

        // Manifest and scope are left unset, so a repeated claim of this lease has to come without
        // a manifest.
        PolicyMaintenanceLease lease;
        lease.schema = 1;
        lease.transactionID = Steps::newTransactionID();
        lease.creatorConnectionID = Steps::newTransactionID(); // no connection created it
        lease.kind = *kind;
        // No separate claim step follows. Starting out claimed also keeps this lease out of reach
        // of cancel, which accepts pending ones.
        lease.phase = PolicyMaintenancePhase::claimed;
        lease.controllerUID = claim.controllerUID();
        // With no controller involved, the candidate's build and the lifecycle client's hash fill
        // the controller fields.
        lease.controllerBuild = claim.candidateServiceBuild();
        lease.controllerCDHash = lifecycleCDHash;
        lease.packageIdentifier = claim.packageIdentifier();
        lease.lifecycleSchema = 1;
        lease.lifecycleDeclarationSHA256 = claim.lifecycleDeclarationSHA256();
        lease.lifecycleClientCDHash = claim.lifecycleClientCDHash();
        // The declaration digest is used twice, behind a prefix as the provenance and alone as the
        // package digest, so in a standalone lease these fields carry no information beyond the
        // declaration.
        lease.artifactProvenance = "signed-product-package:" + claim.lifecycleDeclarationSHA256();
        lease.flatPackageSHA256 = claim.lifecycleDeclarationSHA256();
        lease.candidateServiceBuild = claim.candidateServiceBuild();
        lease.candidateDaemonSHA256 = claim.candidateDaemonSHA256();
        lease.candidatePlistSHA256 = claim.candidatePlistSHA256();
        lease.idleStoreGeneration = *idleStoreGeneration;
        lease.bootSessionID = *reading.bootSessionID;
        lease.deadlineContinuousNS = *deadline;
        if (!Steps::grant(*this, lease)) {
            return Steps::storageFailure(*this);
        }
        return PolicyMaintenanceDecision{PolicyResultCode::ok, lease.transactionID, lease.deadlineContinuousNS,
                                         std::nullopt};
    }

    // A copy, because the phase is changed in it before the write.
    PolicyMaintenanceLease lease = **held;
    // A product ticket is claimed only with its manifest, a plain ticket only without one.
    const bool productBindingHolds = lease.productManifestSHA256
                                         ? (productManifestSHA256 && isSHA256(*productManifestSHA256) &&
                                            *productManifestSHA256 == *lease.productManifestSHA256 &&
                                            lease.productScope && claim.controllerUID() == lease.controllerUID &&
                                            claim.candidateServiceBuild() == lease.candidateServiceBuild)
                                         : (!productManifestSHA256 && !lease.productScope);
    // These tests come before the expiry test, so a claim with the wrong manifest, or one made in
    // a later phase, is turned away without ending the lease.
    if (!productBindingHolds || lease.kind == PolicyMaintenanceKind::dataRemove ||
        (lease.phase != PolicyMaintenancePhase::pending && lease.phase != PolicyMaintenancePhase::claimed)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // Applies to claimed leases as well as pending ones. It precedes the field comparison, so an
    // expired lease is ended even if the rest of the claim would not match.
    if (maintenanceLeaseExpired(lease)) {
        return Steps::endLease(*this, lease, PolicyResultCode::settingsTicketExpired);
    }
    // Both the hash stated in the claim and the one passed by the caller must equal the stored
    // client hash; either one alone is not enough.
    if (claim.kind() != policy::toString(lease.kind) || claim.packageIdentifier() != lease.packageIdentifier ||
        claim.lifecycleDeclarationSHA256() != lease.lifecycleDeclarationSHA256 ||
        lease.lifecycleClientCDHash != claim.lifecycleClientCDHash() ||
        lease.lifecycleClientCDHash != lifecycleCDHash ||
        claim.candidateDaemonSHA256() != lease.candidateDaemonSHA256 ||
        claim.candidatePlistSHA256() != lease.candidatePlistSHA256) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // A lease that is already claimed needs no second write. Claiming does not move the deadline,
    // which still counts from the grant.
    if (lease.phase == PolicyMaintenancePhase::pending) {
        lease.phase = PolicyMaintenancePhase::claimed;
        if (!Steps::writePhase(*this, lease)) {
            return Steps::storageFailure(*this);
        }
    }
    return granted(lease);
}

// On success returns the controller uid stored in the lease, not one named by the client. Apart
// from busy, all refusals share one code, so the caller cannot tell which condition failed.
std::expected<std::uint32_t, PolicyResultCode> PolicyRuntime::controllerShutdownAuthorization(
    const policy::PolicyLeaseActionRequestV1& request, const std::string& lifecycleCDHash) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    const auto refused = std::unexpected(PolicyResultCode::unauthorizedPeer);
    // Another storage operation (a projection written on the tick, another peer's request) leaves the
    // lease unread: the client asks again, as with every other step of its transaction.
    if (Steps::storageBusy(*this)) {
        return std::unexpected(PolicyResultCode::busy);
    }
    const auto& record = session_.record;
    // The session must be idle, and persistence must be present before the lease is loaded below.
    if (!record || record->phase != PolicyPhase::idle || !isCanonicalUUID(request.requestID()) ||
        !maintenancePersistence_) {
        return refused;
    }
    auto held = Steps::loadLease(*this);
    if (!held || !*held) {
        return refused; // a storage error never authorises anything
    }
    const PolicyMaintenanceLease& lease = **held;
    // A scope is required, so a plain ticket or a standalone repair cannot authorise a shutdown
    // even when ID and client hash match.
    if (lease.transactionID != request.transactionID() || !lease.productScope ||
        lease.lifecycleClientCDHash != lifecycleCDHash) {
        return refused;
    }
    // A claimed lease counts until its deadline, while a packageOwned one counts regardless of the
    // deadline. A pending lease authorises nothing yet.
    if (lease.phase == PolicyMaintenancePhase::packageOwned ||
        (lease.phase == PolicyMaintenancePhase::claimed && !maintenanceLeaseExpired(lease))) {
        return lease.controllerUID;
    }
    return refused;
}

} // namespace quenlith::policyd
