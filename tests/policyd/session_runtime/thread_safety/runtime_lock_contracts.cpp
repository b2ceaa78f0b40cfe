// Parsed once by check_lock_contracts.cmake with clang's thread-safety analysis: the sound functions
// must pass and each fault must be refused on its line. The runtime's collaborators hold its state lock
// by the name their host gives it, their state is guarded by it and their locked steps require it, as
// do the host's faces and the tests' probe, so a step that drops the lock fails the build's check. The
// daemon that owns the runtime guards its connection table by its own lock, and the state that only one
// of its queues touches by that queue (a queue checker).
//
// A fault inside a collaborator is written as a definition of one of its members, as an edit of that
// member's own file would read; the file is only parsed, never built, so it stands beside the real one.
#include <optional>

#include "policyd/service/policy_connection_handler.hpp"
#include "policyd/service/policy_daemon.hpp"
#include "policyd/session_runtime/policy_admission_host.hpp"
#include "policyd/session_runtime/policy_exec_reports.hpp"
#include "policyd/session_runtime/policy_locked_section.hpp"
#include "policyd/session_runtime/policy_maintenance_leases.hpp"
#include "policyd/session_runtime/policy_runtime_probe.hpp"
#include "policyd/session_runtime/policy_session_admission.hpp"
#include "policyd/session_runtime/policy_storage_handover.hpp"
#include "policyd/session_runtime/policy_termination.hpp"

