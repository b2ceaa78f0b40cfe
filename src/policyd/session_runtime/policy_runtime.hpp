#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.hpp"
#include "platform/log/logger.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_process_identity.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policy_shared/domain/policy_session_projection.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policy_shared/protocol/policy_maintenance_persistence_interface.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"
#include "policyd/session_runtime/policy_admission_host.hpp"
#include "policyd/session_runtime/policy_browser_guard.hpp"
#include "policyd/session_runtime/policy_clock_source.hpp"
#include "policyd/session_runtime/policy_daemon_diagnostic_gate.hpp"
#include "policyd/session_runtime/policy_enforcement_host.hpp"
#include "policyd/session_runtime/policy_enforcement_sink_interface.hpp"
#include "policyd/session_runtime/policy_exec_reports.hpp"
#include "policyd/session_runtime/policy_mapping_reports.hpp"
#include "policyd/session_runtime/policy_maintenance_decision.hpp"
#include "policyd/session_runtime/policy_maintenance_digests.hpp"
#include "policyd/session_runtime/policy_maintenance_leases.hpp"
#include "policyd/session_runtime/policy_persistence_interface.hpp"
#include "policyd/session_runtime/policy_preparation_engine_identity.hpp"
#include "policyd/session_runtime/policy_process_inventory_interface.hpp"
#include "policyd/session_runtime/policy_projection_publisher_interface.hpp"
#include "policyd/session_runtime/policy_runtime_begin.hpp"
#include "policyd/session_runtime/policy_runtime_dependencies.hpp"
#include "policyd/session_runtime/policy_runtime_probe.hpp"
#include "policyd/session_runtime/policy_runtime_preparation.hpp"
#include "policyd/session_runtime/policy_runtime_snapshot.hpp"
#include "policyd/session_runtime/policy_runtime_state.hpp"
#include "policyd/session_runtime/policy_session_admission.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"
#include "policyd/session_runtime/policy_storage_handover.hpp"
#include "policyd/session_runtime/policy_storage_error.hpp"
#include "policyd/session_runtime/policy_termination.hpp"

namespace quenlith::policy {
class PolicyArmRequestV1;
class PolicyBrowserHealthRequestV1;
class PolicyCompletionAckRequestV1;
class PolicyStatusRequestV1;
class PolicyLeaseActionRequestV1;
class PolicyServiceMaintenanceActionV1;
class PolicyAppUpdateLeaseRequestV1;
class PolicySettingsMaintenanceRequestV1;
class PolicySettingsMaintenanceClaimV1;
class PolicyLegacyProductContinuationV2;
} // namespace quenlith::policy

