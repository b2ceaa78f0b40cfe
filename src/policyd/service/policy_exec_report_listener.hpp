#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/layout/layout.hpp"
#include "platform/proc/exec_reports.hpp"
#include "policyd/enforcement/policy_live_processes.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

// Hands the kernel's process reports on as they come: its socket waits in an event watcher, and each
// readiness reads a bounded number of reports on the early looks' queue (one at a time), whose thread
// runs at a raised priority. Every fork, exec, change of user and exit keeps the table of live
// processes (and a report the kernel dropped has it walk /proc again), with or without a session; the
// execs of the users judged go to the runtime during a session. Where the kernel does not report (no
// CAP_NET_ADMIN, not the machine's first network or pid namespace), the runtime is told once, the
// table is never taken as whole, and the tick's scans walk /proc alone.
class PolicyExecReportListener {
public:
    // Reports read for one readiness at the most; the rest wake it again.
    static constexpr std::size_t reportsPerWake = 256;
    // The scheduling priority of the thread that reads reports and runs the early looks.
    static constexpr int execPathNice = -10;

    using Opener = std::function<std::expected<platform::proc::ExecReports, int>()>;

    // Judges the execs of the users the scans under `layout` judge, of the reports `open` opens
    // (ExecReports::listen when none).
    static std::unique_ptr<PolicyExecReportListener> start(std::shared_ptr<PolicyRuntime> runtime,
                                                           platform::layout::Layout layout,
                                                           std::shared_ptr<PolicyLiveProcesses> live,
                                                           const Opener& open = {});
    ~PolicyExecReportListener();
    PolicyExecReportListener(const PolicyExecReportListener&) = delete;
    PolicyExecReportListener& operator=(const PolicyExecReportListener&) = delete;

private:
    explicit PolicyExecReportListener(platform::layout::Layout layout) : layout_(std::move(layout)) {}
    void readReports();
    static void raisePriority();

    const platform::layout::Layout layout_;
    std::shared_ptr<PolicyRuntime> runtime_;
    std::shared_ptr<PolicyLiveProcesses> live_;
    std::optional<platform::proc::ExecReports> reports_;
    std::shared_ptr<platform::dispatch::EventWatcher> watcher_;
    std::shared_ptr<platform::dispatch::EventSource> source_;
};

} // namespace quenlith::policyd
