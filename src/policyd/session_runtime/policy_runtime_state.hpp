#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policyd/session_runtime/policy_clock_reading.hpp"
#include "policyd/session_runtime/policy_process_inventory_interface.hpp"
#include "policyd/session_runtime/policy_runtime_preparation.hpp"
#include "policyd/session_runtime/policy_runtime_snapshot.hpp"

// The mutable state of PolicyRuntime, grouped by concern. Every field is read and written only while
// the runtime's state lock is held. Times named "...Uptime" are seconds of awake system uptime; "...NS"
// are continuous-clock nanoseconds, meaningful only with a boot session id.
namespace quenlith::policyd {

// The durable record and the runtime's own life.
struct PolicyRuntimeSessionState {
    // The authoritative record as last committed (or, after a commit that found no time left, the
    // committed record shown as expiring).
    std::optional<policy::PolicyRecord> record;
    policy::PolicyServiceHealth health = policy::PolicyServiceHealth::setupRequired;
    // Stopped for good: the tick and every deferred closure do nothing.
    bool stopped = false;
    // A session ended since this process started.
    bool completedDuringLifetime = false;
    // The last status-projection delivery failed.
    bool projectionDeliveryFailed = false;
    // The runtime timer; present exactly while periodic work is pending.
    std::shared_ptr<platform::dispatch::Timer> timer;
    // Uptime of the last periodic checkpoint.
    double lastCheckpointUptime = 0.0;
};

// The storage handover.
struct PolicyRuntimeStorageState {
    // A storage operation runs on the store queue (the state lock is free meanwhile).
    bool storageInFlight = false;
    // When it started; set exactly while `storageInFlight`.
    std::optional<double> storageStartedUptime;
    // The reduction whose write failed; the tick retries it before anything else.
    std::optional<policy::PolicyReduction> failedCommit;
};

// The session deadline held in memory, and the wall-clock samples it may rest on.
struct PolicyRuntimeClockState {
    std::optional<std::string> deadlineSessionID;
    std::optional<std::string> deadlineBootID;
    std::optional<std::uint64_t> deadlineContinuousNS;
    std::optional<double> deadlineFallbackUptime;
    // The timing's anchor generation the deadline was built from; none without timing.
    std::optional<std::uint64_t> deadlineAnchorGeneration;
    // The last wall-clock sample received.
    std::optional<PolicyTrustedTimeSample> trustedTimeSample;
    // Start-up waits for a wall-clock sample after a reboot.
    bool clockRecoveryInFlight = false;
};

// Process scans and what the last one showed.
struct PolicyRuntimeEnforcementState {
    bool scanInFlight = false;
    bool scanRequestedDuringFlight = false;
    // Uptime at which the last applied scan started.
    std::optional<double> lastScanUptime;
    bool scanCoverageComplete = false;
    bool scanMissingExecutable = false;
    // Why the last applied scan was incomplete (PolicyProcessCoverage::incompleteReasons).
    std::vector<std::string> scanIncompleteReasons;
    // The last applied scan stopped at one of its bounds (PolicyProcessCoverage::stoppedAtBound).
    bool scanStoppedAtBound = false;
    // Shared, never changed in place: applying them may release the lock, and the one who applies them
    // holds them meanwhile without a copy (a scan beside many idle processes is mostly observations).
    std::shared_ptr<const std::vector<policy::PolicyProcessObservation>> latestProcesses =
        std::make_shared<const std::vector<policy::PolicyProcessObservation>>();
    // The last pass handled every application.
    bool applicationEnforcementHealthy = false;
    // Blocked applications terminated in the current session (saturates at 2147483647).
    std::int64_t blockedApplicationCount = 0;
};

// A process whose termination is scheduled and not yet settled.
struct PolicyRuntimePendingTarget {
    policy::PolicyProcessObservation observation;
    std::int64_t revision = 0;
    std::string sessionID;
    // The forced signal has been delivered.
    bool killSent = false;
    // Fresh for each target; a scheduled signal acts only while the entry still carries it.
    std::string token;
    // Uptime at which an early look (an exec report) made it; 0 for a scan's. A scan that began before
    // then could not see the program it judged, so it neither settles nor drops it.
    double earlyLookUptime = 0;
    friend bool operator==(const PolicyRuntimePendingTarget&, const PolicyRuntimePendingTarget&) = default;
};

// The kernel's exec reports and the early looks they start (PolicyExecReports).
struct PolicyRuntimeExecReportState {
    // Processes reported and not looked at yet (at most PolicyExecReports::maximumPendingExecs), by user
    // (-1: one whose user could not be read), each user's in the order reported; and all of them, so
    // that a process reported twice waits once.
    std::map<std::int64_t, std::deque<std::int32_t>> pending;
    std::set<std::int32_t> pendingPids;
    // The user an early look took from last: the next look begins with the user after it.
    std::optional<std::int64_t> lastUser;
    std::optional<double> overflowLoggedUptime;
    // An early look is queued or runs.
    bool looking = false;
    // Processes an early look judged by their started image alone and did not end, waiting to be
    // looked at whole (at most PolicyExecReports::maximumPendingExecs), in the order taken; and whether
    // such a look is queued or runs.
    std::deque<std::int32_t> awaitingWholeLook;
    bool wholeLooking = false;
    // The daemon said whether the kernel reports execs.
    bool told = false;
    std::optional<double> lostLoggedUptime;
    PolicyExecReportCounts counts;
};

// Termination scheduling.
struct PolicyRuntimeTerminationState {
    // Keyed by process id.
    std::map<std::int32_t, PolicyRuntimePendingTarget> pendingTargets;
    // Failed terminations in the current session (saturates at 2147483647).
    std::int64_t failedEnforcementCount = 0;
};

// Browser protection as the runtime sees it (the guard's own bookkeeping lives in the guard).
struct PolicyRuntimeBrowserState {
    // The last pass found browser protection intact.
    bool browserEnforcementHealthy = false;
    // An allowance check was deferred because storage was in flight; the handover posts it again.
    bool browserAllowanceRecheckNeeded = false;
};

// The begin that waits for a fresh complete scan (or is being armed).
struct PolicyRuntimePendingBegin {
    std::string id;
    std::string connectionID;
    // One party is arming this begin.
    bool validating = false;
    // Called, outside the lock, with a result code (refusal) or none (arm now).
    std::function<void(std::optional<policy::PolicyResultCode>)> finish;
};

// The begin that waits for a wall-clock sample.
struct PolicyRuntimePendingTimeBegin {
    std::string id;
    std::string connectionID;
    std::function<void(policy::PolicyReduction)> completion;
};

// Session admission.
struct PolicyRuntimeAdmissionState {
    std::optional<PolicyRuntimePendingBegin> pendingBegin;
    std::optional<PolicyRuntimePendingTimeBegin> pendingTimeBegin;
    // A wall-clock fetch for `pendingTimeBegin` is running.
    bool clockAdmissionInFlight = false;
    // An arm whose commit failed and waits in the failed commit: (session id, arming connection, browsers charged at arming); its post-arm steps run once the tick lands it.
    std::optional<std::tuple<std::string, std::string, bool>> heldArm;
};

// Runtime preparation and engine demand.
struct PolicyRuntimePreparationState {
    // The engine preparation granted for the next begin.
    std::optional<PolicyRuntimePreparation> runtimePreparation;
};

// The last product maintenance transaction that finished.
struct PolicyCompletedProductMaintenance {
    std::string transactionID;
    std::string lifecycleCDHash;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const PolicyCompletedProductMaintenance&, const PolicyCompletedProductMaintenance&) = default;
};

