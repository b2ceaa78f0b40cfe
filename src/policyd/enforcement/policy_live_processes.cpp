/*
 * One mutex guards a table that process reports edit as they arrive and that scans view through
 * beginPass. Each fork, change or exit raises a counter, and a pass keeps the count it began at,
 * so walked can reconcile a listing with reports that came in meanwhile, when the lock was not
 * held. A pass that walks must be followed by walked; until then the table vouches for nothing and
 * the next pass walks again. Family links are kept apart from the entries, so they outlast a
 * parent.
 */
#include "policyd/enforcement/policy_live_processes.hpp"

#include <algorithm>
#include <deque>

namespace quenlith::policyd {

void PolicyLiveProcesses::listening(bool listening) {
    platform::locks::LockGuard guard(mutex_);
    if (listening && !listening_) {
        walkNeeded_ = true; // what forked before is known only from /proc
    }
    listening_ = listening;
}

void PolicyLiveProcesses::mappingsReported(bool reported) {
    platform::locks::LockGuard guard(mutex_);
    mappingsReported_ = reported;
}

void PolicyLiveProcesses::forked(pid_t child, pid_t parent) {
    platform::locks::LockGuard guard(mutex_);
    ++sequence_;
    forget(child); // a pid used again, whose exit was dropped
    // The call to forget above may itself have just filed the pid here, if the old process had
    // children listed.
    if (const auto ended = endedParents_.find(child); ended != endedParents_.end()) {
        // An ended process's pid used again: what the old one forked is not the new one's.
        const pid_t oldParent = ended->second;
        endedParents_.erase(ended);
        children_.erase(child);
        detach(child, oldParent);
    }
    entries_[child] = Entry{parent, std::nullopt, sequence_};
    children_[parent].insert(child);
    changed_.insert(child);
    exitedDuringWalk_.erase(child);
}

void PolicyLiveProcesses::changed(pid_t pid) {
    platform::locks::LockGuard guard(mutex_);
    ++sequence_;
    auto [entry, added] = entries_.try_emplace(pid, Entry{0, std::nullopt, sequence_});
    entry->second.user.reset(); // it may run as another user now
    changed_.insert(pid);
    exitedDuringWalk_.erase(pid);
}

void PolicyLiveProcesses::exited(pid_t pid) {
    platform::locks::LockGuard guard(mutex_);
    ++sequence_;
    forget(pid);
    if (walking_) {
        exitedDuringWalk_.insert(pid);
    }
}

void PolicyLiveProcesses::forget(pid_t pid) {
    changed_.erase(pid);
    const auto found = entries_.find(pid);
    if (found == entries_.end()) {
        return;
    }
    const pid_t parent = found->second.parent;
    entries_.erase(found);
    // What it forked stays listed under it while that runs, for a family search from it.
    if (const auto own = children_.find(pid); own != children_.end()) {
        // A set in children_ is never empty, as detach erases it with its last pid, so finding one
        // means a descendant is still listed.
        endedParents_[pid] = parent;
        return;
    }
    detach(pid, parent);
}

void PolicyLiveProcesses::detach(pid_t pid, pid_t parent) {
    // Example: 10 forked 20, which forked 30, and 10 and 20 have ended. When 30 exits, the set of
    // 20 empties and goes, then 20 leaves the set of 10, which goes too, and so on up to a parent
    // that runs or still has others listed.
    for (;;) {
        const auto siblings = children_.find(parent);
        if (siblings == children_.end()) {
            return;
        }
        siblings->second.erase(pid);
        if (!siblings->second.empty()) {
            return;
        }
        children_.erase(siblings);
        const auto ended = endedParents_.find(parent);
        if (ended == endedParents_.end()) {
            return; // a parent that runs
        }
        pid = parent;
        parent = ended->second;
        endedParents_.erase(ended);
    }
}

void PolicyLiveProcesses::lost() {
    platform::locks::LockGuard guard(mutex_);
    walkNeeded_ = true;
}

PolicyLiveProcesses::Pass PolicyLiveProcesses::beginPass(Clock::time_point now) {
    platform::locks::LockGuard guard(mutex_);
    Pass pass;
    pass.began = now;
    pass.sequence = sequence_;
    pass.mappings = mappingsReported_;
    pass.changed = std::move(changed_);
    // A moved-from set has unspecified contents; clearing it makes sure each change goes to one
    // pass only.
    changed_.clear();
    // A walk that never finished (its list could not be read) is made again.
    const bool vouched = listening_ && !walkNeeded_ && !walking_ && nextCheck_;
    pass.walk = !vouched || now >= *nextCheck_;
    pass.check = pass.walk && vouched;
    if (pass.walk) {
        // Cleared when the walk begins, not in walked, so that a loss reported during the walk
        // sets it again and forces another.
        walkNeeded_ = false;
        walking_ = listening_;
        exitedDuringWalk_.clear();
    }
    if (!pass.walk || pass.check) {
        pass.pids.reserve(entries_.size());
        for (const auto& [pid, entry] : entries_) {
            pass.pids.push_back(pid);
        }
        // The pass's vouches method does a binary search in this list, but only for a check.
        if (pass.check) {
            std::sort(pass.pids.begin(), pass.pids.end());
        }
    }
    return pass;
}

void PolicyLiveProcesses::walked(const Pass& pass, std::span<const pid_t> listed, Clock::time_point now) {
    platform::locks::LockGuard guard(mutex_);
    if (!pass.walk || !walking_) {
        return; // the reports did not flow when it began: the next scan walks again
    }
    walking_ = false;
    const std::unordered_set<pid_t> live(listed.begin(), listed.end());
    // Collected first, because forget erases from the map being iterated. For a pass begun at
    // count 100, an unlisted entry from 90 is dropped and one from 101 stays.
    std::vector<pid_t> ended;
    for (const auto& [pid, entry] : entries_) {
        // What came after the walk began may have come after its list was read.
        if (entry.sequence <= pass.sequence && !live.contains(pid)) {
            ended.push_back(pid);
        }
    }
    for (const pid_t pid : ended) {
        forget(pid);
    }
    for (const pid_t pid : listed) {
        if (!exitedDuringWalk_.contains(pid)) {
            // An entry already present keeps its parent and user. A new one gets parent 0, as the
            // listing names none, and the pass's count, so a later walk can drop it.
            entries_.try_emplace(pid, Entry{0, std::nullopt, pass.sequence});
        }
    }
    exitedDuringWalk_.clear();
    const auto took = std::max(now - pass.began, Clock::duration::zero());
    // With the default interval, a walk of 0.1 s gives 4 s, raised to 10 s; a walk of 1 s puts the
    // next check 40 s away.
    nextCheck_ = now + std::max<Clock::duration>(minimumCheckInterval_, took * checkCostShare);
}

bool PolicyLiveProcesses::complete() const {
    platform::locks::LockGuard guard(mutex_);
    return listening_ && !walkNeeded_ && !walking_ && nextCheck_.has_value();
}

std::optional<uid_t> PolicyLiveProcesses::userOf(pid_t pid) const {
    platform::locks::LockGuard guard(mutex_);
    const auto found = entries_.find(pid);
    return found == entries_.end() ? std::nullopt : found->second.user;
}

std::vector<std::optional<uid_t>> PolicyLiveProcesses::usersOf(std::span<const pid_t> pids) const {
    std::vector<std::optional<uid_t>> users;
    users.reserve(pids.size());
    platform::locks::LockGuard guard(mutex_);
    for (const pid_t pid : pids) {
        const auto found = entries_.find(pid);
        users.push_back(found == entries_.end() ? std::nullopt : found->second.user);
    }
    return users;
}

void PolicyLiveProcesses::rememberUser(pid_t pid, uid_t uid) {
    platform::locks::LockGuard guard(mutex_);
    // While a change is waiting for the next pass, the user just read may predate it, so it is not
    // kept.
    if (const auto found = entries_.find(pid); found != entries_.end() && !changed_.contains(pid)) {
        found->second.user = uid;
    }
}

std::vector<pid_t> PolicyLiveProcesses::descendantsOf(pid_t pid, std::size_t limit) const {
    platform::locks::LockGuard guard(mutex_);
    std::vector<pid_t> found;
    std::unordered_set<pid_t> visited{pid};
    std::deque<pid_t> next{pid};
    while (!next.empty() && found.size() < limit) {
        const auto children = children_.find(next.front());
        next.pop_front();
        if (children == children_.end()) {
            continue;
        }
        for (const pid_t child : children->second) {
            // The search goes level by level, so the limit cuts off the most distant descendants
            // first. An ended process is not returned but is still searched through, and the
            // visited set keeps a reused pid from causing a loop.
            if (found.size() < limit && visited.insert(child).second) {
                if (entries_.contains(child)) {
                    found.push_back(child);
                }
                next.push_back(child);
            }
        }
    }
    return found;
}

std::size_t PolicyLiveProcesses::size() const {
    platform::locks::LockGuard guard(mutex_);
    return entries_.size();
}

} // namespace quenlith::policyd
