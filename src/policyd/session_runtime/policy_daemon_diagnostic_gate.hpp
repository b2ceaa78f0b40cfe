#pragma once

#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"

namespace quenlith::policyd {

// The daemon's state as its diagnostics report it.
struct PolicyDaemonDiagnosticState {
    policy::PolicyServiceHealth health = policy::PolicyServiceHealth::setupRequired;
    std::optional<policy::PolicyPhase> phase;
    std::optional<policy::PolicyMaintenancePhase> maintenance;
    bool recovering = false;
    friend bool operator==(const PolicyDaemonDiagnosticState&, const PolicyDaemonDiagnosticState&) = default;
};

enum class PolicyDaemonDiagnosticFailure { storage, coverage, staleCoverage, termination, browser };

// "storage_operation_failed", "scan_incomplete", "scan_stale", "termination_failed", "browser_unprotected".
std::string_view toString(PolicyDaemonDiagnosticFailure failure);
// The failure with that string value; no value for any other text (case names included).
std::optional<PolicyDaemonDiagnosticFailure> diagnosticFailureFromString(std::string_view text);
// Every failure, in declaration order.
const std::array<PolicyDaemonDiagnosticFailure, 5>& allDiagnosticFailures();

// Keeps diagnostics quiet: a state is reported only when it changes, and each failure at most once
// every 30 seconds. Not thread-safe; its owner serialises calls.
class PolicyDaemonDiagnosticGate {
public:
    static constexpr double kFailureIntervalSeconds = 30.0;

    // False when the same failure was admitted less than 30 s before `now` (system uptime, seconds);
    // otherwise remembers `now` and answers true.
    bool admit(PolicyDaemonDiagnosticFailure failure, double now);

    // Stores `state` and answers true unless it equals the stored one.
    bool changed(const PolicyDaemonDiagnosticState& state);

    const std::optional<PolicyDaemonDiagnosticState>& previousState() const { return previousState_; }

private:
    std::optional<PolicyDaemonDiagnosticState> previousState_;
    std::map<PolicyDaemonDiagnosticFailure, double> lastFailure_;
};

} // namespace quenlith::policyd
