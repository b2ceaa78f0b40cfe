/*
 * Carries a maintenance ticket through its life as one stored lease, and enrols the first
 * controller. A controller's request writes a pending lease, the lifecycle client's claim moves it
 * to claimed, the "preparing" report binds it to the transaction folder as packageOwned, and the
 * closing reports take it through cleanupAuthorized to its removal. A product update without a
 * scope goes on instead as a componentCommitted lease. The operations read the lease back from the
 * store rather than trust an earlier answer, and they store a new phase before they report it. The
 * steps can be repeated by a client that lost a reply, and reconcileMaintenanceState picks up the
 * same phases when a report never comes.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

#include <algorithm>

#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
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

// ---- Settings maintenance tickets -------------------------------------------------------------------

namespace {

namespace Package = policy::PolicyMaintenancePackage;
// Limits the text as received. One that passes can still be refused by grantRequested when its
// escaped form is too long.
constexpr std::size_t maximumProvenanceBytes = 4096;

// An absent digest fails like a malformed one, so a candidate's optional digests become mandatory
// wherever this is used.
bool isSHA256Value(const std::optional<std::string>& text) {
    return text && isSHA256(*text);
}

// The kind a controller may ask a ticket for, with the product scope it comes with.
bool kindFitsScope(PolicyMaintenanceKind kind, const std::optional<PolicyProductScope>& scope) {
    switch (kind) {
    case PolicyMaintenanceKind::serviceUpdate:
    case PolicyMaintenanceKind::corruptStateRepair:
        // A scope comes only together with a product manifest (scopeShapeValid), so tickets of
        // these two kinds carry neither.
        return !scope;
    case PolicyMaintenanceKind::serviceRemove:
        // A removal may be a plain service removal or one of the three scoped ones. The
        // productUpdate scope is refused here.
        return !scope || *scope == PolicyProductScope::guardianRemove || *scope == PolicyProductScope::productRemove ||
               *scope == PolicyProductScope::productErase;
    case PolicyMaintenanceKind::productUpdate:
        // An empty optional never equals a value, so a product update without a scope is refused.
        // The scope-less product leases handled further down therefore do not come from this
        // request.
        return scope == PolicyProductScope::productUpdate;
    case PolicyMaintenanceKind::dataRemove:
    case PolicyMaintenanceKind::appUpdate:
        // These kinds have names that can be parsed from a request, but a settings ticket is never
        // granted for them.
        return false;
    }
    // Reached only by a value outside the enumerators, which is refused like an unsupported kind.
    return false;
}

} // namespace

// Grants a pending ticket. The checks run from the runtime's state through the request, the
// session and the candidate to the lease slot and the clock. Nothing of the new ticket is stored
// before grantRequested, so a refusal on the way leaves no trace of it.
PolicyMaintenanceDecision PolicyRuntime::requestSettingsMaintenance(
    const policy::PolicySettingsMaintenanceRequestV1& request, std::uint32_t controllerUID,
    std::int64_t controllerBuild, const std::string& controllerCDHash, const std::string& connectionID,
    const PolicyMaintenanceDigests& digests, std::optional<PolicyProductScope> productScope) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    // Comes before the request is looked at, so a service that cannot grant now answers that even
    // to a malformed request.
    if (auto refusal = Steps::refuseNewLease(*this)) {
        return *refusal;
    }

    // The request itself.
    const auto& manifest = digests.productManifestSHA256;
    // Manifest and scope belong together: both absent is a plain ticket, both present a product
    // ticket, and one without the other is invalid.
    const bool scopeShapeValid = (!manifest && !productScope) || (manifest && productScope && isSHA256(*manifest));
    const auto kind = policy::fromString<PolicyMaintenanceKind>(request.kind());
    const auto& schemas = request.acceptedStateSchemas();
    // Build and code hash in the request must equal the ones passed in for the caller. The minor
    // version must lie in the requested range, both ends included: with protocolMinor 3, a range
    // of 2 to 3 passes and 4 to 5 does not. The test for an unknown kind must stay ahead of
    // kindFitsScope, which dereferences it.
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
    if (!idleStoreGeneration) {
        return PolicyMaintenanceDecision::code(idleStoreGeneration.error());
    }

    // The candidate.
    if (*kind == PolicyMaintenanceKind::serviceRemove) {
        // A removal installs nothing, so it must name build 0 and no digests. The claim later
        // compares the digests with the lease, where absent matches absent.
        if (request.packageIdentifier() != Package::serviceRemoval || request.candidateServiceBuild() != 0 ||
            request.candidateDaemonSHA256() || request.candidatePlistSHA256()) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
        }
    } else {
        const auto package = *kind == PolicyMaintenanceKind::productUpdate ? Package::product : Package::service;
        const auto& record = state_.session.record;
        // With a record, the candidate must be able to read it: a record that needs build 40
        // refuses candidate 39. Then the build must be newer or the bytes unchanged: over a
        // running build 12, build 13 passes, 12 passes only with the installed daemon's digest,
        // and 11 does not.
        if ((record && request.candidateServiceBuild() < policy::PolicyContract::minimumReaderServiceBuild(*record)) ||
            request.packageIdentifier() != package || !isSHA256Value(request.candidateDaemonSHA256()) ||
            !isSHA256Value(request.candidatePlistSHA256()) ||
            !Steps::newerOrSameBytes(request.candidateServiceBuild(), request.candidateDaemonSHA256(),
                                     digests.installedDaemonSHA256)) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::candidateIncompatible);
        }
    }

    // Left until the request has passed its other checks, because this step reads the lease and
    // the folder. The lifetime is 300,000,000,000 ns, five minutes of continuous time.
    const auto time = Steps::freeLeaseTime(*this, Steps::ticketLifetimeNS);
    if (!time) {
        return time.error();
    }

    PolicyMaintenanceLease lease = Steps::requestedLease(*kind, connectionID, controllerUID, controllerBuild,
                                                         controllerCDHash, *idleStoreGeneration, *time);
    // claimSettingsMaintenance compares the package identifier, declaration, client hash and
    // candidate digests with the claim. A change to how these are filled in must be matched there.
    lease.packageIdentifier = request.packageIdentifier();
    lease.lifecycleDeclarationSHA256 = request.lifecycleDeclarationSHA256();
    lease.lifecycleClientCDHash = request.lifecycleClientCDHash();
    lease.artifactProvenance = request.artifactProvenance();
    lease.flatPackageSHA256 = request.flatPackageSHA256();
    lease.candidateServiceBuild = request.candidateServiceBuild();
    lease.candidateDaemonSHA256 = request.candidateDaemonSHA256();
    lease.candidatePlistSHA256 = request.candidatePlistSHA256();
    // Both are set or both are empty by now. The claim relies on this when it picks the product or
    // the plain rule by looking at the manifest alone.
    lease.productManifestSHA256 = manifest;
    lease.productScope = productScope;
    // A lease without a canonical form is an invalid request: for example a provenance text whose
    // escaped form does not fit a lease, or a requester uid that cannot be a controller.
    return Steps::grantRequested(*this, lease, PolicyResultCode::invalidRequest);
}

// Withdraws a ticket that has not been claimed yet. The deadline is not looked at, so a pending
// ticket that ran out but is still stored can be cancelled too.
PolicyMaintenanceDecision PolicyRuntime::cancelSettingsMaintenance(const policy::PolicyLeaseActionRequestV1& request,
                                                                   const std::string& connectionID) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    const auto held = Steps::requireLease(*this, PolicyResultCode::settingsTicketRequired);
    if (!held) {
        return held.error();
    }
    const PolicyMaintenanceLease& lease = *held;
    // Only the connection that asked may cancel, and only while the lease is pending: after the
    // claim a lifecycle client may already be at work under it. A data removal shares the lease
    // store but is not a settings ticket. The answer is the same whichever condition failed.
    if (lease.kind == PolicyMaintenanceKind::dataRemove || lease.phase != PolicyMaintenancePhase::pending ||
        lease.creatorConnectionID != connectionID || lease.transactionID != request.transactionID() ||
        !isCanonicalUUID(request.requestID())) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    return Steps::endLease(*this, lease, PolicyResultCode::ok);
}

// Takes over a pending ticket for the lifecycle client or, when no lease is in force and the
// caller allows it, creates one that starts as claimed. Claiming an already claimed ticket again
// with the same data gets the same grant, so a lost reply can be repeated.
PolicyMaintenanceDecision PolicyRuntime::claimSettingsMaintenance(
    const policy::PolicySettingsMaintenanceClaimV1& claim, const std::string& lifecycleCDHash,
    bool allowStandaloneProductRepair, const std::optional<std::string>& installedDaemonSHA256,
    const std::optional<std::string>& productManifestSHA256) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    // Covers more than the storage check in openLease: a runtime preparation, a pending engine
    // cleanup or the idle exit holds back the claim of an existing ticket as well.
    if (Steps::busyForNewLease(*this)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::busy);
    }
    auto held = Steps::openLease(*this);
    if (!held) {
        return held.error();
    }

    // The outer value tells whether the lease could be read, the inner one whether there is a
    // lease. Only a successful read that found none leads to the route without a ticket.
    if (!*held) {
        if (!allowStandaloneProductRepair) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketRequired);
        }
        // A service repair that no controller asked for: the lifecycle client creates its own claimed
        // ticket, under the same session rules as a requested one.
        const auto kind = policy::fromString<PolicyMaintenanceKind>(claim.kind());
        // No earlier request vouches for these values, so the claim is checked in full here. The
        // hash passed in for the client must equal the one the claim states, and a removal or
        // product update cannot start this way. A claim that fails is answered as if a ticket were
        // simply required.
        if (!isSHA256(lifecycleCDHash) || claim.lifecycleClientCDHash() != lifecycleCDHash ||
            !isSHA256(claim.lifecycleDeclarationSHA256()) || !isSHA256Value(claim.candidateDaemonSHA256()) ||
            !isSHA256Value(claim.candidatePlistSHA256()) || claim.candidateServiceBuild() < 1 ||
            !policy::PolicyValidation::validateControllerUID(claim.controllerUID()) || !kind ||
            (*kind != PolicyMaintenanceKind::serviceUpdate && *kind != PolicyMaintenanceKind::corruptStateRepair) ||
            claim.packageIdentifier() != Package::service) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketRequired);
        }
        auto directory = Steps::transactionDirectory(*this);
        if (!directory) {
            return Steps::storageFailure(*this);
        }
        // An existing folder means another transaction is under way or has not been settled. The
        // new claim must come before its own folder, which advanceServiceMaintenance binds later.
        if (*directory) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketRequired);
        }
        // The folder is known to be gone, so a health still at maintenance may be out of date. It
        // has to be settled before ticketSessionOf judges the session by it.
        if (auto refusal = Steps::settleEndedTransaction(*this)) {
            return *refusal;
        }
        const auto idleStoreGeneration = Steps::ticketSessionOf(*this, *kind, claim.controllerUID());
        if (!idleStoreGeneration) {
            return PolicyMaintenanceDecision::code(idleStoreGeneration.error());
        }
        if (!Steps::newerOrSameBytes(claim.candidateServiceBuild(), claim.candidateDaemonSHA256(),
                                     installedDaemonSHA256)) {
            return PolicyMaintenanceDecision::code(*kind == PolicyMaintenanceKind::corruptStateRepair
                                                       ? PolicyResultCode::recoveryRequired
                                                       : PolicyResultCode::candidateIncompatible);
        }
        // freeLeaseTime is not needed, since the lease and the folder have both been ruled out
        // above. Reading the clock after those storage steps keeps their duration from eating into
        // the ticket's five minutes.
        const PolicyClockReading reading = clock_->reading();
        if (!Steps::usable(reading)) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::enforcementUnhealthy);
        }
        const auto deadline = Steps::deadlineAfter(*reading.continuousNowNS, Steps::ticketLifetimeNS);
        // None when the clock value plus the lifetime does not fit 64 bits. Wrapping round would
        // give a deadline that has already passed.
        if (!deadline) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
        }

        PolicyMaintenanceLease lease;
        lease.schema = 1;
        lease.transactionID = Steps::newTransactionID();
        lease.creatorConnectionID = Steps::newTransactionID(); // no connection created it
        lease.kind = *kind;
        // Skips pending, as the client that would claim the ticket is the one creating it. It also
        // puts the ticket out of reach of cancelSettingsMaintenance.
        lease.phase = PolicyMaintenancePhase::claimed;
        lease.controllerUID = claim.controllerUID();
        // No controller took part, so the build and code hash fields hold the candidate's build
        // and the lifecycle client's hash.
        lease.controllerBuild = claim.candidateServiceBuild();
        lease.controllerCDHash = lifecycleCDHash;
        lease.packageIdentifier = claim.packageIdentifier();
        lease.lifecycleSchema = 1;
        lease.lifecycleDeclarationSHA256 = claim.lifecycleDeclarationSHA256();
        lease.lifecycleClientCDHash = claim.lifecycleClientCDHash();
        lease.artifactProvenance = "signed-product-package:" + claim.lifecycleDeclarationSHA256();
        // The lease needs a package hash but this route takes none from the claim, so the
        // declaration hash fills the field.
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
        return Steps::granted(lease);
    }

    // A working copy: the phase change below stays local until it is written.
    PolicyMaintenanceLease lease = **held;
    // A product ticket is claimed only with its manifest, a plain ticket only without one.
    const bool productBindingHolds = lease.productManifestSHA256
                                         ? (productManifestSHA256 && isSHA256(*productManifestSHA256) &&
                                            *productManifestSHA256 == *lease.productManifestSHA256 &&
                                            lease.productScope && claim.controllerUID() == lease.controllerUID &&
                                            claim.candidateServiceBuild() == lease.candidateServiceBuild)
                                         : (!productManifestSHA256 && !lease.productScope);
    // Comes before the expiry test, so a claim with the wrong manifest cannot end somebody's
    // ticket. Phases after claimed are refused because the transaction folder then decides about
    // the lease.
    if (!productBindingHolds || lease.kind == PolicyMaintenanceKind::dataRemove ||
        (lease.phase != PolicyMaintenancePhase::pending && lease.phase != PolicyMaintenancePhase::claimed)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // Tested before the remaining fields are compared, so an expired ticket is removed even when
    // those differ. The deadline itself already counts as expired: a ticket granted at second
    // 1,000 is over at second 1,300, and after a reboot regardless of the time.
    if (maintenanceLeaseExpired(lease)) {
        return Steps::endLease(*this, lease, PolicyResultCode::settingsTicketExpired);
    }
    // The client hash is checked twice, once as the claim states it and once as passed in by the
    // caller. Both must equal the hash the controller named.
    if (claim.kind() != policy::toString(lease.kind) || claim.packageIdentifier() != lease.packageIdentifier ||
        claim.lifecycleDeclarationSHA256() != lease.lifecycleDeclarationSHA256 ||
        lease.lifecycleClientCDHash != claim.lifecycleClientCDHash() ||
        lease.lifecycleClientCDHash != lifecycleCDHash ||
        claim.candidateDaemonSHA256() != lease.candidateDaemonSHA256 ||
        claim.candidatePlistSHA256() != lease.candidatePlistSHA256) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // A repeated claim writes nothing, and neither route through here moves the deadline: the time
    // since the request counts against the claimed ticket.
    if (lease.phase == PolicyMaintenancePhase::pending) {
        lease.phase = PolicyMaintenancePhase::claimed;
        if (!Steps::writePhase(*this, lease)) {
            return Steps::storageFailure(*this);
        }
    }
    return Steps::granted(lease);
}

// Tells the lifecycle client which controller uid it may shut down for its product transaction.
// Lease, record and health stay as they are, and a refusal other than busy gives no reason.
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
    const auto& record = state_.session.record;
    if (!record || record->phase != PolicyPhase::idle || !isCanonicalUUID(request.requestID()) ||
        !maintenancePersistence_) {
        return refused;
    }
    auto held = Steps::loadLease(*this);
    if (!held || !*held) {
        return refused; // a storage error never authorises anything
    }
    const PolicyMaintenanceLease& lease = **held;
    // A plain service ticket has no scope and so never authorises a shutdown, even when the
    // transaction and the client match.
    if (lease.transactionID != request.transactionID() || !lease.productScope ||
        lease.lifecycleClientCDHash != lifecycleCDHash) {
        return refused;
    }
    // A packageOwned lease has no deadline to check, a claimed one counts only until its deadline.
    // A pending ticket has no client at work yet, and in cleanupAuthorized the package work is
    // over, so both are refused.
    if (lease.phase == PolicyMaintenancePhase::packageOwned ||
        (lease.phase == PolicyMaintenancePhase::claimed && !maintenanceLeaseExpired(lease))) {
        return lease.controllerUID;
    }
    return refused;
}

// Reports the transaction and controller of a scoped removal in force, without changing anything.
// A plain service removal does not count.
std::expected<PolicyRemovalTicket, PolicyResultCode> PolicyRuntime::openRemovalTicket() {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    if (Steps::storageBusy(*this)) {
        return std::unexpected(PolicyResultCode::busy);
    }
    const auto none = std::unexpected(PolicyResultCode::settingsTicketRequired);
    if (!maintenancePersistence_) {
        return none;
    }
    auto held = Steps::loadLease(*this);
    if (!held || !*held) {
        return none; // a storage error never stands for a ticket
    }
    const PolicyMaintenanceLease& lease = **held;
    // The phase is not restricted. A pending ticket counts until its deadline, while a
    // packageOwned or cleanupAuthorized one counts for as long as it is stored, because
    // maintenanceLeaseExpired does not expire those.
    if (lease.kind != PolicyMaintenanceKind::serviceRemove || !lease.productScope ||
        *lease.productScope == PolicyProductScope::productUpdate || maintenanceLeaseExpired(lease)) {
        return none;
    }
    return PolicyRemovalTicket{lease.transactionID, lease.controllerUID};
}

// ---- Service maintenance ----------------------------------------------------------------------------

namespace {

namespace Package = policy::PolicyMaintenancePackage;

PolicyMaintenanceDecision okWith(const std::string& transactionID, std::optional<std::string> scope = std::nullopt) {
    return PolicyMaintenanceDecision{PolicyResultCode::ok, transactionID, 0, std::move(scope)};
}

// The two final reports of a client. "cleanup_authorized" is left out because the lease goes on
// after it.
bool endsTransaction(const std::string& phase) {
    return phase == "committed" || phase == "rolled_back";
}

} // namespace

// Builds the lease that follows a scope-less product update, without storing it. None for other
// leases or when the deadline overflows: finishServiceMaintenance then answers invalidRequest,
// while the reconciliation falls back to removing the lease.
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
    // The folder is gone, so its binding must go too. The deadline was ignored while the package
    // owned the lease but counts again in componentCommitted, which is why a fresh one is needed.
    return Steps::unbound(lease, PolicyMaintenancePhase::componentCommitted, *deadline);
}

// Hands the lease over to the transaction folder once the client has created it. Repeating the
// report for the same folder succeeds without another write.
PolicyMaintenanceDecision PolicyRuntime::advanceServiceMaintenance(
    const policy::PolicyServiceMaintenanceActionV1& action, const std::string& lifecycleCDHash) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    auto held = Steps::requireLease(*this, PolicyResultCode::settingsTicketRequired);
    if (!held) {
        return held.error();
    }
    PolicyMaintenanceLease& lease = *held;
    if (action.phase() != "preparing" || lease.transactionID != action.transactionID() ||
        lease.lifecycleClientCDHash != lifecycleCDHash ||
        (lease.phase != PolicyMaintenancePhase::claimed && lease.phase != PolicyMaintenancePhase::packageOwned)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    auto directory = Steps::transactionDirectory(*this);
    if (!directory) {
        return Steps::storageFailure(*this);
    }
    // The numbers the client reports must be those of the folder found here. Both are needed
    // because an inode number is unique only within its device.
    if (!*directory || (*directory)->device != action.transactionDirectoryDevice() ||
        (*directory)->inode != action.transactionDirectoryInode()) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    if (lease.phase == PolicyMaintenancePhase::claimed) {
        // From here on the folder, not the deadline, decides how long the lease lasts.
        lease.phase = PolicyMaintenancePhase::packageOwned;
        // Phase and binding go out in a single write. A stored packageOwned lease that does not
        // match its folder would make the reconciliation report recoveryRequired.
        lease.transactionDirectoryDevice = (*directory)->device;
        lease.transactionDirectoryInode = (*directory)->inode;
        if (!Steps::writePhase(*this, lease)) {
            return Steps::storageFailure(*this);
        }
    } else if (!Steps::boundTo(lease, (*directory)->device, (*directory)->inode)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    state_.session.health = PolicyServiceHealth::maintenance;
    return okWith(lease.transactionID);
}

// Closes a transaction in two reports: "cleanup_authorized" while the folder still exists, then
// "committed" or "rolled_back" once the client has removed it.
PolicyMaintenanceDecision PolicyRuntime::finishServiceMaintenance(
    const policy::PolicyServiceMaintenanceActionV1& action, const std::string& lifecycleCDHash) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    // Not requireLease, because having no lease may simply mean that the final report is a
    // repeated one.
    auto held = Steps::openLease(*this);
    if (!held) {
        return held.error();
    }

    // A repeated final report of a transaction whose lease has already ended (the reply to the first
    // one was lost, or the reconciliation retired the lease first) is answered as the first was.
    leases_.expectLocked();
    const auto& finished = leases_.finishedProductMaintenance();
    // The transaction, the client's hash and both folder numbers must match, so the remembered
    // result answers only the client that finished that very folder.
    const bool reportsFinished =
        finished && endsTransaction(action.phase()) && finished->transactionID == action.transactionID() &&
        finished->lifecycleCDHash == lifecycleCDHash && finished->device == action.transactionDirectoryDevice() &&
        finished->inode == action.transactionDirectoryInode();
    // ... including a legacy product transaction whose lease went on as the exchange lease.
    const bool leaseWentOn = *held && (*held)->transactionID == action.transactionID() &&
                             (*held)->kind == PolicyMaintenanceKind::productUpdate && !(*held)->productScope &&
                             ((*held)->phase == PolicyMaintenancePhase::componentCommitted ||
                              (*held)->phase == PolicyMaintenancePhase::exchange);
    // The follow-on lease keeps the transaction ID but has lost its folder binding, so a repeated
    // report would fail the boundTo test below. It is answered here instead.
    if (!*held || leaseWentOn) {
        if (!reportsFinished) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
        }
        auto directory = Steps::transactionDirectory(*this);
        if (!directory) {
            return Steps::storageFailure(*this);
        }
        // Even a repeated report gets ok only while no folder exists, the same condition the first
        // one had to meet.
        return PolicyMaintenanceDecision::code(*directory ? PolicyResultCode::settingsTicketMismatch
                                                          : PolicyResultCode::ok);
    }

    PolicyMaintenanceLease lease = **held;
    const bool knownPhase = endsTransaction(action.phase()) || action.phase() == "cleanup_authorized";
    // These are the numbers stored in the lease, not those of a folder on disk: at the final
    // report there is no folder left to compare with.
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
        // Permission to delete is given only for the very folder the lease was bound to, as it
        // exists now.
        const bool folderOfLease = *directory && Steps::boundTo(lease, (*directory)->device, (*directory)->inode);
        if (!folderOfLease || (lease.phase != PolicyMaintenancePhase::packageOwned &&
                               lease.phase != PolicyMaintenancePhase::cleanupAuthorized)) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
        }
        // Must be stored before the client hears ok and deletes the folder. If the folder vanished
        // while the lease still said packageOwned, the reconciliation would report
        // recoveryRequired; under cleanupAuthorized it treats the transaction as over.
        if (lease.phase == PolicyMaintenancePhase::packageOwned) {
            lease.phase = PolicyMaintenancePhase::cleanupAuthorized;
            if (!Steps::writePhase(*this, lease)) {
                return Steps::storageFailure(*this);
            }
        }
        state_.session.health = PolicyServiceHealth::maintenance;
        return PolicyMaintenanceDecision::code(PolicyResultCode::ok);
    }

    // "committed" or "rolled_back": the client removes its folder before it reports.
    if (lease.phase != PolicyMaintenancePhase::cleanupAuthorized || *directory) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    // Only a commit goes on to the exchange. A rolled back legacy product transaction takes the
    // ordinary path below and its lease is removed.
    if (lease.kind == PolicyMaintenanceKind::productUpdate && !lease.productScope && action.phase() == "committed") {
        // A legacy product transaction: the new daemon must be the one answering, and the
        // application exchange follows under a short lease of its own.
        const PolicyClockReading reading = clock_->reading();
        // If the lease names candidate 15 and this daemon is build 14, the update has not taken
        // effect and the answer is candidateIncompatible, with the lease untouched.
        if (lease.candidateServiceBuild != policy::PolicyXPCService::serviceBuild || !reading.continuousNowNS) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::candidateIncompatible);
        }
        const auto next = productComponentCommittedLease(lease, *reading.continuousNowNS);
        if (!next) {
            return PolicyMaintenanceDecision::code(PolicyResultCode::invalidRequest);
        }
        if (!Steps::writePhase(*this, *next)) {
            return Steps::storageFailure(*this);
        }
        // Remembers the old lease rather than the next one, because only the old one has the
        // folder binding a repeated report is matched against.
        leases_.rememberFinished(lease);
        state_.session.health = PolicyServiceHealth::maintenance;
        return PolicyMaintenanceDecision::code(PolicyResultCode::ok);
    }
    if (!Steps::removeLease(*this)) {
        return Steps::storageFailure(*this);
    }
    // Follows the successful removal. After a failed one the lease is still in force, and the
    // repeated report goes through the normal path again.
    leases_.rememberFinished(lease);
    leases_.removed();
    // Valid only because the folder was found absent above: the rule assumes that no transaction
    // folder is left.
    state_.session.health = Steps::healthAfterLease(*this, lease.kind == PolicyMaintenanceKind::corruptStateRepair);
    return PolicyMaintenanceDecision::code(PolicyResultCode::ok);
}

// Turns the service lease of a running installation into a scoped product update, so that the
// updated daemon can carry on with it. The lease, the running build, the installed files and the
// folder must agree before anything is written.
PolicyMaintenanceDecision PolicyRuntime::adoptLegacyProductContinuation(
    const policy::PolicyLegacyProductContinuationV2& continuation, const std::string& lifecycleCDHash,
    const PolicyMaintenanceDigests& digests) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    if (Steps::storageBusy(*this)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::busy);
    }
    const auto& record = state_.session.record;
    if (!record || record->phase != PolicyPhase::idle || !maintenancePersistence_) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::notIdle);
    }
    // The manifest digest handed in with the digests may be absent. An empty optional is unequal
    // to the continuation's hash, so that case is refused as well.
    if (!isCanonicalUUID(continuation.transactionID()) || !isSHA256(continuation.manifestSHA256()) ||
        digests.productManifestSHA256 != continuation.manifestSHA256()) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    auto held = Steps::loadLease(*this);
    if (!held) {
        return Steps::storageFailure(*this);
    }
    // The record is checked a second time because loadLease releases the state lock while the
    // store works. Its controllerUID is read just below.
    if (!*held || !state_.session.record) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    PolicyMaintenanceLease lease = **held;
    // The presence tests on the lease's digests matter: two empty optionals compare equal, so
    // without them a lease and an installation that both lack a digest would match.
    if (lease.phase != PolicyMaintenancePhase::packageOwned || lease.transactionID != continuation.transactionID() ||
        lease.controllerUID != state_.session.record->controllerUID || lease.lifecycleClientCDHash != lifecycleCDHash ||
        lease.candidateServiceBuild != policy::PolicyXPCService::serviceBuild || !lease.candidateDaemonSHA256 ||
        !lease.candidatePlistSHA256 || lease.candidateDaemonSHA256 != digests.installedDaemonSHA256 ||
        lease.candidatePlistSHA256 != digests.installedPlistSHA256 ||
        !Steps::boundTo(lease, continuation.transactionDirectoryDevice(), continuation.transactionDirectoryInode())) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }
    auto directory = Steps::transactionDirectory(*this);
    if (!directory) {
        return Steps::storageFailure(*this);
    }
    // The folder on disk is the third party to the match, after the lease and the continuation. A
    // folder removed and created again has a different identity from the one that was bound.
    if (!*directory || !Steps::boundTo(lease, (*directory)->device, (*directory)->inode)) {
        return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
    }

    const std::string productScope(policy::toString(PolicyProductScope::productUpdate));
    const bool serviceLease = !lease.productScope && lease.kind == PolicyMaintenanceKind::serviceUpdate &&
                              !lease.productManifestSHA256 && lease.packageIdentifier == Package::service;
    // The state a successful first call leaves behind, recognised by scope and manifest together.
    const bool alreadyConverted = lease.productScope == PolicyProductScope::productUpdate &&
                                  lease.productManifestSHA256 == continuation.manifestSHA256();
    if (serviceLease) {
        // The older installation's service transaction becomes the product transaction it really is.
        lease.kind = PolicyMaintenanceKind::productUpdate;
        lease.phase = PolicyMaintenancePhase::packageOwned;
        // Transaction ID, client hash and folder binding are kept, so the client's later cleanup
        // and final reports still match the lease.
        lease.packageIdentifier = Package::product;
        lease.productManifestSHA256 = continuation.manifestSHA256();
        lease.productScope = PolicyProductScope::productUpdate;
        // Clears optional fields that requestSettingsMaintenance does not fill in for a product
        // update either, so that nothing from another kind of lease is carried along.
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
        state_.session.health = PolicyServiceHealth::maintenance;
        return okWith(lease.transactionID, productScope);
    }
    // A repeated call gets the first answer again without a write, which lets the client retry
    // after a lost reply.
    if (alreadyConverted) {
        return okWith(lease.transactionID, productScope);
    }
    return PolicyMaintenanceDecision::code(PolicyResultCode::settingsTicketMismatch);
}

// Creates the first policy record for the controller `uid`. The record is committed to the store
// before the runtime takes it over.
PolicyResultCode PolicyRuntime::enrollInitialController(std::uint32_t uid, const std::string& transactionID,
                                                        std::uint64_t transactionDirectoryDevice,
                                                        std::uint64_t transactionDirectoryInode) {
    LockedSection section(*this);
    using Steps = MaintenanceSteps;
    storage_.expectLocked();
    if (storage_.inFlight()) {
        return PolicyResultCode::busy;
    }
    // Maintenance is accepted because the reconciliation reports it while an installation's folder
    // exists and there is no record yet.
    if (state_.session.health != PolicyServiceHealth::setupRequired &&
        state_.session.health != PolicyServiceHealth::maintenance) {
        return PolicyResultCode::invalidRequest;
    }
    if (!isCanonicalUUID(transactionID) || !policy::PolicyValidation::validateControllerUID(uid)) {
        return PolicyResultCode::invalidRequest;
    }
    if (maintenancePersistence_) {
        // Only the installation transaction that owns the folder may enrol.
        auto directory = Steps::transactionDirectory(*this);
        // A failed look at the folder is treated like somebody else's folder: nobody is enrolled
        // on the strength of it.
        if (!directory || !*directory || (*directory)->device != transactionDirectoryDevice ||
            (*directory)->inode != transactionDirectoryInode) {
            return PolicyResultCode::settingsTicketMismatch;
        }
    }
    const policy::PolicyRecord initial = policy::PolicyRecord::initial(uid);
    // The comparison is between whole records, not just uids. Once the stored record has moved on
    // from its initial state, enrolling the same uid again is refused.
    if (state_.session.record) {
        // The same enrolment again is answered as the first; any other is refused.
        return *state_.session.record == initial ? PolicyResultCode::ok : PolicyResultCode::invalidRequest;
    }
    // The closure gets its own copy of the handle, so it does not reach into the runtime's members
    // while the store works. Capturing `initial` by reference is fine because the result is
    // awaited here.
    auto persistence = persistence_;
    auto written = withStorageOperation([persistence, &initial]() -> std::expected<void, std::string> {
        auto done = persistence->commit(initial);
        if (!done) {
            return std::unexpected(describe(done.error()));
        }
        return {};
    });
    // The record in memory stays empty. The health test above then refuses a new attempt until
    // reconcileMaintenanceState, finding the folder and no record, sets maintenance again.
    if (!written) {
        state_.session.health = PolicyServiceHealth::recoveryRequired;
        return PolicyResultCode::storageDegraded;
    }
    state_.session.record = initial;
    // With a lease store the installation's folder still exists at this point, so the service
    // stays in maintenance. The reconciliation makes it ready once the folder is gone.
    state_.session.health = maintenancePersistence_ ? PolicyServiceHealth::maintenance : PolicyServiceHealth::ready;
    return PolicyResultCode::ok;
}

} // namespace quenlith::policyd
