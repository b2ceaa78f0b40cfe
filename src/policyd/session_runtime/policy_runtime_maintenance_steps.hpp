#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policy_shared/protocol/policy_maintenance_persistence_interface.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

// What the maintenance operations (tickets, service transactions, app-update leases, data removal,
// reconciliation) share: the lease-file and transaction-folder steps through the storage handover,
// and the few rules every one of them applies the same way.
//
// Every function runs inside a locked section of the runtime, with the state lock held exactly once;
// the storage steps release it while the store works, and answer busy while another storage operation
// runs. The storage steps require the runtime to have a lease store.
struct PolicyRuntime::MaintenanceSteps {
    using Lease = policy::PolicyMaintenanceLease;
    using Directory = policy::PolicyTransactionDirectoryIdentity;

    // The lifetime of a ticket and of an app-update lease, of a lease that brings protection
    // components, and of the exchange window, in continuous-clock nanoseconds.
    static constexpr std::uint64_t ticketLifetimeNS = 300'000'000'000;
    static constexpr std::uint64_t componentLeaseLifetimeNS = 900'000'000'000;
    static constexpr std::uint64_t exchangeWindowNS = 30'000'000'000;

    static std::expected<std::optional<Lease>, PolicyStorageError> loadLease(PolicyRuntime& runtime)
        REQUIRES(runtime.stateLock_);
    static std::expected<void, PolicyStorageError> writeLease(PolicyRuntime& runtime, const Lease& lease)
        REQUIRES(runtime.stateLock_);
    static std::expected<void, PolicyStorageError> removeLease(PolicyRuntime& runtime) REQUIRES(runtime.stateLock_);
    // (device, inode) of ".service-transaction", none while it does not exist.
    static std::expected<std::optional<Directory>, PolicyStorageError> transactionDirectory(PolicyRuntime& runtime)
        REQUIRES(runtime.stateLock_);

    // Writes `lease` and makes its phase the cached one.
    static std::expected<void, PolicyStorageError> writePhase(PolicyRuntime& runtime, const Lease& lease)
        REQUIRES(runtime.stateLock_);

    // A storage step failed: the health degrades and the answer is "storage_degraded".
    static PolicyMaintenanceDecision storageFailure(PolicyRuntime& runtime) REQUIRES(runtime.stateLock_);

    // The opening of every operation on the lease in force: busy while storage works, degraded
    // without a lease store, then the lease (none when there is none). A refusal comes back as the
    // decision to answer.
    static std::expected<std::optional<Lease>, PolicyMaintenanceDecision> openLease(PolicyRuntime& runtime)
        REQUIRES(runtime.stateLock_);
    // The same for an operation that needs a lease: without one the answer is `noLease`.
    static std::expected<Lease, PolicyMaintenanceDecision> requireLease(PolicyRuntime& runtime,
                                                                        policy::PolicyResultCode noLease)
        REQUIRES(runtime.stateLock_);
    // The opening of a request for a new lease: busy while none can be granted (busyForNewLease), degraded
    // without a lease store; then a transaction that has just ended is settled (settleEndedTransaction).
    // None when the request may go on.
    static std::optional<PolicyMaintenanceDecision> refuseNewLease(PolicyRuntime& runtime)
        REQUIRES(runtime.stateLock_);
    // While the service waits, with no lease, for a transaction's folder to go (its health "maintenance"),
    // the folder is looked at again now: a transaction that ended since the last tick (an update run right
    // after the first installation) is not taken for one under way. Otherwise nothing is read. The storage
    // failure when the look fails.
    static std::optional<PolicyMaintenanceDecision> settleEndedTransaction(PolicyRuntime& runtime)
        REQUIRES(runtime.stateLock_);
    // Nothing stands in the way of a new lease: no lease is in force and no transaction folder exists.
    // Otherwise the refusal: "maintenance_active", or the storage failure.
    static std::optional<PolicyMaintenanceDecision> refuseUnlessFree(PolicyRuntime& runtime)
        REQUIRES(runtime.stateLock_);
    // The idle session a controller's lease is granted over: its store generation, or the refusal
    // (not idle, storage degraded, another controller, a receipt not fetched yet).
    static std::expected<std::int64_t, policy::PolicyResultCode> idleSessionOf(const PolicyRuntime& runtime,
                                                                               std::uint32_t controllerUID)
        REQUIRES(runtime.stateLock_);
    // The session a ticket of `kind` is granted over: for a repair ticket no record in setup or
    // recovery (generation 0), for any other the controller's idle session.
    static std::expected<std::int64_t, policy::PolicyResultCode> ticketSessionOf(const PolicyRuntime& runtime,
                                                                                 policy::PolicyMaintenanceKind kind,
                                                                                 std::uint32_t controllerUID)
        REQUIRES(runtime.stateLock_);
    // What a requested lease rests on: the boot it is granted in, and its deadline.
    struct LeaseTime {
        std::string bootSessionID;
        std::uint64_t deadlineContinuousNS = 0;
    };
    // The time of a requested lease `lifetimeNS` long, once nothing stands in its way: a clock without a
    // usable boot session or continuous time answers "enforcement_unhealthy" before anything is read;
    // then one lease at a time, and never beside a running service transaction (refuseUnlessFree); a
    // deadline beyond 64 bits answers "invalid_request".
    static std::expected<LeaseTime, PolicyMaintenanceDecision> freeLeaseTime(PolicyRuntime& runtime,
                                                                             std::uint64_t lifetimeNS)
        REQUIRES(runtime.stateLock_);
    // A pending lease of `kind` that the caller `uid` (build `build`, code `cdHash`) asked for on
    // `connectionID` over the idle session of store generation `idleStoreGeneration`: a fresh transaction,
    // schema and lifecycle schema 1, granted in the boot and until the deadline of `time`. The caller
    // fills in what the lease is for.
    static Lease requestedLease(policy::PolicyMaintenanceKind kind, const std::string& connectionID, std::uint32_t uid,
                                std::int64_t build, const std::string& cdHash, std::int64_t idleStoreGeneration,
                                const LeaseTime& time);
    // Grants a requested lease: one without a canonical form (writable) answers `malformed` before any
    // storage step; then `grant`, and the grant's answer (granted) or the storage failure.
    static PolicyMaintenanceDecision grantRequested(PolicyRuntime& runtime, const Lease& lease,
                                                   policy::PolicyResultCode malformed) REQUIRES(runtime.stateLock_);
    // Writes a newly granted lease and puts the service into maintenance.
    static std::expected<void, PolicyStorageError> grant(PolicyRuntime& runtime, const Lease& lease)
        REQUIRES(runtime.stateLock_);
    // Removes the lease and answers `answer`: the health returns to recovery after a repair ticket,
    // otherwise through the reconciliation; a failed storage step answers the storage failure instead.
    static PolicyMaintenanceDecision endLease(PolicyRuntime& runtime, const Lease& lease,
                                              policy::PolicyResultCode answer) REQUIRES(runtime.stateLock_);

