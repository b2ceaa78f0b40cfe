#include "policyd/service/policy_exec_report_listener.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "policy_identity/policy_judged_users.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {

std::unique_ptr<PolicyExecReportListener> PolicyExecReportListener::start(std::shared_ptr<PolicyRuntime> runtime,
                                                                          platform::layout::Layout layout) {
    std::unique_ptr<PolicyExecReportListener> listener(new PolicyExecReportListener(std::move(layout)));
    listener->runtime_ = std::move(runtime);
    auto reports = platform::proc::ExecReports::listen();
    if (!reports) {
        listener->runtime_->execReportsAvailable(false, std::strerror(reports.error()));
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
    if (!runtime_->execReportsWanted()) {
        // No session: the reports are read to empty the socket and nothing else is looked at, not
        // even whose they are. What the kernel dropped meanwhile concerns no session either.
        reports_->read(reportsPerWake, [](pid_t) {});
        return;
    }
    // Only the users the scans judge: the rest of the machine's execs (a build's compilers) cost one
    // read of their uid here and nothing more.
    const auto judged = PolicyJudgedUsers::of(layout_);
    std::vector<PolicyExecReport> reports;
    const auto read = reports_->read(reportsPerWake, [&](pid_t pid) {
        const auto uid = processEffectiveUID(pid);
        if (!uid) {
            reports.push_back({pid, std::nullopt}); // one that cannot be read is looked at, as a scan would
        } else if (judged.includes(*uid)) {
            reports.push_back({pid, static_cast<std::uint32_t>(*uid)});
        }
    });
    if (read.lost) {
        runtime_->execReportsLost();
    }
    runtime_->processesExecuted(reports);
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