namespace quenlith::policyd {

// What the daemon published last for the controller: the record's store generation and the service
// health beside it. Either changing is a new status to publish.
struct PolicyPublishedProjection {
    std::int64_t generation = 0;
    policy::PolicyServiceHealth health = policy::PolicyServiceHealth::ready;
    friend bool operator==(const PolicyPublishedProjection&, const PolicyPublishedProjection&) = default;
};

// The daemon's single owner of the durable policy record. It serialises every change of the record
// under one state lock, which no thread takes twice, makes each change durable through its persistence
// before it counts, keeps the running session's deadline in memory and runs a 600 ms timer on its
// runtime queue for as long as periodic work is pending; when nothing is pending it lets the daemon exit.
//
// Every public operation takes the state lock itself (callers never hold it), never throws to its
// caller, and ends its locked work with the same epilogue: log diagnostic changes, then start or
// cancel the timer so that it exists exactly while `needsPeriodicWork()` holds. The lock is released
// inside an operation in one place only, the storage handover, which runs the store's work on the
// store queue; a second storage operation meanwhile answers busy.
//
// Owned through a shared pointer (`make`): timers and posted work hold it weakly and do nothing once
// it is gone.
//
// It composes its collaborators, the session admission, the termination and the early look at reported
// execs, and hands each what it needs: the state lock, the storage handover to read, the termination,
// and its own face as the small interface each one names (`PolicyAdmissionHost`,
// `PolicyEnforcementHost`), which it implements privately. Tests see its state and run its internal
// steps through a third such face, `PolicyRuntimeProbe`, which only a subclass reaches (`probe()`, protected):
// its public members are what the daemon calls.
class PolicyRuntime : public std::enable_shared_from_this<PolicyRuntime>,
                            private PolicyAdmissionHost,
                            private PolicyEnforcementHost,
                            private PolicyRuntimeProbe {
public:
    static constexpr const char* runtimeQueueLabel = "com.quenlith.policyd.runtime";
    static constexpr const char* storeQueueLabel = "com.quenlith.policyd.store";
    static constexpr const char* processQueueLabel = "com.quenlith.policyd.process";
    static constexpr const char* signalQueueLabel = "com.quenlith.policyd.signals";
    static constexpr const char* execQueueLabel = "com.quenlith.policyd.exec";
    static constexpr const char* execLookQueueLabel = "com.quenlith.policyd.exec-look";
    static constexpr const char* logSubsystem = "com.quenlith.guardian";
    static constexpr const char* logCategory = "daemon";

    static constexpr auto timerFirstDelay = std::chrono::milliseconds(100);
    static constexpr auto timerInterval = std::chrono::milliseconds(600);
    static constexpr auto timerLeeway = std::chrono::milliseconds(50);
    static constexpr double checkpointIntervalSeconds = 30.0;
    // A scan is fresh up to this age (milliseconds, from the scan's start).
    static constexpr std::uint64_t scanFreshnessMS = 2000;
    // During a session, a fresh scan older than this (two ticks) is behind (milliseconds).
    static constexpr std::uint64_t scanBehindMS = 2 * static_cast<std::uint64_t>(timerInterval.count());

    using RuntimePreparation = PolicyRuntimePreparation;

    // Throws std::invalid_argument when a required collaborator is missing.
    static std::shared_ptr<PolicyRuntime> make(PolicyRuntimeDependencies dependencies);
    virtual ~PolicyRuntime();
    PolicyRuntime(const PolicyRuntime&) = delete;
    PolicyRuntime& operator=(const PolicyRuntime&) = delete;

    // ---- Start, timer and idle exit (policy_runtime.cpp) ----------------------------------------

    // Loads the record and brings the runtime into service; called once by the daemon before it
    // accepts connections. After a reboot under a fixed-finish session it first waits for one
    // wall-clock sample (the timer runs meanwhile).
    void start();
    // No periodic work is pending and no scan is in flight.
    bool canExitWhenIdle();
    // A session ended since this process started.
    bool sessionCompletedDuringLifetime();
    // Stops the runtime for good when it is idle; true when the daemon may exit now.
    bool claimIdleExit();

    // ---- Exec reports (PolicyExecReports) ---------------------------------------------------------

    static constexpr std::size_t maximumPendingExecs = PolicyExecReports::maximumPendingExecs;
    static constexpr std::size_t execsPerLook = PolicyExecReports::execsPerLook;
    // Whether the kernel reports execs to the daemon (`why` it does not), said once in the log and,
    // while it does not, in the status ("exec_reports_unavailable").
    void execReportsAvailable(bool available, std::string_view why = {}) { execReports_.available(available, why); }
    // The kernel reports that these processes run a new program: during a session each is judged soon,
    // as a scan would judge it, and ended when blocked, rather than at the next tick.
    void processesExecuted(std::span<const PolicyExecReport> reports) { execReports_.executed(reports); }
    // The kernel dropped reports: counted, and left to the next scan.
    void execReportsLost() { execReports_.lost(); }
    // Whether a session is in force to judge reported execs; without the state lock (see
    // PolicyExecReports::wanted).
    bool execReportsWanted() const { return execReports_.wanted(); }
    // ---- Mapping reports (PolicyMappingReports) ---------------------------------------------------

    // Whether the kernel reports mappings of code to the daemon (`why` it does not), said once in the log
    // and, while it does not, in the status ("mapping_reports_unavailable").
    void mappingReportsAvailable(bool available, std::string_view why = {}) { mappingReports_.available(available, why); }
    // The kernel reports that these processes mapped code: during a session each gets the early look a
    // reported exec gets.
    void processesMappedCode(std::span<const PolicyExecReport> reports) { mappingReports_.mapped(reports); }
    // The kernel dropped mapping reports: counted, and left to the scans' full looks.
    void mappingReportsLost() { mappingReports_.lost(); }

    // The queue the early looks run on: the reader of the kernel's reports reads there too, so that a
    // report and the look it starts follow on one thread, never behind the shared workers.
    std::shared_ptr<platform::dispatch::Queue> execQueue() const { return execQueue_; }

    // ---- Status (policy_runtime_status.cpp) -----------------------------------------------------

    PolicyRuntimeSnapshot snapshot(PolicyDigestInSnapshot digest = PolicyDigestInSnapshot::omitted);

    // ---- Status projection (policy_runtime_status.cpp) ------------------------------------------

    // What would be published now: none without a record, during start-up clock recovery, or while
    // the clock gives no boot session id or continuous time.
    std::optional<policy::PolicySessionProjection> projection();
    // Publishes the projection through `publisher` (on the store queue, with the lock released) when
    // `published`, what the daemon published last, differs from the record's store generation or the
    // service's health now (the end of a maintenance changes the health alone). Publishes nothing
    // during a data-removal lease, a storage operation or while a failed commit is held. Answers what
    // is published after the call, or the publisher's failure (or busy).
    std::expected<std::optional<PolicyPublishedProjection>, PolicyStorageError> publishProjectionIfNeeded(
        std::optional<PolicyPublishedProjection> published, PolicyProjectionPublisher& publisher);
    // The daemon's verdict on its last delivery pass.
    void setProjectionHealthy(bool healthy);
    // A data-removal lease is in force.
    bool dataRemovalSuppressesProjection();

    // ---- Session admission and arming (PolicySessionAdmission) ---------------------------------

    using BeginCompletion = PolicySessionAdmission::Completion;
    // Starts a session for the engine peer; returns at once, and `completion` runs exactly once,
    // never with the state lock held.
    void begin(PolicyRuntimeBegin begin, BeginCompletion completion) {
        admission_.begin(std::move(begin), std::move(completion));
    }

    // ---- Session mutations (policy_runtime_record.cpp) ------------------------------------------

    policy::PolicyReduction stopNormal(const policy::PolicyMutationRequest& request);
    policy::PolicyReduction addBlocked(const policy::PolicyMutationRequest& request,
                                       const policy::PolicyProcessIdentity& identity);
    policy::PolicyReduction addAllowedNormal(const policy::PolicyMutationRequest& request,
                                             const policy::PolicyProcessIdentity& identity);
    policy::PolicyReduction acknowledgeReceipt(const policy::PolicyCompletionAckRequestV1& request);
    policy::PolicyResultCode reportBrowserHealth(const policy::PolicyBrowserHealthRequestV1& request,
                                                 const std::string& connectionID, std::int64_t sequence,
                                                 const std::string& policyDigest);
    // Shuts the runtime down and answers begins that still wait with "enforcement_unhealthy".
    void stop();

    // ---- Runtime preparation and engine demand (policy_runtime_engine_preparation.cpp) ----------

    PolicyRuntimePreparationDecision reserveRuntimePreparation(
        const policy::PolicyStatusRequestV1& request, std::uint32_t ownerUID, const std::string& connectionID,
        const std::function<bool()>& connectionIsOpen = [] { return true; });
    bool runtimePreparationIsCurrent(const std::string& token);
    policy::PolicyResultCode finishRuntimePreparation(const std::string& token,
                                                      const std::optional<PolicyPreparationEngineIdentity>& engine);
    void runtimePreparationEngineDisconnected(const PolicyPreparationEngineIdentity& engine);
    std::optional<PolicyEngineDemand> engineDemand();
    std::optional<std::uint32_t> engineStopRequired();
    std::optional<std::uint32_t> engineCleanupDemand();
    // True when no pending engine cleanup remains. `storeWait` lets it wait that long for another
    // storage operation to end first (the idle daemon reads its maintenance state through the store
    // every tick); with none, a busy store answers false at once.
    bool completeEngineCleanup(std::chrono::milliseconds storeWait = std::chrono::milliseconds(0));
    void controllerDisconnected(const std::string& connectionID);

    // ---- Maintenance tickets, service maintenance and app-update leases
    //      (policy_runtime_maintenance_tickets.cpp, policy_runtime_update_and_removal_leases.cpp) ---

    PolicyMaintenanceDecision requestSettingsMaintenance(const policy::PolicySettingsMaintenanceRequestV1& request,
                                                         std::uint32_t controllerUID, std::int64_t controllerBuild,
                                                         const std::string& controllerCDHash,
                                                         const std::string& connectionID,
                                                         const PolicyMaintenanceDigests& digests,
                                                         std::optional<policy::PolicyProductScope> productScope);
    PolicyMaintenanceDecision cancelSettingsMaintenance(const policy::PolicyLeaseActionRequestV1& request,
                                                        const std::string& connectionID);
    PolicyMaintenanceDecision claimSettingsMaintenance(const policy::PolicySettingsMaintenanceClaimV1& claim,
                                                       const std::string& lifecycleCDHash,
                                                       bool allowStandaloneProductRepair,
                                                       const std::optional<std::string>& installedDaemonSHA256,
                                                       const std::optional<std::string>& productManifestSHA256);
    // The controller whose application the lifecycle client of the claimed product lease may have quit;
    // busy while a storage operation holds the store (nothing is decided then), else unauthorizedPeer.
    std::expected<std::uint32_t, policy::PolicyResultCode> controllerShutdownAuthorization(
        const policy::PolicyLeaseActionRequestV1& request, const std::string& lifecycleCDHash);
    // The open removal ticket: a product removal's service-removal lease that has not expired. Busy
    // while a storage operation holds the store (nothing is decided then); settingsTicketRequired
    // without one.
    std::expected<PolicyRemovalTicket, policy::PolicyResultCode> openRemovalTicket();

    PolicyMaintenanceDecision advanceServiceMaintenance(const policy::PolicyServiceMaintenanceActionV1& action,
                                                        const std::string& lifecycleCDHash);
    PolicyMaintenanceDecision finishServiceMaintenance(const policy::PolicyServiceMaintenanceActionV1& action,
                                                       const std::string& lifecycleCDHash);
    PolicyMaintenanceDecision adoptLegacyProductContinuation(
        const policy::PolicyLegacyProductContinuationV2& continuation, const std::string& lifecycleCDHash,
        const PolicyMaintenanceDigests& digests);
    policy::PolicyResultCode enrollInitialController(std::uint32_t uid, const std::string& transactionID,
                                                     std::uint64_t transactionDirectoryDevice,
                                                     std::uint64_t transactionDirectoryInode);
    // Pure: the short "component_committed" lease that follows a finished product lease.
    static std::optional<policy::PolicyMaintenanceLease> productComponentCommittedLease(
        const policy::PolicyMaintenanceLease& lease, std::uint64_t now);

    PolicyMaintenanceDecision requestAppUpdateLease(const policy::PolicyAppUpdateLeaseRequestV1& request,
                                                    std::uint32_t requesterUID, std::int64_t helperBuild,
                                                    const std::string& helperCDHash, const std::string& connectionID);
    PolicyMaintenanceDecision beginAppUpdateExchange(const policy::PolicyLeaseActionRequestV1& request,
                                                     std::uint32_t requesterUID, std::int64_t helperBuild,
                                                     const std::string& helperCDHash, const std::string& connectionID);
    PolicyMaintenanceDecision completeAppUpdateLease(const policy::PolicyLeaseActionRequestV1& request,
                                                     std::uint32_t requesterUID, std::int64_t helperBuild,
                                                     const std::string& helperCDHash, const std::string& connectionID);
    PolicyMaintenanceDecision cancelAppUpdateLease(const policy::PolicyLeaseActionRequestV1& request,
                                                   std::uint32_t requesterUID, std::int64_t helperBuild,
                                                   const std::string& helperCDHash, const std::string& connectionID);
    // The process that was granted the helper's lease `transactionID`, or began its exchange, and
    // whether it has ended (asked under the runtime's lock, so it must not wait). While the lease is
    // one its helper may still cancel, a holder that has ended ends it at the next tick, as that
    // helper's cancel would: no session waits for the deadline of a helper that was killed.
    // `recorded`, the holder's pid, user and start identity, is kept beside the lease, so that a daemon
    // started since ends the lease of a holder that is gone at its first tick.
    void holdAppUpdateLease(const std::string& transactionID, std::function<bool()> holderEnded,
                            std::optional<policy::PolicyMaintenanceLeaseHolder> recorded = std::nullopt);

    // ---- Data removal (policy_runtime_update_and_removal_leases.cpp) ----------------------------

    // Deletes the caller's status projection; runs inside the storage handover.
    using ProjectionRemoval = std::function<std::expected<void, std::string>()>;
    // `storeWait`, as for finishDataRemoval: how long either may wait for a storage operation of the
    // daemon's own (the idle tick reads its maintenance state through the store) before it answers busy.
    PolicyMaintenanceDecision beginDataRemoval(const policy::PolicyStatusRequestV1& request,
                                               std::uint32_t controllerUID, std::int64_t controllerBuild,
                                               const std::string& controllerCDHash, const std::string& connectionID,
                                               std::int32_t ownerPID, std::uint64_t ownerStartIdentity,
                                               std::chrono::milliseconds storeWait = std::chrono::milliseconds(0));
    PolicyMaintenanceDecision finishDataRemoval(const policy::PolicyLeaseActionRequestV1& request,
                                                std::uint32_t controllerUID, const std::string& controllerCDHash,
                                                std::int32_t ownerPID, std::uint64_t ownerStartIdentity,
                                                bool releaseFence, const ProjectionRemoval& removeProjection,
                                                std::chrono::milliseconds storeWait = std::chrono::milliseconds(0));

protected:
    // For a test's subclass, which hands out the probe; `make` builds the daemon's. Throws
    // std::invalid_argument when a required collaborator is missing.
    explicit PolicyRuntime(PolicyRuntimeDependencies dependencies);
    // The state and the internal steps, for tests (see PolicyRuntimeProbe); the daemon never asks.
    PolicyRuntimeProbe& probe() { return *this; }

private:

    // A locked section: takes the state lock; on leaving runs the epilogue, then releases it.
    class SCOPED_CAPABILITY LockedSection {
    public:
        explicit LockedSection(PolicyRuntime& runtime) ACQUIRE(runtime.stateLock_);
        ~LockedSection() RELEASE();
        LockedSection(const LockedSection&) = delete;
        LockedSection& operator=(const LockedSection&) = delete;

    private:
        PolicyRuntime& runtime_;
    };

    // Runs `body` in one locked section once no storage operation holds the store, waiting at most
    // `limit` for it; past the limit `body` runs anyway and meets the busy store as it would have.
    template <class Body>
    auto onceStoreIsFree(std::chrono::milliseconds limit, Body&& body) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        LockedSection section(*this);
        storage_.expectLocked();
        (void)storage_.awaitFree(deadline);
        return body();
    }
    bool clearEngineCleanup() override REQUIRES(stateLock_);
    PolicyMaintenanceDecision grantDataRemoval(const policy::PolicyStatusRequestV1& request,
                                               std::uint32_t controllerUID, std::int64_t controllerBuild,
                                               const std::string& controllerCDHash,
                                               const std::string& connectionID, std::int32_t ownerPID,
                                               std::uint64_t ownerStartIdentity) REQUIRES(stateLock_);
    PolicyMaintenanceDecision settleDataRemoval(const policy::PolicyLeaseActionRequestV1& request,
                                                std::uint32_t controllerUID, const std::string& controllerCDHash,
                                                std::int32_t ownerPID, std::uint64_t ownerStartIdentity,
                                                bool releaseFence, const ProjectionRemoval& removeProjection)
        REQUIRES(stateLock_);

