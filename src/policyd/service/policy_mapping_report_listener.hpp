#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/layout/layout.hpp"
#include "platform/proc/executable_mapping_reports.hpp"
#include "policyd/enforcement/policy_live_processes.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

// Hands the kernel's reports of processes that map code to the runtime as they come: each processor's
// ring waits in an event watcher, and each readiness reads a bounded number of records on the early
// looks' queue, as the exec reports are read (PolicyExecReportListener), so that a report and the look
// it starts follow on one thread. Where the kernel does not report (a container without perf, no
// privilege for a system-wide event), the runtime is told once and the scans' full looks go on alone.
class PolicyMappingReportListener {
public:
    // Records read for one readiness at the most; the rest are read by a read queued behind it.
    static constexpr std::size_t recordsPerWake = 512;

    using Opener = std::function<std::expected<platform::proc::ExecutableMappingReports, int>()>;

    // Judges the mappings of the users the scans under `layout` judge, of the reports `open` opens
    // (ExecutableMappingReports::open when none). Each process that mapped code is marked changed in
    // `live` (when given), so that the next scan reads it again instead of passing it over as quiet.
    static std::unique_ptr<PolicyMappingReportListener> start(std::shared_ptr<PolicyRuntime> runtime,
                                                              platform::layout::Layout layout,
                                                              std::shared_ptr<PolicyLiveProcesses> live,
                                                              const Opener& open = {});
    ~PolicyMappingReportListener();
    PolicyMappingReportListener(const PolicyMappingReportListener&) = delete;
    PolicyMappingReportListener& operator=(const PolicyMappingReportListener&) = delete;

private:
    explicit PolicyMappingReportListener(platform::layout::Layout layout) : layout_(std::move(layout)) {}
    void readReports();

    const platform::layout::Layout layout_;
    std::shared_ptr<PolicyRuntime> runtime_;
    std::shared_ptr<PolicyLiveProcesses> live_;
    std::optional<platform::proc::ExecutableMappingReports> reports_;
    std::shared_ptr<platform::dispatch::EventWatcher> watcher_;
    std::vector<std::shared_ptr<platform::dispatch::EventSource>> sources_;
    // Held while the listener lives: a read queued behind a full one does nothing once it is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace quenlith::policyd
