/*
 * Turns the runtime's state into log lines: a state line when the gate sees a change in health,
 * phase or maintenance, and failure lines for terminations, scan coverage and browser enforcement.
 * recordDiagnosticChanges builds the snapshot and picks the failures, and recordDiagnosticFailure
 * asks the gate, with the current uptime, before it logs one. The enforcement pass also reports
 * failures through the latter directly.
 */
#include <fmt/format.h>

#include <algorithm>

#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyServiceHealth;

void PolicyRuntime::recordDiagnosticChanges() {
    PolicyDaemonDiagnosticState state;
    state.health = session_.health;
    if (session_.health == PolicyServiceHealth::maintenance && leases_.phase()) {
        state.maintenance = policy::fromString<policy::PolicyMaintenancePhase>(*leases_.phase());
    }
    if (session_.record) {
        state.phase = session_.record->phase;
    }
    // Maintenance health without a phase in the snapshot is reported as "recovering" instead of
    // "none".
    state.recovering = session_.health == PolicyServiceHealth::maintenance && !state.maintenance;

    if (diagnosticGate_.changed(state)) {
        const std::string_view phase = state.phase ? policy::toString(*state.phase) : "unenrolled";
        const std::string_view maintenance = state.maintenance ? policy::toString(*state.maintenance)
                                             : state.recovering ? "recovering"
                                                                : "none";
        diagnosticLogger_.info(fmt::format("event=state health={} phase={} maintenance={}",
                                           policy::toString(state.health), phase, maintenance));
    }

    if (termination_.failedCount() > 0) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::termination, termination_.failedCount());
    }
    // Coverage and browser health are judged for a session with time left, and not during a scan,
    // while the flags still describe the previous one. Failed terminations above are reported
    // regardless.
    if (!session_.record || !session_.record->active || currentRemainingMS() == 0 ||
        enforcementState_.scanInFlight) {
        return;
    }
    if (!enforcementState_.scanCoverageComplete) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::coverage, 1);
    }
    if (!browser_.browserEnforcementHealthy) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::browser, 1);
    }
}

void PolicyRuntime::recordDiagnosticFailure(PolicyDaemonDiagnosticFailure failure, std::int64_t count) {
    if (!diagnosticGate_.admit(failure, uptime())) {
        return;
    }
    // Caps the printed count at the largest signed 32-bit value: 3,000,000,000 is shown as
    // 2147483647.
    const std::int64_t shown = std::min<std::int64_t>(count, 2'147'483'647);
    diagnosticLogger_.error(fmt::format("event=failure code={} count={}", toString(failure), shown));
}

} // namespace quenlith::policyd