    // ---- What the collaborators are given (here; the session in force in policy_runtime_enforcement.cpp) ----
    PolicyStateLock& stateLock() const override { return stateLock_; }
    void sectionEnding() override REQUIRES(stateLock_) { epilogue(); }
    std::weak_ptr<void> lifetime() override { return weak_from_this(); }
    const policy::PolicyRecord* enforcedRecord() override REQUIRES(stateLock_);
    PolicyScanRequest scanRequest() const override REQUIRES(stateLock_);
    void applicationsUnsettled() override REQUIRES(stateLock_) {
        state_.enforcement.applicationEnforcementHealthy = false;
    }
    void allowanceRecheckNeeded() override REQUIRES(stateLock_) { state_.browser.browserAllowanceRecheckNeeded = true; }
    const std::optional<policy::PolicyRecord>& record() const override REQUIRES(stateLock_) {
        return state_.session.record;
    }
    bool stopped() const override REQUIRES(stateLock_) { return state_.session.stopped; }
    policy::PolicyServiceHealth health() const override REQUIRES(stateLock_) { return state_.session.health; }
    void setHealth(policy::PolicyServiceHealth health) override REQUIRES(stateLock_) { state_.session.health = health; }
    const std::optional<PolicyTrustedTimeSample>& trustedTimeSample() const override REQUIRES(stateLock_) {
        return state_.clock.trustedTimeSample;
    }
    void keepTrustedTimeSample(std::optional<PolicyTrustedTimeSample> sample) override REQUIRES(stateLock_) {
        state_.clock.trustedTimeSample = std::move(sample);
    }
    bool recoveringClock() const override REQUIRES(stateLock_) { return state_.clock.clockRecoveryInFlight; }
    void preparationTakenOver() override REQUIRES(stateLock_) { state_.preparation.runtimePreparation.reset(); }
    const std::vector<policy::PolicyProcessObservation>& latestProcesses() const override REQUIRES(stateLock_) {
        return *state_.enforcement.latestProcesses;
    }
    void needPeriodicWork() override REQUIRES(stateLock_) { beginTimer(); }
    bool keepsMaintenanceLeases() const override { return maintenancePersistence_ != nullptr; }
    bool reconcileMaintenance() override REQUIRES(stateLock_) { return reconcileMaintenanceState().has_value(); }
    void resetBlockedApplicationCount() override REQUIRES(stateLock_) {
        state_.enforcement.blockedApplicationCount = 0;
    }
    std::uint64_t remainingMS() override REQUIRES(stateLock_) { return currentRemainingMS(); }

