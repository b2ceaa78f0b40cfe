#pragma once

#include <cstdint>
#include <string>

#include "policy_shared/protocol/policy_maintenance_lease.hpp"

namespace quenlith::testing {

// A product update's lease as the daemon records it for a granted ticket, in `phase`. A test sets what
// it looks at itself: the candidate, and the transaction folder the lease is bound to.
inline policy::PolicyMaintenanceLease productUpdateLease(const std::string& transactionID,
                                                         policy::PolicyMaintenancePhase phase,
                                                         std::uint32_t controllerUID) {
    policy::PolicyMaintenanceLease lease;
    lease.transactionID = transactionID;
    lease.creatorConnectionID = "00000000-0000-4000-8000-000000000700";
    lease.kind = policy::PolicyMaintenanceKind::productUpdate;
    lease.productScope = policy::PolicyProductScope::productUpdate;
    lease.phase = phase;
    lease.controllerUID = controllerUID;
    lease.controllerBuild = 240;
    lease.controllerCDHash = std::string(64, 'c');
    lease.packageIdentifier = "com.quenlith.pkg.product";
    lease.lifecycleDeclarationSHA256 = std::string(64, 'd');
    lease.lifecycleClientCDHash = std::string(64, 'e');
    lease.artifactProvenance = "signed-product-manifest";
    lease.flatPackageSHA256 = std::string(64, 'f');
    lease.candidatePlistSHA256 = std::string(64, 'a');
    lease.candidateServiceBuild = 47;
    lease.productManifestSHA256 = std::string(64, 'b');
    lease.idleStoreGeneration = 3;
    lease.bootSessionID = "00000000-0000-4000-8000-000000000001";
    lease.deadlineContinuousNS = 1000000000;
    return lease;
}

// A scoped removal's lease (kind "service_remove", the removal package) as the daemon records it for
// a granted removal ticket, in `phase`; a test binds it to a transaction folder itself.
inline policy::PolicyMaintenanceLease productRemovalLease(const std::string& transactionID,
                                                          policy::PolicyMaintenancePhase phase,
                                                          std::uint32_t controllerUID, policy::PolicyProductScope scope) {
    auto lease = productUpdateLease(transactionID, phase, controllerUID);
    lease.kind = policy::PolicyMaintenanceKind::serviceRemove;
    lease.productScope = scope;
    lease.packageIdentifier = "com.quenlith.pkg.policy-removal";
    lease.artifactProvenance = "sealed-app-remover:test";
    lease.candidatePlistSHA256.reset();
    lease.candidateServiceBuild = 0;
    return lease;
}

} // namespace quenlith::testing