namespace quenlith::policyd {

// What a runtime does with each: its own section, then the collaborator told that the lock it holds is
// the one the collaborator names.
void forgetTargets(PolicyEnforcementHost& host, PolicyTermination& termination) {
    PolicyLockedSection section(host);
    termination.expectLocked();
    termination.forgetTargets();
}

std::optional<PolicyRuntimePendingBegin> takeBegin(PolicyAdmissionHost& host, PolicySessionAdmission& admission) {
    PolicyLockedSection section(host);
    admission.expectLocked();
    return admission.takeScanBegin(std::nullopt);
}

// The arming step reads the record through its host, in a section of its own.
bool armed(PolicyAdmissionHost& host) {
    PolicyLockedSection section(host);
    return host.record().has_value();
}

std::uint64_t reported(PolicyEnforcementHost& host, const PolicyExecReports& reports) {
    PolicyLockedSection section(host);
    reports.expectLocked();
    return reports.counts().reported;
}

bool stopped(PolicyRuntimeProbe& probe) {
    PolicyRuntimeProbe::Section section(probe);
    return probe.state().session.stopped;
}

// The storage handover and the maintenance leases, told the lock their host holds is theirs.
bool storeBusy(PolicyAdmissionHost& host, const PolicyStorageHandover& storage) {
    PolicyLockedSection section(host);
    storage.expectLocked();
    return storage.inFlight() || storage.failedCommit().has_value();
}

bool fenced(PolicyAdmissionHost& host, const PolicyMaintenanceLeases& leases) {
    PolicyLockedSection section(host);
    leases.expectLocked();
    return leases.fencesDataRemoval();
}

// The daemon's table, read under its lock; a lifetime-queue field, by the lifetime queue's work.
std::vector<std::shared_ptr<PolicyConnectionHandler>> PolicyDaemon::handlers() {
    platform::locks::LockGuard lock(lock_);
    std::vector<std::shared_ptr<PolicyConnectionHandler>> list;
    for (const auto& [key, handler] : handlers_) {
        list.push_back(handler);
    }
    return list;
}

void PolicyDaemon::endRecovery(std::function<void()> then) {
    lifecycleQueue_->async([this, then = std::move(then)] {
        lifetime_.expectCurrent();
        recoveringEngine_ = false;
        then();
    });
}

// The faults, each refused on the line below its mark.

// The termination's targets forgotten without the lock.
void forgottenUnlocked(PolicyTermination& termination) {
    // refused: calling function 'forgetTargets' requires holding mutex 'termination.host_.stateLock()' exclusively
    termination.forgetTargets();
}

// The admission's waiting begin taken without the lock.
std::optional<PolicyRuntimePendingBegin> takenUnlocked(PolicySessionAdmission& admission) {
    // refused: calling function 'takeScanBegin' requires holding mutex 'admission.host_.stateLock()' exclusively
    return admission.takeScanBegin(std::nullopt);
}

// The arming step reads the record after its section ended.
bool readAfterSection(PolicyAdmissionHost& host) {
    {
        PolicyLockedSection section(host);
    }
    // refused: calling function 'record' requires holding mutex 'host.stateLock()'
    return host.record().has_value();
}

// A test's read of the runtime's state outside a section of the probe.
bool probedUnlocked(PolicyRuntimeProbe& probe) {
    // refused: calling function 'state' requires holding mutex 'probe.stateLock()' exclusively
    return probe.state().session.stopped;
}

// A lock held is not the collaborator's until it is told so.
void heldButNotTold(PolicyEnforcementHost& host, PolicyTermination& termination) {
    PolicyLockedSection section(host);
    // refused: calling function 'forgetTargets' requires holding mutex 'termination.host_.stateLock()' exclusively
    termination.forgetTargets();
}

// The early looks' counts read without the state lock that guards them.
std::uint64_t countedUnlocked(const PolicyExecReports& reports) {
    // refused: calling function 'counts' requires holding mutex 'reports.host_.stateLock()'
    return reports.counts().reported;
}

// The browser guard, shared with the runtime, called by an admission step outside a section.
void PolicySessionAdmission::scheduleBeginTimeout(const std::string&) {
    // refused: reading variable 'browserGuard_' requires holding mutex 'host_.stateLock()'
    browserGuard_->resetTransientState();
}

// The storage handover marks the operation ended after it let go of the lock, not before it takes it
// again.
std::expected<void, std::string> PolicyStorageHandover::handOver(
    double nowUptime, const std::function<std::expected<void, std::string>()>& operation) {
    state_.storageInFlight = true;
    state_.storageStartedUptime = nowUptime;
    stateLock().unlock();
    auto result = operation();
    // refused: writing variable 'state_' requires holding mutex 'stateLock()' exclusively
    state_.storageInFlight = false;
    stateLock().lock();
    return result;
}

// A failed commit held without the lock.
void heldUnlocked(PolicyStorageHandover& storage, const policy::PolicyReduction& reduction) {
    // refused: calling function 'holdFailedCommit' requires holding mutex 'storage.stateLock()' exclusively
    storage.holdFailedCommit(reduction);
}

// The leases forget the data-removal fence with the lock let go.
void PolicyMaintenanceLeases::forget() {
    stateLock().unlock();
    // refused: writing variable 'dataRemoval_' requires holding mutex 'stateLock()' exclusively
    dataRemoval_.cachedDataRemoval = false;
    stateLock().lock();
}

// The lease's phase read outside a section.
bool phaseKnown(const PolicyMaintenanceLeases& leases) {
    // refused: calling function 'phase' requires holding mutex 'leases.stateLock()' exclusively
    return leases.phase().has_value();
}

// The daemon's connection table read without its lock.
bool PolicyDaemon::engineResponds(std::uint32_t) {
    // refused: reading variable 'handlers_' requires holding mutex 'lock_'
    return !handlers_.empty();
}

// A recovery job ends the recovery itself, off the lifetime queue that alone touches the flag.
void PolicyDaemon::engineStopJob(std::uint32_t) {
    // refused: writing variable 'recoveringEngine_' requires holding queue 'lifetime_' exclusively
    recoveringEngine_ = false;
}

// A connection handler's step reads its connection's state without the handler's lock.
std::expected<void, std::string> PolicyConnectionHandler::removeProjection(std::uint32_t) const {
    // refused: reading variable 'connectionClosed_' requires holding mutex 'lock_'
    if (connectionClosed_) {
        return std::unexpected(std::string("closed"));
    }
    return {};
}

} // namespace quenlith::policyd