    // ---- What the tests are given (PolicyRuntimeProbe; the steps it names are declared below) ----
    void enterSection() override ACQUIRE(stateLock_) { stateLock_.lock(); }
    void leaveSection() override RELEASE(stateLock_) {
        epilogue();
        stateLock_.unlock();
    }
    PolicyRuntimeState& state() override REQUIRES(stateLock_) { return state_; }
    // Collaborators run by the storage handover always see 0.
    int stateLockHoldCount() const override { return stateLock_.holdCount(); }

    // ---- Object, lock, timer (policy_runtime.cpp) ----
    // Logs diagnostic changes and makes the timer follow the pending work. Lock held.
    void epilogue() REQUIRES(stateLock_);
    void beginTimer() REQUIRES(stateLock_);
    void cancelTimer() REQUIRES(stateLock_);
    bool needsPeriodicWork() const REQUIRES(stateLock_);
    double uptime() const override;
    // Milliseconds since 1970 from the wall clock, 0 before 1970.
    std::int64_t wallTimeMS() const;

    // ---- Start and tick (policy_runtime.cpp) ----
    void finishStart(PolicyClockReading reading) REQUIRES(stateLock_);
    void completeStartClockRecovery(std::optional<PolicyTrustedTimeSample> sample);
    void tick() override REQUIRES(stateLock_);

