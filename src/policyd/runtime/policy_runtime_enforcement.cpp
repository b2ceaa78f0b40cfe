#include "policyd/runtime/policy_runtime.hpp"

namespace quenlith::policyd {

// PLACEHOLDER, to be replaced by the enforcement pass (process scans on the process queue, pending
// termination targets, browser allowance). Until then no scan ever runs: the scan and enforcement
// flags keep their initial false values, so the snapshot reports every session as unprotected
// ("scan_stale", "scan_incomplete", "browser_unprotected") and diagnostics log it. Nothing here
// claims protection that does not exist.
void PolicyRuntime::enforceNow() {}

void PolicyRuntime::applyObservations(const std::vector<policy::PolicyProcessObservation>& /*observations*/) {}

} // namespace quenlith::policyd
