#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/log/logger.hpp"
#include "policyd/session_runtime/policy_enforcement_host.hpp"
#include "policyd/session_runtime/policy_exec_reports.hpp"
#include "policyd/session_runtime/policy_runtime_snapshot.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"

namespace quenlith::policyd {

// The kernel's reports of processes that map code as they map it. A program's file mapped over a
// region that could already run, or over a file of the same size, changes nothing a scan keys an
// unchanged process on; without these reports it is found only at that process's next full look. Each
// reported process gets the early look a reported exec gets (PolicyExecReports::lookSoon); the scans
// stay the backstop, and their rotation of full looks meets what the kernel dropped.
//
// It owns whether the daemon said the kernel reports mappings and the counts, guarded by the runtime's
// state lock, which it is given; its steps take that lock themselves.
class PolicyMappingReports {
public:
    struct Dependencies {
        PolicyEnforcementHost& host;
        PolicyExecReports& execReports;
        platform::log::Logger logger;
    };
    explicit PolicyMappingReports(Dependencies dependencies);
    PolicyMappingReports(const PolicyMappingReports&) = delete;
    PolicyMappingReports& operator=(const PolicyMappingReports&) = delete;

    // Whether the kernel reports mappings of code to the daemon (`why` it does not), said once in the log.
    void available(bool available, std::string_view why);
    // The kernel reports that these processes mapped code: during a session each is judged soon.
    void mapped(std::span<const PolicyExecReport> reports);
    // The kernel dropped reports: counted, said at most every 30 s, and left to the scans' full looks.
    void lost();

    // The daemon said that the kernel does not report mappings.
    bool unavailable() const REQUIRES(host_.stateLock()) { return told_ && !counts_.available; }
    const PolicyMappingReportCounts& counts() const REQUIRES(host_.stateLock()) { return counts_; }

    // Ends the process unless the calling thread holds the state lock (see PolicyExecReports).
    void expectLocked() const ASSERT_CAPABILITY(host_.stateLock()) { host_.stateLock().expectHeld(); }

private:
    PolicyEnforcementHost& host_;
    PolicyExecReports& execReports_;
    const platform::log::Logger logger_;
    bool told_ GUARDED_BY(host_.stateLock()) = false;
    std::optional<double> lostLoggedUptime_ GUARDED_BY(host_.stateLock());
    PolicyMappingReportCounts counts_ GUARDED_BY(host_.stateLock());
};

} // namespace quenlith::policyd