    // ---- Storage handover and commit (policy_runtime_record.cpp) ----
    // Runs `operation` on the store queue with the state lock released; the caller holds the lock
    // exactly once. Busy while another storage operation runs.
    std::expected<void, PolicyStorageError> withStorageOperation(
        const std::function<std::expected<void, std::string>()>& operation) override REQUIRES(stateLock_);
    template <class T>
    std::expected<T, PolicyStorageError> withStorage(const std::function<std::expected<T, std::string>()>& operation)
        REQUIRES(stateLock_) {
        std::optional<T> value;
        auto done = withStorageOperation([&]() -> std::expected<void, std::string> {
            auto result = operation();
            if (!result) {
                return std::unexpected(std::move(result.error()));
            }
            value.emplace(std::move(*result));
            return {};
        });
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        return std::move(*value);
    }
    void postAllowanceRecheck();
    void allowanceRecheck();
    // Makes an accepted reduction the runtime's record, writing it when it differs from the held one
    // (or a failed commit waits). Lock held once.
    std::expected<void, PolicyStorageError> commit(const policy::PolicyReduction& reduction) override
        REQUIRES(stateLock_);

    // ---- Session deadline (policy_runtime_record.cpp) ----
    void establishDeadline(const std::optional<policy::PolicyActiveSession>& active) override REQUIRES(stateLock_);
    std::uint64_t currentRemainingMS() override REQUIRES(stateLock_);
    policy::PolicyReduction checkpoint(const policy::PolicyRecord& record) override REQUIRES(stateLock_);
    // The runtime's checkpoint of `record` moved to "expiring" with no time left (not replayed,
    // restrictions off), as the expiry by time commits it.
    policy::PolicyReduction expiringReduction(const policy::PolicyRecord& record) REQUIRES(stateLock_);

