// Parsed by check_lock_contracts.cmake with clang's thread-safety analysis, once as it is (it must pass)
// and once for each FAULT (each must be refused): the runtime's collaborators hold its state lock by the
// name their host gives it, their state is guarded by it and their locked steps require it, as do the
// host's faces and the tests' probe, so a step that drops the lock fails the build's check.
//
// refused 1: calling function 'forgetTargets' requires holding mutex 'termination.host_.stateLock()' exclusively
// refused 2: calling function 'takeScanBegin' requires holding mutex 'admission.host_.stateLock()' exclusively
// refused 3: calling function 'record' requires holding mutex 'host.stateLock()'
// refused 4: calling function 'state' requires holding mutex 'probe.stateLock()' exclusively
// refused 5: calling function 'forgetTargets' requires holding mutex 'termination.host_.stateLock()' exclusively
// refused 6: calling function 'counts' requires holding mutex 'reports.host_.stateLock()'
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

#if FAULT == 1 // the termination's targets forgotten without the lock
void fault(PolicyTermination& termination) { termination.forgetTargets(); }
#elif FAULT == 2 // the admission's waiting begin taken without the lock
std::optional<PolicyRuntimePendingBegin> fault(PolicySessionAdmission& admission) {
    return admission.takeScanBegin(std::nullopt);
}
#elif FAULT == 3 // the arming step reads the record after its section ended
bool fault(PolicyAdmissionHost& host) {
    {
        PolicyLockedSection section(host);
    }
    return host.record().has_value();
}
#elif FAULT == 4 // a test's read of the runtime's state outside a section of the probe
bool fault(PolicyRuntimeProbe& probe) { return probe.state().session.stopped; }
#elif FAULT == 5 // a lock held is not the collaborator's until it is told so
void fault(PolicyEnforcementHost& host, PolicyTermination& termination) {
    PolicyLockedSection section(host);
    termination.forgetTargets();
}
#elif FAULT == 6 // the early looks' counts read without the state lock that guards them
std::uint64_t fault(const PolicyExecReports& reports) { return reports.counts().reported; }
#endif

} // namespace quenlith::policyd
