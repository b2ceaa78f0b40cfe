/*
 * Keeps one entry per pid, stamped with the number of the scan that last looked at it in full and
 * of the scan that last settled its outcome. A scan calls beginScan first, which advances that
 * number and picks the full looks. It then asks for what is known under a pid and key, stores what
 * it had to work out anew, and ends with endScan, which drops the pids no longer listed. Each
 * public call takes the one mutex for itself, so two workers can interleave calls, and results
 * come back as copies.
 */
#include "policyd/enforcement/policy_seen_processes.hpp"

#include <algorithm>
#include <unordered_set>

namespace quenlith::policyd {

void PolicySeenProcesses::beginScan(const std::string& fingerprint, std::size_t reverifications) {
    platform::locks::LockGuard guard(mutex_);
    if (fingerprint != fingerprint_) {
        entries_.clear();
        fingerprint_ = fingerprint;
    }
    ++scan_;
    // The oldest looks first (the lower pid first among looks as old), so that the budget goes round
    // every unchanged process in turn rather than to the same first ones each time they fall due.
    std::vector<std::pair<std::uint64_t, pid_t>> due;
    for (const auto& [pid, entry] : entries_) {
        // An entry verified at scan 4 falls due from scan 20 on, since 20 - 4 = 16.
        if (scan_ - entry.verifiedScan >= reverifyAfterScans) {
            due.emplace_back(entry.verifiedScan, pid);
        }
    }
    if (due.size() > reverifications) {
        // Only a partition is needed: the chosen pairs end up in front in no order, which is
        // enough because they go into a set.
        std::nth_element(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(reverifications), due.end());
        due.resize(reverifications);
    }
    // Full looks the last scan did not get to are dropped here without loss: their verifiedScan
    // did not move, so they are still among the oldest and compete again.
    due_.clear();
    for (const auto& [verified, pid] : due) {
        due_.insert(pid);
    }
}

std::optional<PolicySeenProcesses::Grouping> PolicySeenProcesses::grouping(pid_t pid, const Key& key) {
    platform::locks::LockGuard guard(mutex_);
    const auto found = entries_.find(pid);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    Entry& entry = found->second;
    if (entry.key != key) {
        due_.erase(pid);
        entries_.erase(found); // another process, or another program
        return std::nullopt;
    }
    // Erasing the entry makes the caller work the process out from scratch, and the entry it then
    // stores carries this scan as its verifiedScan.
    if (due_.erase(pid) != 0) {
        entries_.erase(found);
        return std::nullopt;
    }
    return entry.grouping;
}

void PolicySeenProcesses::rememberGrouping(pid_t pid, const Key& key, Grouping grouping) {
    platform::locks::LockGuard guard(mutex_);
    Entry& entry = entries_[pid];
    // With an unchanged key, the group and observations already stored survive a new grouping.
    if (entry.key != key) {
        entry = Entry{key, std::nullopt, std::nullopt, {}, scan_};
    }
    entry.grouping = std::move(grouping);
    entry.verifiedScan = scan_;
}

std::optional<std::vector<policy::PolicyProcessObservation>> PolicySeenProcesses::observations(
    pid_t pid, const Key& key, const std::string& group) {
    platform::locks::LockGuard guard(mutex_);
    const auto found = entries_.find(pid);
    // An entry without an outcome has no group, which compares unequal to every string, so it
    // misses here too.
    if (found == entries_.end() || found->second.key != key || found->second.group != group) {
        return std::nullopt;
    }
    // Reusing an outcome counts as settling it, which lets the next scan's settle keep it.
    found->second.settledScan = scan_;
    return found->second.observations;
}

void PolicySeenProcesses::rememberObservations(pid_t pid, const Key& key, const std::string& group,
                                               std::vector<policy::PolicyProcessObservation> observations) {
    platform::locks::LockGuard guard(mutex_);
    Entry& entry = entries_[pid];
    if (entry.key != key) {
        entry = Entry{key, std::nullopt, std::nullopt, {}, scan_};
    }
    entry.group = group;
    entry.observations = std::move(observations);
    entry.settledScan = scan_;
}

void PolicySeenProcesses::rememberOutside(pid_t pid, const Key& key) {
    platform::locks::LockGuard guard(mutex_);
    const auto found = entries_.find(pid);
    if (found == entries_.end() || found->second.key != key) {
        return;
    }
    // An empty string means settled in no group, while an absent value means no outcome yet;
    // settle accepts only the first.
    found->second.group = std::string();
    found->second.observations.clear();
    found->second.settledScan = scan_;
}

std::vector<bool> PolicySeenProcesses::settle(std::span<const pid_t> pids) {
    std::vector<bool> settled(pids.size(), false);
    platform::locks::LockGuard guard(mutex_);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto found = entries_.find(pids[i]);
        if (found == entries_.end() || due_.contains(pids[i])) {
            continue;
        }
        // An outcome stamped 7 holds in scan 8, but in scan 9 only if scan 8 stamped it again.
        // Zero needs its own test: in scan 1, 0 + 1 would equal the scan number.
        Entry& entry = found->second;
        // Only an outcome the scan just before made or kept: one that scan did not settle may be stale.
        if (!entry.group || entry.settledScan == 0 || entry.settledScan + 1 != scan_) {
            continue;
        }
        entry.settledScan = scan_;
        settled[i] = true;
    }
    return settled;
}

void PolicySeenProcesses::settledObservations(std::span<const pid_t> pids,
                                              std::vector<policy::PolicyProcessObservation>& out) const {
    platform::locks::LockGuard guard(mutex_);
    for (const pid_t pid : pids) {
        const auto found = entries_.find(pid);
        if (found != entries_.end() && found->second.settledScan == scan_) {
            out.insert(out.end(), found->second.observations.begin(), found->second.observations.end());
        }
    }
}

std::optional<PolicySeenProcesses::Key> PolicySeenProcesses::keyOf(pid_t pid) const {
    platform::locks::LockGuard guard(mutex_);
    const auto found = entries_.find(pid);
    return found == entries_.end() ? std::nullopt : std::optional(found->second.key);
}

void PolicySeenProcesses::forget(pid_t pid) {
    platform::locks::LockGuard guard(mutex_);
    entries_.erase(pid);
    // A pid left in the set would make grouping discard an entry stored for it later in this scan.
    due_.erase(pid);
}

std::vector<pid_t> PolicySeenProcesses::newFirst(std::span<const pid_t> listed) const {
    std::vector<pid_t> ordered;
    std::vector<pid_t> known;
    ordered.reserve(listed.size());
    platform::locks::LockGuard guard(mutex_);
    for (const pid_t pid : listed) {
        (entries_.contains(pid) ? known : ordered).push_back(pid);
    }
    ordered.insert(ordered.end(), known.begin(), known.end());
    return ordered;
}

void PolicySeenProcesses::endScan(std::span<const pid_t> listed) {
    // A sorted copy rather than a set: one allocation, however many processes a user keeps.
    std::vector<pid_t> live(listed.begin(), listed.end());
    // The binary search below needs this order, and sorting before the lock is taken keeps the
    // hold short.
    std::sort(live.begin(), live.end());
    platform::locks::LockGuard guard(mutex_);
    std::erase_if(entries_,
                  [&](const auto& entry) { return !std::binary_search(live.begin(), live.end(), entry.first); });
}

std::size_t PolicySeenProcesses::size() const {
    platform::locks::LockGuard guard(mutex_);
    return entries_.size();
}

} // namespace quenlith::policyd
