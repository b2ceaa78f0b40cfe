#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "policyd/session_runtime/policy_runtime.hpp"

// The early look: a process the kernel reports to run a new program is judged as a scan would judge
// it, on a queue of its own, instead of waiting up to a tick for the next scan. The scans stay the
// backstop and the only source of the status's coverage: what the early look could not judge, a report
// the kernel dropped or one that found too many waiting is met by the next scan, which sees every
// process anyway. So the work is bounded by design: at most `maximumPendingExecs` processes wait, a
// look takes at most `execsPerLook` of them and holds the state lock only to take them and to apply
// what it found, and a flood of execs never stands between the tick and its scan.
namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyProcessObservation;

namespace {

// Lost reports are said at most this often in the log (they are all counted).
constexpr double kLostReportLogSeconds = 30.0;

} // namespace

void PolicyRuntime::execReportsAvailable(bool available, std::string_view why) {
    LockedSection section(*this);
    auto& exec = execReports_;
    if (exec.counts.available == available && exec.told) {
        return;
    }
    exec.told = true;
    exec.counts.available = available;
    if (available) {
        diagnosticLogger_.info("event=exec_reports state=listening");
    } else {
        diagnosticLogger_.error(fmt::format("event=exec_reports state=unavailable reason={} scans=tick_only",
                                            platform::log::quotedValue(why)));
    }
}

bool PolicyRuntime::sessionEnforcesLocked() {
    const auto& record = session_.record;
    return !session_.stopped && record && record->active &&
           (record->phase == PolicyPhase::arming || record->phase == PolicyPhase::active) && currentRemainingMS() > 0;
}

void PolicyRuntime::processesExecuted(std::span<const std::int32_t> pids) {
    if (pids.empty()) {
        return;
    }
    LockedSection section(*this);
    auto& exec = execReports_;
    exec.counts.reported += pids.size();
    if (!sessionEnforcesLocked()) {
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
        execQueue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->lookAtExecs();
            }
        });
    }
}

void PolicyRuntime::execReportsLost() {
    LockedSection section(*this);
    auto& exec = execReports_;
    ++exec.counts.lost;
    if (!exec.lostLoggedUptime || uptime() - *exec.lostLoggedUptime >= kLostReportLogSeconds) {
        exec.lostLoggedUptime = uptime();
        diagnosticLogger_.error(fmt::format("event=exec_reports_lost count={} scans=next_tick", exec.counts.lost));
    }
}

void PolicyRuntime::lookAtExecs() {
    std::vector<std::int32_t> pids;
    std::set<std::string> requirements;
    std::set<std::string> executableHashes;
    std::string sessionID;
    std::int64_t revision = 0;
    {
        LockedSection section(*this);
        auto& exec = execReports_;
        if (!sessionEnforcesLocked() || exec.pending.empty()) {
            exec.pending.clear();
            exec.looking = false;
            return;
        }
        while (!exec.pending.empty() && pids.size() < execsPerLook) {
            pids.push_back(*exec.pending.begin());
            exec.pending.erase(exec.pending.begin());
        }
        const auto request = scanRequestLocked();
        requirements = request.requirements;
        executableHashes = request.executableHashes;
        sessionID = session_.record->active->sessionID;
        revision = session_.record->sessionRevision;
    }

    const auto coverage = processes_->coverageOf(pids, requirements, executableHashes);

    LockedSection section(*this);
    auto& exec = execReports_;
    if (coverage && sessionEnforcesLocked() && session_.record->active->sessionID == sessionID &&
        session_.record->sessionRevision == revision) {
        exec.counts.judged += pids.size();
        applyEarlyObservations(coverage->observations, sessionID, revision);
    }
    if (exec.pending.empty()) {
        exec.looking = false;
        return;
    }
    // Another look for what came meanwhile, queued behind whatever else waits.
    execQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->lookAtExecs();
        }
    });
}

void PolicyRuntime::applyEarlyObservations(const std::vector<PolicyProcessObservation>& observations,
                                           const std::string& sessionID, std::int64_t revision) {
    const auto& active = *session_.record->active;
    for (const auto& observation : observations) {
        if (!eligibility_->shouldBlock(observation, active.appPolicy, active.mode,
                                       static_cast<std::int32_t>(::getpid()))) {
            continue;
        }
        diagnosticLogger_.info(fmt::format("event=exec_blocked pid={}", observation.pid));
        if (termination_.isPending(observation.pid)) {
            continue; // a scan was first
        }
        // Marked with the time it was taken, so that a scan that began before it does not settle it.
        termination_.terminate(observation, sessionID, revision, false, false, uptime());
        ++execReports_.counts.ended;
        enforcementState_.applicationEnforcementHealthy = false;
    }
}

} // namespace quenlith::policyd