    // ---- Status projection (policy_runtime_status.cpp) ----
    // What `projection()` answers, within the caller's locked section.
    std::optional<policy::PolicySessionProjection> currentProjection() REQUIRES(stateLock_);

    // ---- Diagnostics (policy_runtime.cpp) ----
    void recordDiagnosticChanges() REQUIRES(stateLock_);
    void recordDiagnosticFailure(PolicyDaemonDiagnosticFailure failure, std::int64_t count) override
        REQUIRES(stateLock_);

    // ---- Completion (policy_runtime_record.cpp) ----
    std::expected<void, PolicyStorageError> finishExpiry(policy::PolicyCompletionReason reason,
                                                         const std::optional<std::string>& cleanupBootSessionID)
        REQUIRES(stateLock_);

    // ---- Session mutations and the refusal (policy_runtime_record.cpp) ----
    policy::PolicyReduction applyAndCommit(policy::PolicyReduction reduction) REQUIRES(stateLock_);
    policy::PolicyReduction reductionForUnavailable(policy::PolicyResultCode result) override REQUIRES(stateLock_);

    // ---- Enforcement pass (policy_runtime_enforcement.cpp; the termination in PolicyTermination) ----
    void enforceNow() override REQUIRES(stateLock_);
    // A complete scan started at most `scanFreshnessMS` ago vouches for what runs. Lock held.
    bool freshCompleteScan() const override REQUIRES(stateLock_);
    // One scan of the enforcement pass: what it judges, and the session it was taken for.
    struct EnforcementScan;
    // The scan the state in force asks for, starting now. Lock held.
    EnforcementScan nextEnforcementScan() REQUIRES(stateLock_);
    // The session and the revision `scan` was taken for are still those in force. Lock held.
    bool scanStillApplies(const EnforcementScan& scan) const REQUIRES(stateLock_);
    // A scan's answer, on the process queue: taken in, then a waiting begin released, then a rescan asked
    // for meanwhile started. Takes the lock itself.
    void finishScan(const EnforcementScan& scan, std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverage);
    // Takes a scan's answer in; one for a session no longer in force is dropped. True when a waiting
    // begin may go on: the scan was dropped, or it was complete and fresh. Lock held.
    bool takeScan(const EnforcementScan& scan, std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverage)
        REQUIRES(stateLock_);
    // Starts the rescan asked for while `scan` was in flight, once the rescan floor has passed since it
    // started, for the same session still in force with time left (or the begin still waiting);
    // otherwise the next tick scans. Lock held.
    void rescan(const EnforcementScan& scan) REQUIRES(stateLock_);
    void applyObservations(const std::vector<policy::PolicyProcessObservation>& observations) override
        REQUIRES(stateLock_);
    // applyObservations over the last applied scan's, held rather than copied.
    void applyLatestObservations() REQUIRES(stateLock_);
    // The same over observations that stay as they are while it runs though it releases the lock (a
    // scan's own coverage, which no other scan replaces), not copied first: a scan's work beside many
    // idle processes is mostly its observations.
    void applyHeldObservations(const std::vector<policy::PolicyProcessObservation>& observations)
        REQUIRES(stateLock_);
    // An allowlist session's display clients whose process the session does not let keep a window, as
    // the scan that found them observed it (see displayClientsToClose), closed on the process queue,
    // ahead of the next scan.
    void closeBlockedDisplayClients(const std::vector<PolicyDisplayClient>& clients,
                                    const std::vector<policy::PolicyProcessObservation>& observations)
        REQUIRES(stateLock_);
    // Charges unprotected browser time before any browser is allowed to keep running on it: reserves
    // what `decision` asks for and evaluates `observations` again, until nothing more is asked (true).
    // False when a write is in flight or waits for its retry, the reservation is refused or cannot be
    // written, session `sessionID` is no longer in force or has no time left, or the loop has run its
    // time. Lock held; each commit releases it.
    bool chargeBrowserAllowance(const std::string& sessionID,
                                const std::vector<policy::PolicyProcessObservation>& observations,
                                PolicyBrowserGuardDecision& decision) REQUIRES(stateLock_);

