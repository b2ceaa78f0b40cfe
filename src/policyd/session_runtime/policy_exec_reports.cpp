#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "policyd/session_runtime/policy_exec_reports.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyProcessObservation;

namespace {

// Lost reports are said at most this often in the log (they are all counted).
constexpr double kLostReportLogSeconds = 30.0;

} // namespace

PolicyExecReports::PolicyExecReports(PolicyRuntime& runtime, std::shared_ptr<platform::dispatch::Queue> execQueue)
    : runtime_(runtime), execQueue_(std::move(execQueue)) {}

void PolicyExecReports::available(bool available, std::string_view why) {
    PolicyRuntime::LockedSection section(runtime_);
    auto& exec = state_;
    if (exec.counts.available == available && exec.told) {
        return;
    }
    exec.told = true;
    exec.counts.available = available;
    if (available) {
        runtime_.diagnosticLogger_.info("event=exec_reports state=listening");
    } else {
        runtime_.diagnosticLogger_.error(fmt::format(
            "event=exec_reports state=unavailable reason={} scans=tick_only", platform::log::quotedValue(why)));
    }
}

bool PolicyExecReports::sessionEnforces() const {
    const auto& record = runtime_.session_.record;
    return !runtime_.session_.stopped && record && record->active &&
           (record->phase == PolicyPhase::arming || record->phase == PolicyPhase::active) &&
           runtime_.currentRemainingMS() > 0;
}

void PolicyExecReports::executed(std::span<const std::int32_t> pids) {
    if (pids.empty()) {
        return;
    }
    PolicyRuntime::LockedSection section(runtime_);
    auto& exec = state_;
    exec.counts.reported += pids.size();
    if (!sessionEnforces()) {
        return; // nothing is blocked outside a session
    }
    for (const std::int32_t pid : pids) {
        if (exec.pending.size() >= maximumPendingExecs && !exec.pending.contains(pid)) {
            ++exec.counts.deferred; // the next scan judges it
            continue;
        }
        exec.pending.insert(pid);
    }
    if (!exec.looking && !exec.pending.empty()) {
        exec.looking = true;
        execQueue_->async([weak = runtime_.weak_from_this()] {
            if (auto self = weak.lock()) {
                self->execReports_.look();
            }
        });
    }
}

void PolicyExecReports::lost() {
    PolicyRuntime::LockedSection section(runtime_);
    auto& exec = state_;
    ++exec.counts.lost;
    if (!exec.lostLoggedUptime || runtime_.uptime() - *exec.lostLoggedUptime >= kLostReportLogSeconds) {
        exec.lostLoggedUptime = runtime_.uptime();
        runtime_.diagnosticLogger_.error(
            fmt::format("event=exec_reports_lost count={} scans=next_tick", exec.counts.lost));
    }
}

void PolicyExecReports::look() {
    std::vector<std::int32_t> pids;
    std::set<std::string> requirements;
    std::set<std::string> executableHashes;
    std::string sessionID;
    std::int64_t revision = 0;
    {
        PolicyRuntime::LockedSection section(runtime_);
        auto& exec = state_;
        if (!sessionEnforces() || exec.pending.empty()) {
            exec.pending.clear();
            exec.looking = false;
            return;
        }
        while (!exec.pending.empty() && pids.size() < execsPerLook) {
            pids.push_back(*exec.pending.begin());
            exec.pending.erase(exec.pending.begin());
        }
        const auto request = runtime_.scanRequestLocked();
        requirements = request.requirements;
        executableHashes = request.executableHashes;
        sessionID = runtime_.session_.record->active->sessionID;
        revision = runtime_.session_.record->sessionRevision;
    }

    const auto coverage = runtime_.processes_->coverageOf(pids, requirements, executableHashes);

    std::vector<platform::dispatch::Task> signals;
    {
        PolicyRuntime::LockedSection section(runtime_);
        auto& exec = state_;
        if (coverage && sessionEnforces() && runtime_.session_.record->active->sessionID == sessionID &&
            runtime_.session_.record->sessionRevision == revision) {
            exec.counts.judged += pids.size();
            signals = applyEarlyObservations(coverage->observations, sessionID, revision);
        }
        if (exec.pending.empty()) {
            exec.looking = false;
        } else {
            // Another look for what came meanwhile, queued behind whatever else waits.
            execQueue_->async([weak = runtime_.weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->execReports_.look();
                }
            });
        }
    }
    // The first signals go out from here, without the lock: each checks under it again that it may act.
    for (const auto& signal : signals) {
        signal();
    }
}

std::vector<platform::dispatch::Task> PolicyExecReports::applyEarlyObservations(
    const std::vector<PolicyProcessObservation>& observations, const std::string& sessionID, std::int64_t revision) {
    std::vector<platform::dispatch::Task> signals;
    const auto& active = *runtime_.session_.record->active;
    for (const auto& observation : observations) {
        if (!runtime_.eligibility_->shouldBlock(observation, active.appPolicy, active.mode,
                                                static_cast<std::int32_t>(::getpid()))) {
            continue;
        }
        runtime_.diagnosticLogger_.info(fmt::format("event=exec_blocked pid={}", observation.pid));
        if (runtime_.termination_.isPending(observation.pid)) {
            continue; // a scan was first
        }
        // Marked with the time it was taken, so that a scan that began before it does not settle it.
        platform::dispatch::Task first;
        runtime_.termination_.terminate(observation, sessionID, revision, false, false, runtime_.uptime(), &first);
        if (first) {
            signals.push_back(std::move(first));
        }
        ++state_.counts.ended;
        runtime_.enforcementState_.applicationEnforcementHealthy = false;
    }
    return signals;
}

} // namespace quenlith::policyd