    // The answer that grants `lease`: its transaction, its deadline and its product scope, if any.
    static PolicyMaintenanceDecision granted(const Lease& lease);

    // A new lease cannot be granted now: a runtime preparation or a pending engine cleanup runs, the
    // storage is busy, or the runtime has stopped for the daemon's idle exit.
    static bool busyForNewLease(const PolicyRuntime& runtime) REQUIRES(runtime.stateLock_);

    // A storage operation runs or a failed record write waits for its retry.
    static bool storageBusy(const PolicyRuntime& runtime) REQUIRES(runtime.stateLock_);
    // The lease in force that an update helper's request acts on: it names the lease's transaction and
    // comes from the caller the lease was granted to, or, when `orphanOwnerMayAct`, from the same helper
    // on a new connection for an application-update lease whose connection is gone. Otherwise the
    // refusal: the opening's (requireLease), or "settings_ticket_mismatch".
    static std::expected<Lease, PolicyMaintenanceDecision> helperLease(
        PolicyRuntime& runtime, const policy::PolicyLeaseActionRequestV1& request, std::uint32_t requesterUID,
        std::int64_t helperBuild, const std::string& helperCDHash, const std::string& connectionID,
        bool orphanOwnerMayAct) REQUIRES(runtime.stateLock_);
    // An update helper's lease in a phase the helper may still cancel (before the lifecycle owns a
    // components' transaction, and after it handed the exchange back).
    static bool helperMayEnd(const Lease& lease);
    // The health once a lease has ended and no transaction folder exists: ready with a record;
    // without one, recovery for an ended repair ticket and setup otherwise.
    static policy::PolicyServiceHealth healthAfterLease(const PolicyRuntime& runtime, bool repairTicket)
        REQUIRES(runtime.stateLock_);

    // The reading has a boot session id in canonical form and a continuous time.
    static bool usable(const PolicyClockReading& reading);
    // `now` + `span`, none when it does not fit 64 bits.
    static std::optional<std::uint64_t> deadlineAfter(std::uint64_t now, std::uint64_t span);
    // A fresh lowercase UUID.
    static std::string newTransactionID();
    // The lease is bound to exactly this transaction folder.
    static bool boundTo(const Lease& lease, std::uint64_t device, std::uint64_t inode);
    // A candidate may replace the running service: a newer build, or this build with the same bytes.
    static bool newerOrSameBytes(std::int64_t candidateServiceBuild,
                                 const std::optional<std::string>& candidateDaemonSHA256,
                                 const std::optional<std::string>& installedDaemonSHA256);
    // `lease` moved to `phase` with a new deadline and without its folder binding, product scope or
    // data-removal owner: the short leases that follow a product transaction's components.
    static Lease unbound(const Lease& lease, policy::PolicyMaintenancePhase phase, std::uint64_t deadline);
    // The lease would be written (its canonical form exists): a lease built from a peer's request is
    // checked before any storage step, so malformed input never reaches the store as a write failure.
    static bool writable(const Lease& lease);
};

} // namespace quenlith::policyd
