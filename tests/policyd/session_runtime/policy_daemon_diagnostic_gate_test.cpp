/*
 * Tests what decides whether a diagnostic line is written: a state passes only if it differs from
 * the previous one, and a repeated failure only after a 30 s window for its kind. The string names
 * of the failures are checked in both directions.
 */
#include <gtest/gtest.h>

#include "policyd/session_runtime/policy_daemon_diagnostic_gate.hpp"

using namespace quenlith::policyd;
using quenlith::policy::PolicyPhase;
using quenlith::policy::PolicyServiceHealth;

TEST(PolicyDaemonDiagnosticGate, StateLinesOnlyOnChange) {
    PolicyDaemonDiagnosticGate gate;
    const PolicyDaemonDiagnosticState ready{PolicyServiceHealth::ready, PolicyPhase::idle, std::nullopt, false};
    EXPECT_TRUE(gate.changed(ready));
    EXPECT_FALSE(gate.changed(ready));
    auto recovering = ready;
    recovering.recovering = true;
    EXPECT_TRUE(gate.changed(recovering));
    auto unenrolled = ready;
    unenrolled.phase.reset();
    EXPECT_TRUE(gate.changed(unenrolled));
    EXPECT_TRUE(gate.changed(ready)); // none differs from idle
}

TEST(PolicyDaemonDiagnosticGate, FailureWindowsPerKindFromTheAdmittedOccurrence) {
    PolicyDaemonDiagnosticGate gate;
    EXPECT_TRUE(gate.admit(PolicyDaemonDiagnosticFailure::storage, 100.0));
    EXPECT_FALSE(gate.admit(PolicyDaemonDiagnosticFailure::storage, 129.9));
    // The window runs from the occurrence admitted at 100.0. The refused one at 129.9 does not
    // restart it, or 130.0 would be refused too.
    EXPECT_TRUE(gate.admit(PolicyDaemonDiagnosticFailure::storage, 130.0));
    EXPECT_TRUE(gate.admit(PolicyDaemonDiagnosticFailure::browser, 100.0));
    EXPECT_TRUE(gate.admit(PolicyDaemonDiagnosticFailure::coverage, 100.5));
}

TEST(PolicyDaemonDiagnosticFailure, StringValues) {
    // The texts must stay in the order of allDiagnosticFailures(), because the loop pairs them by
    // position.
    const char* expected[] = {"storage_operation_failed", "scan_incomplete", "scan_stale", "termination_failed",
                              "browser_unprotected"};
    std::size_t i = 0;
    for (const auto failure : allDiagnosticFailures()) {
        EXPECT_EQ(toString(failure), expected[i]);
        EXPECT_EQ(diagnosticFailureFromString(expected[i]), failure);
        ++i;
    }
    EXPECT_EQ(diagnosticFailureFromString("storage"), std::nullopt);
}
