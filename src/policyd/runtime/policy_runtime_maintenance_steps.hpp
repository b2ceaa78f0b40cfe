#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policy_shared/protocol/policy_maintenance_persistence.hpp"
#include "policyd/runtime/policy_runtime.hpp"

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

    static std::expected<std::optional<Lease>, PolicyStorageError> loadLease(PolicyRuntime& runtime);
    static std::expected<void, PolicyStorageError> writeLease(PolicyRuntime& runtime, const Lease& lease);
    static std::expected<void, PolicyStorageError> removeLease(PolicyRuntime& runtime);
    // (device, inode) of ".service-transaction", none while it does not exist.
    static std::expected<std::optional<Directory>, PolicyStorageError> transactionDirectory(PolicyRuntime& runtime);

    // A storage step failed: the health degrades and the answer is "storage_degraded".
    static PolicyMaintenanceDecision storageFailure(PolicyRuntime& runtime);

    // A storage operation runs or a failed record write waits for its retry.
    static bool storageBusy(const PolicyRuntime& runtime);
    // Forgets the lease in force (no cached phase, no data-removal fence).
    static void forgetLease(PolicyRuntime& runtime);
    // Remembers a service transaction that ended with its lease, so that the lifecycle client's repeated
    // "committed" or "rolled_back" report is still answered "ok". Leases without a folder binding
    // leave nothing to remember.
    static void rememberFinished(PolicyRuntime& runtime, const Lease& lease);
    // The health once a lease has ended and no transaction folder exists: ready with a record;
    // without one, recovery for an ended repair ticket and setup otherwise.
    static policy::PolicyServiceHealth healthAfterLease(const PolicyRuntime& runtime, bool repairTicket);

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
    // The lease would be written (its canonical form exists): a lease built from a peer's request is
    // checked before any storage step, so malformed input never reaches the store as a write failure.
    static bool writable(const Lease& lease);
};

} // namespace quenlith::policyd
