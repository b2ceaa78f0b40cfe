#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/protocol/policy_maintenance_holder.hpp"

namespace quenlith::policyd {

// What the kernel's exec reports did since the daemon started.
struct PolicyExecReportCounts {
    // The kernel reports execs to the daemon; without them the tick's scans alone judge new programs.
    bool available = false;
    // Processes of the judged users reported to run a new program while a session was in force.
    std::uint64_t reported = 0;
    // Processes an early look judged.
    std::uint64_t judged = 0;
    // Blocked processes whose termination an early look began (before any scan).
    std::uint64_t ended = 0;
    // Times the kernel dropped reports (its buffer overran): the next scan met what they said.
    std::uint64_t lost = 0;
    // Reports left to the next scan because too many waited for an early look.
    std::uint64_t deferred = 0;
    friend bool operator==(const PolicyExecReportCounts&, const PolicyExecReportCounts&) = default;
};

// What the kernel's reports of processes that map code did since the daemon started.
struct PolicyMappingReportCounts {
    // The kernel reports mappings of code to the daemon; without them a program mapped where the scans'
    // keys show nothing waits for its process's next full look.
    bool available = false;
    // Processes of the judged users reported to map code while a session was in force.
    std::uint64_t reported = 0;
    // Times the kernel dropped reports (a ring was full): the scans' full looks meet what they said.
    std::uint64_t lost = 0;
    friend bool operator==(const PolicyMappingReportCounts&, const PolicyMappingReportCounts&) = default;
};

// One consistent picture of the daemon's runtime, copied out under its state lock; the answer to
// status, health-snapshot, hello and maintenance questions. Holds no reference to the runtime.
struct PolicyRuntimeSnapshot {
    // The held record; with an active session and no time left the copy shows phase "expiring".
    std::optional<policy::PolicyRecord> record;
    // "persistence_degraded" while the last status-projection delivery failed, else the runtime's.
    policy::PolicyServiceHealth health = policy::PolicyServiceHealth::setupRequired;
    std::uint64_t remainingMS = 0;
    // The runtime's flags, reported only while the scan is fresh and time remains.
    bool applicationEnforcementHealthy = false;
    bool browserEnforcementHealthy = false;
    // Milliseconds since the last applied scan started; none before the first.
    std::optional<std::uint64_t> scanAgeMS;
    // The last scan resolved every process, and, during a session, it began no more than two ticks ago:
    // a complete scan that the session's scans have not followed since no longer vouches for what runs
    // ("scan_behind" or "scan_stale" says so). The application enforcement's flag above says the same.
    bool scanCoverageComplete = false;
    std::int64_t failedEnforcementCount = 0;
    // In this order, each at most once: "scan_stale" or, during a session, "scan_behind" (the last scan
    // is fresh but began more than two ticks ago), "scan_incomplete", "scan_executable_missing",
    // what the scan could not judge ("scan_process_unresolved", "scan_display_unreadable",
    // "scan_display_connection_unheld", "scan_display_ungoverned"), "scan_bounded" (the last scan stopped
    // at one of its bounds), "termination_failed", "termination_pending", "storage_unhealthy", "browser_unprotected",
    // "storage_pending", "exec_reports_unavailable" (the kernel does not report execs, so only the tick's scans
    // judge new programs), "mapping_reports_unavailable" (the kernel does not report mappings of code, so a
    // program mapped where nothing a scan keys on changes waits for its process's next full look). Empty when nothing is wrong.
    std::vector<std::string> reasonCodes;
    // Policy digest of the active session; none without one, or when not asked for (below).
    std::optional<std::string> policyDigest;
    // Under maintenance health: the held lease's phase, or "recovering" when none is known.
    std::optional<std::string> maintenancePhase;
    // Under maintenance health: who holds the lease, as the lease says; none when no lease is known.
    std::optional<policy::PolicyMaintenanceHolderV1> maintenanceHolder;
    bool browserCoverageComplete = false;
    bool browserLeaseHealthy = false;
    PolicyExecReportCounts execReports;
    PolicyMappingReportCounts mappingReports;

    friend bool operator==(const PolicyRuntimeSnapshot&, const PolicyRuntimeSnapshot&) = default;
};

// Whether a snapshot carries the active session's policy digest: it costs a canonical JSON of the
// whole policy and a SHA-256, and only the health snapshot reports it, so hello and status, asked
// for often, go without.
enum class PolicyDigestInSnapshot { omitted, included };

} // namespace quenlith::policyd
