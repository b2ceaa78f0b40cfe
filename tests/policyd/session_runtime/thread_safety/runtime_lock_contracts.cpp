// Parsed once by check_lock_contracts.cmake with clang's thread-safety analysis: the sound functions
// must pass and each fault must be refused on its line. The runtime's collaborators hold its state lock
// by the name their host gives it, their state is guarded by it and their locked steps require it, as
// do the host's faces and the tests' probe, so a step that drops the lock fails the build's check.
#include <optional>

#include "policyd/session_runtime/policy_admission_host.hpp"
#include "policyd/session_runtime/policy_exec_reports.hpp"
#include "policyd/session_runtime/policy_locked_section.hpp"
#include "policyd/session_runtime/policy_runtime_probe.hpp"
#include "policyd/session_runtime/policy_session_admission.hpp"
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

} // namespace quenlith::policyd
