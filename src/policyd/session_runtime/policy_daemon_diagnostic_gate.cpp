/*
 * Names the daemon's failures as text and limits how often its diagnostics repeat. Parsing
 * searches the same names that are written, so the two directions cannot disagree. The gate
 * remembers the last state and one admission time per failure, so one failure never holds back
 * another.
 */
#include "policyd/session_runtime/policy_daemon_diagnostic_gate.hpp"

namespace quenlith::policyd {

std::string_view toString(PolicyDaemonDiagnosticFailure failure) {
    switch (failure) {
    case PolicyDaemonDiagnosticFailure::storage:
        return "storage_operation_failed";
    case PolicyDaemonDiagnosticFailure::coverage:
        return "scan_incomplete";
    case PolicyDaemonDiagnosticFailure::staleCoverage:
        return "scan_stale";
    case PolicyDaemonDiagnosticFailure::termination:
        return "termination_failed";
    case PolicyDaemonDiagnosticFailure::browser:
        return "browser_unprotected";
    }
    return "";
}

// A new enumerator must be added here as well as to the switch, or its text will not parse.
const std::array<PolicyDaemonDiagnosticFailure, 5>& allDiagnosticFailures() {
    static constexpr std::array<PolicyDaemonDiagnosticFailure, 5> all{
        PolicyDaemonDiagnosticFailure::storage, PolicyDaemonDiagnosticFailure::coverage,
        PolicyDaemonDiagnosticFailure::staleCoverage, PolicyDaemonDiagnosticFailure::termination,
        PolicyDaemonDiagnosticFailure::browser};
    return all;
}

std::optional<PolicyDaemonDiagnosticFailure> diagnosticFailureFromString(std::string_view text) {
    for (const auto failure : allDiagnosticFailures()) {
        if (toString(failure) == text) {
            return failure;
        }
    }
    return std::nullopt;
}

bool PolicyDaemonDiagnosticGate::admit(PolicyDaemonDiagnosticFailure failure, double now) {
    const auto it = lastFailure_.find(failure);
    // A refusal leaves the stored time alone, so a failure repeating every 10 s from 0 is admitted
    // at 0, 30 and 60.
    if (it != lastFailure_.end() && now - it->second < kFailureIntervalSeconds) {
        return false;
    }
    lastFailure_[failure] = now;
    return true;
}

bool PolicyDaemonDiagnosticGate::changed(const PolicyDaemonDiagnosticState& state) {
    // With nothing stored yet, the first state counts as a change.
    if (previousState_ && *previousState_ == state) {
        return false;
    }
    previousState_ = state;
    return true;
}

} // namespace quenlith::policyd
