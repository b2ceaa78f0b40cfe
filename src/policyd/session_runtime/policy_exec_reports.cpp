/*
 * Carries reported pids through two judging stages, look() on the exec queue and wholeLook() on
 * the look queue. Each stage takes a batch plus the session's id and revision under the state
 * lock, inspects the processes with the lock released, then locks again and applies the result
 * only if that session and revision are still in force. Signal tasks collected there run after the
 * second section closes. The flags looking and wholeLooking keep one task per stage queued or
 * running: a task that finds more waiting queues its successor, otherwise it clears its flag.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policyd/session_runtime/policy_exec_reports.hpp"

namespace quenlith::policyd {

using policy::PolicyProcessObservation;

namespace {

// Lost and overflowing reports are said at most this often in the log (they are all counted).
constexpr double kLostReportLogSeconds = 30.0;

// A report's place in the queue: its user, or -1 for one whose user could not be read.
std::int64_t queueOf(const PolicyExecReport& report) {
    // Widening to 64 bits keeps -1 apart from real users: uid 4294967295 stays 4294967295 and
    // never shares the unknown user's queue.
    return report.uid ? static_cast<std::int64_t>(*report.uid) : -1;
}

} // namespace

PolicyExecReports::PolicyExecReports(Dependencies dependencies)
    : host_(dependencies.host),
      termination_(dependencies.termination),
      execQueue_(std::move(dependencies.execQueue)),
      lookQueue_(std::move(dependencies.lookQueue)),
      processes_(std::move(dependencies.processes)),
      eligibility_(std::move(dependencies.eligibility)),
      logger_(std::move(dependencies.logger)) {}

void PolicyExecReports::available(bool available, std::string_view why) {
    PolicyLockedSection section(host_);
    auto& exec = state_;
    // The told flag lets the first call through even when it matches the initial value, so the
    // starting state is logged once; afterwards only a change is.
    if (exec.counts.available == available && exec.told) {
        return;
    }
    exec.told = true;
    exec.counts.available = available;
    if (available) {
        logger_.info("event=exec_reports state=listening");
    } else {
        logger_.error(fmt::format(
            "event=exec_reports state=unavailable reason={} scans=tick_walks_proc", platform::log::quotedValue(why)));
    }
}

bool PolicyExecReports::sessionEnforces() const {
    return host_.enforcedRecord() != nullptr;
}

void PolicyExecReports::executed(std::span<const PolicyExecReport> reports) {
    if (reports.empty()) {
        return;
    }
    PolicyLockedSection section(host_);
    // Counted before lookSoon() checks for a session, so this total also holds reports that arrive
    // outside one and repeats of a pid that already waits.
    state_.counts.reported += reports.size();
    lookSoon(reports);
}

void PolicyExecReports::lookSoon(std::span<const PolicyExecReport> reports) {
    auto& exec = state_;
    if (reports.empty() || !sessionEnforces()) {
        return; // nothing is blocked outside a session
    }
    // Refusals are summed so that the batch makes one overflowed() call; reports evicted to make
    // room are counted inside enqueue() instead.
    std::size_t left = 0;
    for (const PolicyExecReport& report : reports) {
        if (!enqueue(report)) {
            ++left;
        }
    }
    if (left != 0) {
        overflowed(left);
    }
    // While looking is set, the queued or running look() checks pendingPids again under the lock
    // before it finishes, so it will find these pids without a second task.
    if (!exec.looking && !exec.pendingPids.empty()) {
        exec.looking = true;
        queueLook();
    }
}

bool PolicyExecReports::enqueue(const PolicyExecReport& report) {
    auto& exec = state_;
    // A repeated pid keeps its first place, under the user of its first report. Once takeForLook()
    // has removed it, a new report queues it again.
    if (exec.pendingPids.contains(report.pid)) {
        return true; // it waits already
    }
    const std::int64_t user = queueOf(report);
    if (exec.pendingPids.size() >= maximumPendingExecs) {
        // Full: the user with the most waiting gives up its newest, unless that is this user.
        auto largest = exec.pending.begin();
        // The strict comparison settles a tie in favour of the lowest user key.
        for (auto it = exec.pending.begin(); it != exec.pending.end(); ++it) {
            if (it->second.size() > largest->second.size()) {
                largest = it;
            }
        }
        const auto own = exec.pending.find(user);
        const std::size_t ownWaiting = own == exec.pending.end() ? 0 : own->second.size();
        // Eviction must narrow the gap, not just reverse it. With 5 waiting against this user's 4,
        // 5 <= 5 refuses the report; with 6 against 4, one is evicted and both end at 5. When this
        // user is itself the largest, the test also refuses.
        if (largest == exec.pending.end() || largest->second.size() <= ownWaiting + 1) {
            return false;
        }
        // The largest list has at least two entries here, so popping one cannot leave an empty
        // list in pending, which takeForLook() relies on when it calls front(). The pid has to
        // leave pendingPids as well, or later reports of it would be taken for duplicates.
        exec.pendingPids.erase(largest->second.back());
        largest->second.pop_back();
        overflowed(1);
    }
    exec.pending[user].push_back(report.pid);
    exec.pendingPids.insert(report.pid);
    return true;
}

std::vector<std::int32_t> PolicyExecReports::takeForLook() {
    auto& exec = state_;
    std::vector<std::int32_t> pids;
    while (pids.size() < execsPerLook && !exec.pending.empty()) {
        // The user after the last one taken from, in turn.
        auto next = exec.lastUser ? exec.pending.upper_bound(*exec.lastUser) : exec.pending.begin();
        if (next == exec.pending.end()) {
            next = exec.pending.begin();
        }
        exec.lastUser = next->first;
        const std::int32_t pid = next->second.front();
        next->second.pop_front();
        // Dropping an emptied list keeps front() valid on the next round and lets the loop
        // condition tell when nothing waits.
        if (next->second.empty()) {
            exec.pending.erase(next);
        }
        exec.pendingPids.erase(pid);
        pids.push_back(pid);
    }
    return pids;
}

void PolicyExecReports::overflowed(std::size_t count) {
    auto& exec = state_;
    exec.counts.deferred += count;
    // The first overflow is logged at once, as no time is stored yet. Later ones inside the
    // interval stay silent, but the next line shows the running total, which includes them.
    if (!exec.overflowLoggedUptime || host_.uptime() - *exec.overflowLoggedUptime >= kLostReportLogSeconds) {
        exec.overflowLoggedUptime = host_.uptime();
        logger_.error(fmt::format("event=exec_reports_overflow waiting={} deferred={} scans=next_tick",
                                  exec.pendingPids.size(), exec.counts.deferred));
    }
}

void PolicyExecReports::lost() {
    PolicyLockedSection section(host_);
    auto& exec = state_;
    // Adds one per call; the call carries no number of dropped reports.
    ++exec.counts.lost;
    if (!exec.lostLoggedUptime || host_.uptime() - *exec.lostLoggedUptime >= kLostReportLogSeconds) {
        exec.lostLoggedUptime = host_.uptime();
        logger_.error(
            fmt::format("event=exec_reports_lost count={} scans=next_tick", exec.counts.lost));
    }
}

void PolicyExecReports::look() {
    std::vector<std::int32_t> pids;
    std::set<std::string> requirements;
    std::string sessionID;
    std::int64_t revision = 0;
    {
        PolicyLockedSection section(host_);
        auto& exec = state_;
        // What still waits is dropped when no session enforces, and clearing looking lets the next
        // lookSoon() start a fresh task.
        if (!sessionEnforces() || exec.pendingPids.empty()) {
            exec.pending.clear();
            exec.pendingPids.clear();
            exec.looking = false;
            return;
        }
        pids = takeForLook();
        // Copied out together with the id and revision, because the inspection below runs without
        // the lock and the host's state may change meanwhile.
        requirements = host_.scanRequest().requirements;
        const auto* record = host_.enforcedRecord();
        sessionID = record->active->sessionID;
        revision = record->sessionRevision;
    }

    const auto started = processes_->startedImagesOf(pids, requirements);

    std::vector<platform::dispatch::Task> signals;
    {
        PolicyLockedSection section(host_);
        auto& exec = state_;
        const auto* record = host_.enforcedRecord();
        // Results gathered for another session or revision are discarded, since they were read
        // against that one's requirements. The batch is not put back in the queue.
        if (record && record->active->sessionID == sessionID && record->sessionRevision == revision) {
            const auto ended = exec.counts.ended;
            signals = applyEarlyObservations(started, sessionID, revision);
            // Only processes ended here count as judged now; the rest are counted by wholeLook().
            // If 3 of 16 are ended, judged grows by 3, and the up to 13 handed on are added later.
            exec.counts.judged += exec.counts.ended - ended;
            // Has to follow applyEarlyObservations(): it leaves out pids whose termination is
            // pending, including those just marked.
            awaitWholeLook(pids);
        }
        if (exec.pendingPids.empty()) {
            exec.looking = false;
        } else {
            // Another look for what came meanwhile, queued behind whatever else waits.
            queueLook();
        }
    }
    // The first signals go out from here, without the lock: each checks under it again that it may act.
    for (const auto& signal : signals) {
        signal();
    }
}

void PolicyExecReports::awaitWholeLook(const std::vector<std::int32_t>& pids) {
    auto& exec = state_;
    termination_.expectLocked();
    std::size_t left = 0;
    for (const std::int32_t pid : pids) {
        if (termination_.isPending(pid)) {
            continue; // ended by its image, or by a scan that was first
        }
        // This list has its own limit and does no eviction: when it is full, the pids arriving now
        // are the ones left out.
        if (exec.awaitingWholeLook.size() >= maximumPendingExecs) {
            ++left;
            continue;
        }
        exec.awaitingWholeLook.push_back(pid);
    }
    if (left != 0) {
        overflowed(left);
    }
    if (!exec.wholeLooking && !exec.awaitingWholeLook.empty()) {
        exec.wholeLooking = true;
        queueWholeLook();
    }
}

void PolicyExecReports::wholeLook() {
    std::vector<std::int32_t> pids;
    std::set<std::string> requirements;
    std::set<std::string> executableHashes;
    std::string sessionID;
    std::int64_t revision = 0;
    {
        PolicyLockedSection section(host_);
        auto& exec = state_;
        if (!sessionEnforces() || exec.awaitingWholeLook.empty()) {
            exec.awaitingWholeLook.clear();
            exec.wholeLooking = false;
            return;
        }
        // Plain arrival order is enough here, as takeForLook() has already interleaved the users.
        while (pids.size() < execsPerLook && !exec.awaitingWholeLook.empty()) {
            pids.push_back(exec.awaitingWholeLook.front());
            exec.awaitingWholeLook.pop_front();
        }
        auto request = host_.scanRequest();
        requirements = std::move(request.requirements);
        executableHashes = std::move(request.executableHashes);
        const auto* record = host_.enforcedRecord();
        sessionID = record->active->sessionID;
        revision = record->sessionRevision;
    }

    const auto coverage = processes_->coverageOf(pids, requirements, executableHashes);

    std::vector<platform::dispatch::Task> signals;
    {
        PolicyLockedSection section(host_);
        auto& exec = state_;
        const auto* record = host_.enforcedRecord();
        // Without coverage nothing is applied or counted, and the pids are not queued again.
        if (coverage && record && record->active->sessionID == sessionID && record->sessionRevision == revision) {
            exec.counts.judged += pids.size();
            signals = applyEarlyObservations(coverage->observations, sessionID, revision);
        }
        // Runs whether or not the results were applied, so that pids added during the inspection
        // still get their look.
        if (exec.awaitingWholeLook.empty()) {
            exec.wholeLooking = false;
        } else {
            queueWholeLook();
        }
    }
    for (const auto& signal : signals) {
        signal();
    }
}

void PolicyExecReports::queueLook() {
    // The runtime composes these reports: while it lives, so do they.
    execQueue_->async([this, weak = host_.lifetime()] {
        if (const auto alive = weak.lock()) {
            look();
        }
    });
}

void PolicyExecReports::queueWholeLook() {
    lookQueue_->async([this, weak = host_.lifetime()] {
        if (const auto alive = weak.lock()) {
            wholeLook();
        }
    });
}

std::vector<platform::dispatch::Task> PolicyExecReports::applyEarlyObservations(
    const std::vector<PolicyProcessObservation>& observations, const std::string& sessionID, std::int64_t revision) {
    std::vector<platform::dispatch::Task> signals;
    // The record is dereferenced unchecked: the caller must have found it non-null and matching
    // sessionID and revision in the same locked section.
    const auto& active = *host_.enforcedRecord()->active;
    termination_.expectLocked();
    for (const auto& observation : observations) {
        if (!eligibility_->shouldBlock(observation, active.appPolicy, active.mode,
                                                static_cast<std::int32_t>(::getpid()))) {
            continue;
        }
        // Logged before the pending check, so a process that a scan is already ending gets this
        // line too without adding to counts.ended.
        logger_.info(fmt::format("event=exec_blocked pid={}", observation.pid));
        if (termination_.isPending(observation.pid)) {
            continue; // a scan was first
        }
        // Marked with the time it was taken, so that a scan that began before it does not settle it.
        platform::dispatch::Task first;
        termination_.terminate(observation, sessionID, revision, false, false, host_.uptime(), &first);
        // The task may come back empty; the process counts as ended either way.
        if (first) {
            signals.push_back(std::move(first));
        }
        ++state_.counts.ended;
        host_.applicationsUnsettled();
    }
    return signals;
}

} // namespace quenlith::policyd