    // ---- Runtime preparation checks (policy_runtime_engine_preparation.cpp) ----
    bool preparationIsLive(const PolicyRuntimePreparation& preparation) override REQUIRES(stateLock_);
    bool preparationAllowsBegin(std::uint32_t ownerUID,
                                const std::optional<PolicyPreparationEngineIdentity>& engine) override
        REQUIRES(stateLock_);

    // ---- Maintenance (policy_runtime_maintenance.cpp) ----
    struct MaintenanceSteps; // lease and transaction-folder steps shared by the maintenance files
    bool maintenanceLeaseExpired(const policy::PolicyMaintenanceLease& lease) override;
    std::expected<void, PolicyStorageError> reconcileMaintenanceState() override REQUIRES(stateLock_);
    // The holder recorded beside `lease` when none is known in memory (read once per lease).
    void adoptRecordedLeaseHolder(const policy::PolicyMaintenanceLease& lease) REQUIRES(stateLock_);

    // ---- Collaborators and queues: fixed at construction ----
    const std::shared_ptr<platform::dispatch::Dispatcher> dispatcher_;
    const std::shared_ptr<platform::dispatch::Queue> queue_;
    const platform::log::Logger diagnosticLogger_;
    const std::shared_ptr<platform::dispatch::Queue> storeQueue_;
    const std::shared_ptr<platform::dispatch::Queue> processQueue_;
    const std::shared_ptr<platform::dispatch::Queue> signalQueue_;
    const std::shared_ptr<platform::dispatch::Queue> execQueue_;
    const std::shared_ptr<platform::dispatch::Queue> execLookQueue_;
    const std::shared_ptr<PolicyPersistence> persistence_;
    const std::shared_ptr<PolicyClockSource> clock_;
    const std::shared_ptr<PolicyTrustedTimeSource> trustedTime_;
    const std::shared_ptr<PolicyProcessInventory> processes_;
    // Shared with the session admission; it has no lock of its own, and both call it under the state lock.
    // The pointer itself is guarded (PT_GUARDED_BY takes no std::shared_ptr): every call through it reads it.
    const std::shared_ptr<PolicyBrowserGuard> browserGuard_ GUARDED_BY(stateLock_);
    const std::shared_ptr<const policy::PolicyProcessEligibility> eligibility_;
    const std::shared_ptr<policy::PolicyMaintenancePersistence> maintenancePersistence_;
    const std::shared_ptr<platform::clock::Clock> systemClock_;

    // ---- Mutable state: only under `stateLock_` ----
    mutable PolicyStateLock stateLock_;
    PolicyDaemonDiagnosticGate diagnosticGate_ GUARDED_BY(stateLock_);
    // The rest of the state, one group per concern. The collaborators' groups are handed to each: they
    // read and write them under the same lock, through a reference guarded by the lock as they name it.
    PolicyRuntimeState state_ GUARDED_BY(stateLock_);
    PolicyStorageHandover storage_ GUARDED_BY(stateLock_);
    PolicyMaintenanceLeases leases_ GUARDED_BY(stateLock_);
    // Some of their steps take the lock themselves (a report of the kernel's, a signal step, a begin),
    // so reaching these collaborators is not itself guarded.
    PolicyTermination termination_;
    PolicyExecReports execReports_;
    PolicyMappingReports mappingReports_;
    PolicySessionAdmission admission_;
};

} // namespace quenlith::policyd
