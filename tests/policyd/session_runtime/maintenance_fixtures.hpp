#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "policy_shared/protocol/policy_app_update_lease_request.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd {

namespace testing {

// The maintenance internals the maintenance tests reach: the reconciliation and the expiry rule.
using MaintenanceAccess = PolicyRuntimeTestAccess;

// The short names the maintenance tests use.
using Access = PolicyRuntimeTestAccess;
using Code = policy::PolicyResultCode;
using Health = policy::PolicyServiceHealth;
using Phase = policy::PolicyMaintenancePhase;
using Folder = policy::PolicyTransactionDirectoryIdentity;

// The parties of a maintenance, as the connection handler would name them.
inline constexpr std::int64_t kControllerBuild = 12;
inline constexpr std::int64_t kHelperBuild = 14;
inline const std::string kControllerCDHash = std::string(64, 'a');
inline const std::string kLifecycleCDHash = std::string(64, 'b');
inline const std::string kDeclarationSHA = std::string(64, 'c');
inline const std::string kPackageSHA = std::string(64, 'e');
inline const std::string kDaemonSHA = std::string(64, '1');
inline const std::string kPlistSHA = std::string(64, '2');
inline const std::string kManifestSHA = std::string(64, '3');
inline const std::string kCandidateCDHash = std::string(64, '4');
inline const std::string kZipSHA = std::string(64, '5');
inline const std::string kRemovalSHA = std::string(64, '6');
// The harness clock starts at continuous 1 s on boot A.
inline constexpr std::uint64_t kStartNS = 1'000'000'000;
inline constexpr std::uint64_t kTicketNS = 300'000'000'000;

// The agent process a runtime preparation binds.
inline const PolicyPreparationEngineIdentity kAgent{kController, 4321, 1'700'000'000'000'000};

// The connection ids of the controller, the lifecycle client and the update helper.
std::string controllerConnection();
std::string helperConnection();

// An idle record of the controller at `generation` (1: freshly enrolled).
policy::PolicyRecord idleRecord(std::int64_t generation = 3);
// An idle record that holds the receipt of a finished session (no engine cleanup).
policy::PolicyRecord receiptRecord();
// Seeds `record` (when given) and starts the runtime.
PolicyRuntime& startWith(RuntimeHarness& h, const std::optional<policy::PolicyRecord>& record);

// ".service-transaction" under the state folder (mode 0700), and its (device, inode).
policy::PolicyTransactionDirectoryIdentity makeTransactionFolder(const RuntimeHarness& h);
void removeTransactionFolder(const RuntimeHarness& h);

// The lease as the store holds it now (none when absent or unreadable), and a lease put there directly.
std::optional<policy::PolicyMaintenanceLease> storedLease(const RuntimeHarness& h);
void putLease(const RuntimeHarness& h, const policy::PolicyMaintenanceLease& lease);

// Valid leases of each kind, pending, on boot A with the deadline of a ticket taken at the start.
policy::PolicyMaintenanceLease serviceLease(
    policy::PolicyMaintenanceKind kind = policy::PolicyMaintenanceKind::serviceUpdate);
policy::PolicyMaintenanceLease productLease(
    policy::PolicyProductScope scope = policy::PolicyProductScope::productUpdate);
policy::PolicyMaintenanceLease appLease();
// A lease of the update helper that brings protection components (no scope) for candidate `build`.
policy::PolicyMaintenanceLease componentLease(std::int64_t build = 48);
policy::PolicyMaintenanceLease dataLease(std::int32_t pid, std::uint64_t startIdentity);
// `lease` bound to `folder` in `phase` (package_owned or cleanup_authorized).
policy::PolicyMaintenanceLease bound(policy::PolicyMaintenanceLease lease, policy::PolicyMaintenancePhase phase,
                                     const policy::PolicyTransactionDirectoryIdentity& folder);

// A valid ticket request of the controller for `kind`, for candidate build 48 (0 for a removal)
// unless `candidateBuild` says otherwise.
policy::PolicySettingsMaintenanceRequestV1 ticketRequest(const std::string& kind = "service_update",
                                                         std::optional<std::int64_t> candidateBuild = std::nullopt);
// The lifecycle client's claim that matches `ticketRequest(kind, candidateBuild)`.
policy::PolicySettingsMaintenanceClaimV1 ticketClaim(const std::string& kind = "service_update",
                                                     std::optional<std::int64_t> candidateBuild = std::nullopt);
// The update helper's request, without components or with components for candidate `serviceBuild`.
policy::PolicyAppUpdateLeaseRequestV1 appUpdateRequest();
policy::PolicyAppUpdateLeaseRequestV1 componentUpdateRequest(std::int64_t serviceBuild = 48,
                                                             std::vector<std::int64_t> schemas = {1, 2});
policy::PolicyLeaseActionRequestV1 leaseAction(const std::string& transactionID);
policy::PolicyServiceMaintenanceActionV1 serviceAction(const std::string& transactionID, const std::string& phase,
                                                       const policy::PolicyTransactionDirectoryIdentity& folder);

// The runtime's operations with the default identities of their callers.
PolicyMaintenanceDecision requestTicket(PolicyRuntime& runtime,
                                        const policy::PolicySettingsMaintenanceRequestV1& request,
                                        const std::optional<std::string>& manifest = std::nullopt,
                                        std::optional<policy::PolicyProductScope> scope = std::nullopt);
PolicyMaintenanceDecision claimTicket(PolicyRuntime& runtime, const policy::PolicySettingsMaintenanceClaimV1& claim,
                                      const std::optional<std::string>& manifest = std::nullopt);
PolicyMaintenanceDecision requestAppLease(PolicyRuntime& runtime, const policy::PolicyAppUpdateLeaseRequestV1& request,
                                          const std::string& connection = helperConnection());

} // namespace testing
} // namespace quenlith::policyd
