#include "policyd/service/policy_exec_report_listener.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "policy_identity/policy_judged_users.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {

std::unique_ptr<PolicyExecReportListener> PolicyExecReportListener::start(std::shared_ptr<PolicyRuntime> runtime,
                                                                          platform::layout::Layout layout,
                                                                          std::shared_ptr<PolicyLiveProcesses> live,
                                                                          const Opener& open) {
    std::unique_ptr<PolicyExecReportListener> listener(new PolicyExecReportListener(std::move(layout)));
    listener->runtime_ = std::move(runtime);
    listener->live_ = std::move(live);
    auto reports = open ? open() : platform::proc::ExecReports::listen();
    if (!reports) {
        listener->runtime_->execReportsAvailable(
            false, reports.error() == EXDEV ? "another pid namespace" : std::strerror(reports.error()));
        return listener;
    }
    auto watcher = platform::dispatch::systemEventWatcher();
    if (!watcher) {
        listener->runtime_->execReportsAvailable(false, std::strerror(watcher.error()));
        return listener;
    }
    listener->reports_.emplace(std::move(*reports));
    listener->watcher_ = *watcher;
    auto* self = listener.get();
    // Read on the early looks' own queue: a readiness never waits for a free shared worker, and the
    // look a report starts runs next on the same thread.
    auto source = listener->watcher_->watchReadable(listener->reports_->descriptor(), listener->runtime_->execQueue(),
                                                    [self] { self->readReports(); });
    if (!source) {
        listener->reports_.reset();
        listener->runtime_->execReportsAvailable(false, std::strerror(source.error()));
        return listener;
    }
    listener->source_ = std::move(*source);
    // From here on no report is missed but those the kernel says it dropped: the next scan walks once,
    // and the table keeps itself after.
    listener->live_->listening(true);
    listener->runtime_->execReportsAvailable(true);
    return listener;
}

PolicyExecReportListener::~PolicyExecReportListener() {
    if (source_) {
        source_->cancel();
    }
}

void PolicyExecReportListener::readReports() {
    raisePriority();
    // No session: the table is kept and nothing else is looked at, not even whose the execs are. What
    // the kernel dropped meanwhile concerns no session, only the table.
    const bool wanted = runtime_->execReportsWanted();
    // Only the users the scans judge: the rest of the machine's execs (a build's compilers) cost one
    // read of their uid here and nothing more.
    const auto judged = wanted ? std::optional(PolicyJudgedUsers::of(layout_)) : std::nullopt;
    std::vector<PolicyExecReport> reports;
    using Report = platform::proc::ExecReports::Report;
    const auto read = reports_->readEach(reportsPerWake, [&](const Report& report) {
        switch (report.kind) {
        case Report::Kind::fork:
            live_->forked(report.pid, report.parent);
            return;
        case Report::Kind::exit:
            live_->exited(report.pid);
            return;
        case Report::Kind::user:
            live_->changed(report.pid);
            return;
        case Report::Kind::exec:
            live_->changed(report.pid);
            break;
        }
        if (!judged) {
            return;
        }
        const auto uid = processEffectiveUID(report.pid);
        if (!uid) {
            reports.push_back({report.pid, std::nullopt}); // one that cannot be read is looked at, as a scan would
        } else if (judged->includes(*uid)) {
            reports.push_back({report.pid, static_cast<std::uint32_t>(*uid)});
        }
    });
    if (read.lost) {
        live_->lost();
        if (wanted) {
            runtime_->execReportsLost();
        }
    }
    if (wanted) {
        runtime_->processesExecuted(reports);
    }
}

void PolicyExecReportListener::raisePriority() {
    // Once per thread (the queue's thread ends when idle and a new one takes over): the early look's
    // work is bounded, and a machine whose every core is busy must not make a blocked program outlive
    // its exec by more than the wait for a core.
    thread_local bool raised = false;
    if (!raised) {
        raised = true;
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), execPathNice);
    }
}

} // namespace quenlith::policyd