// The process holding an update helper's lease (PolicyRuntime::holdAppUpdateLease).
struct PolicyAppUpdateLeaseHolder {
    std::string transactionID;
    std::function<bool()> ended;
};

// Who holds the lease in force, for the status reply: what the lease itself says, and the wall-clock
// time this instance granted it (none for a lease it read back, as after a restart).
struct PolicyMaintenanceHolderRecord {
    std::string transactionID;
    policy::PolicyMaintenanceHolderV1 holder;
    friend bool operator==(const PolicyMaintenanceHolderRecord&, const PolicyMaintenanceHolderRecord&) = default;
};

// Maintenance tickets and leases.
struct PolicyRuntimeMaintenanceState {
    // String value of the phase of the lease in force.
    std::optional<std::string> cachedMaintenancePhase;
    // The holder of the lease in force; none without a lease.
    std::optional<PolicyMaintenanceHolderRecord> cachedHolder;
    std::optional<PolicyCompletedProductMaintenance> completedProductMaintenance;
    std::optional<PolicyAppUpdateLeaseHolder> appUpdateLeaseHolder;
    // The transaction whose recorded holder was looked for on disk (once per lease and instance).
    std::optional<std::string> recordedHolderReadFor;
};

// The data-removal fence.
struct PolicyRuntimeDataRemovalState {
    // A data-removal lease is in force.
    bool cachedDataRemoval = false;
};

// The groups together: the runtime holds one, guarded by its state lock, and hands each collaborator its
// own group; tests read it through PolicyRuntimeProbe.
struct PolicyRuntimeState {
    PolicyRuntimeSessionState session;
    PolicyRuntimeClockState clock;
    PolicyRuntimeEnforcementState enforcement;
    PolicyRuntimeBrowserState browser;
    PolicyRuntimePreparationState preparation;
    // The collaborators' groups.
    PolicyRuntimeStorageState storage;
    PolicyRuntimeMaintenanceState maintenance;
    PolicyRuntimeDataRemovalState dataRemoval;
    PolicyRuntimeTerminationState termination;
    PolicyRuntimeAdmissionState admission;
};

} // namespace quenlith::policyd
