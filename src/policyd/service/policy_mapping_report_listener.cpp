#include "policyd/service/policy_mapping_report_listener.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/proc/shared_address_space.hpp"
#include "policy_identity/policy_judged_users.hpp"
#include "policy_identity/policy_process_table.hpp"
#include "policyd/service/policy_exec_report_listener.hpp"

namespace quenlith::policyd {

std::unique_ptr<PolicyMappingReportListener> PolicyMappingReportListener::start(std::shared_ptr<PolicyRuntime> runtime,
                                                                                platform::layout::Layout layout,
                                                                                std::shared_ptr<PolicyLiveProcesses> live,
                                                                                const Opener& open) {
    std::unique_ptr<PolicyMappingReportListener> listener(new PolicyMappingReportListener(std::move(layout)));
    listener->runtime_ = std::move(runtime);
    listener->live_ = std::move(live);
    auto reports = open ? open() : platform::proc::ExecutableMappingReports::open();
    if (!reports) {
        listener->runtime_->mappingReportsAvailable(false, std::strerror(reports.error()));
        return listener;
    }
    auto watcher = platform::dispatch::systemEventWatcher();
    if (!watcher) {
        listener->runtime_->mappingReportsAvailable(false, std::strerror(watcher.error()));
        return listener;
    }
    listener->reports_.emplace(std::move(*reports));
    listener->watcher_ = *watcher;
    auto* self = listener.get();
    for (const int descriptor : listener->reports_->descriptors()) {
        auto source = listener->watcher_->watchReadable(descriptor, listener->runtime_->execQueue(),
                                                        [self] { self->readReports(); });
        if (!source) {
            for (const auto& started : listener->sources_) {
                started->cancel();
            }
            listener->sources_.clear();
            listener->reports_.reset();
            listener->runtime_->mappingReportsAvailable(false, std::strerror(source.error()));
            return listener;
        }
        listener->sources_.push_back(std::move(*source));
    }
    if (listener->live_) {
        listener->live_->mappingsReported(true);
    }
    listener->runtime_->mappingReportsAvailable(true);
    return listener;
}

PolicyMappingReportListener::~PolicyMappingReportListener() {
    for (const auto& source : sources_) {
        source->cancel();
    }
}

void PolicyMappingReportListener::readReports() {
    if (!reports_) {
        return;
    }
    // At the exec path's priority, once per thread of the queue, as the exec reports' reader does: a
    // machine whose every core is busy must not make a mapped program outlive its mapping by more than
    // the wait for a core.
    thread_local bool raised = false;
    if (!raised) {
        raised = true;
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), PolicyExecReportListener::execPathNice);
    }
    std::vector<platform::proc::ExecutableMappingReports::Mapping> mapped;
    const auto read = reports_->read(recordsPerWake, [&](const auto& mapping) { mapped.push_back(mapping); });
    if (read.more) {
        // A ring wakes its reader once per wake-up: what is left is read next, behind the looks queued now.
        runtime_->execQueue()->async([this, weak = std::weak_ptr<int>(alive_)] {
            if (const auto alive = weak.lock()) {
                readReports();
            }
        });
    }
    // The table of live processes keeps what a scan saw of a quiet process; a mapping of code is a
    // change no counter shows, so the process (and a starter it may have mapped it for) is read again
    // at the next scan, with or without a session. Records the kernel dropped make that scan a walk.
    if (live_) {
        for (const auto& [pid, parent] : mapped) {
            live_->changed(pid);
            if (parent > 1) {
                live_->changed(parent);
            }
        }
        if (read.lost) {
            live_->lost();
        }
    }
    if (!runtime_->execReportsWanted()) {
        // No session: the rings are emptied and nothing else is looked at, not even whose the mappings
        // are. What the kernel dropped meanwhile concerns no session either.
        return;
    }
    if (read.lost) {
        runtime_->mappingReportsLost();
    }
    if (mapped.empty()) {
        // Most wake-ups bring only the machine's forks and exits, which the kernel writes to every ring
        // that follows mappings: they cost the read of the rings and nothing more.
        return;
    }
    // Only the users the scans judge: the rest of the machine's mappings (every program a build starts
    // maps its libraries) cost one read of their uid here and nothing more.
    const auto judged = PolicyJudgedUsers::of(layout_);
    std::vector<PolicyExecReport> reports;
    std::set<pid_t> queued;
    const auto add = [&](pid_t pid, std::optional<std::uint32_t> uid) {
        if (queued.insert(pid).second) {
            reports.push_back({pid, uid});
        }
    };
    const auto addIfJudged = [&](pid_t pid) {
        const auto uid = processEffectiveUID(pid);
        if (uid && judged.includes(*uid)) {
            add(pid, static_cast<std::uint32_t>(*uid));
        }
    };
    for (const auto& [pid, parent] : mapped) {
        const auto uid = processEffectiveUID(pid);
        if (!uid) {
            if (uid.error() != ENOENT && uid.error() != ESRCH) {
                add(pid, std::nullopt); // one that cannot be read is looked at, as a scan would
            } else if (parent > 1) {
                // Gone already, with nothing left to end: but a helper cloned to share another process's
                // address space maps code for it and ends, so the process that started it is looked at.
                addIfJudged(parent);
            }
            continue;
        }
        if (!judged.includes(*uid)) {
            continue;
        }
        add(pid, static_cast<std::uint32_t>(*uid));
        // Still there: its parent is looked at when the two share one address space, when the kernel cannot
        // say whether they do, and when it has ended already (an ended process has given up its address
        // space, so no comparison tells any more what it shared).
        const auto record = processRecord(pid);
        const pid_t starter = record ? record->parentPid : parent;
        if (starter > 1 &&
            (!record || record->hasEnded() || platform::proc::shareAddressSpace(pid, starter).value_or(true))) {
            addIfJudged(starter);
        }
    }
    runtime_->processesMappedCode(reports);
}

} // namespace quenlith::policyd
