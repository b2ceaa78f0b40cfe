#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"

namespace quenlith::policyd {

// The machine's processes as the kernel's process reports keep them (a fork adds one, an exit takes it
// away, an exec or a change of user marks it changed), so that a scan of the whole table looks at what
// changed since the last one and passes over the rest without reading anything of theirs, and a family
// is known from its forks. What the reports cannot vouch for is met by a walk of /proc, which a scan
// makes instead: until the reports flow (`listening`), at the first scan after, when the kernel says it
// dropped reports (`lost`), and at a slow cadence as a check, after at least the minimum interval it is
// given (`defaultCheckInterval`) and at least `checkCostShare` times as long as the last walk took, so that the walks' share of the
// daemon's time stays small however many processes there are.
//
// Safe to use from any thread: the reports come on the reader's, the scans on the scan's two workers.
class PolicyLiveProcesses {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration defaultCheckInterval = std::chrono::seconds(10);
    static constexpr int checkCostShare = 40;

    explicit PolicyLiveProcesses(Clock::duration minimumCheckInterval = defaultCheckInterval)
        : minimumCheckInterval_(minimumCheckInterval) {}

    // The reports flow from now on (or, with false, no longer: every scan walks).
    void listening(bool listening);
    // The kernel also reports each process that maps code (or, with false, it cannot: the default). Only
    // then does a scan take a process reported nothing of as unchanged without reading it: without
    // those reports a mapping is seen only in what a scan reads of the process, as every scan read it
    // before the table.
    void mappingsReported(bool reported);
    // What the kernel reported.
    void forked(pid_t child, pid_t parent);
    void changed(pid_t pid);
    void exited(pid_t pid);
    // The kernel dropped reports: the next scan walks.
    void lost();

    // One scan of the whole table.
    struct Pass {
        // It walks /proc: every process it lists is looked at as if the table knew nothing of it, but
        // for a check's.
        bool walk = true;
        // The walk is the slow check alone (nothing was dropped): it looks for what the table missed,
        // and the table vouches for what it holds as in a pass without a walk (`vouches`).
        bool check = false;
        // Without a walk, or for a check: the processes the table holds (for a check, by pid).
        std::vector<pid_t> pids;
        // The kernel reports mappings too (see mappingsReported).
        bool mappings = false;
        // The table vouches that `pid` did nothing since the last scan.
        bool vouches(pid_t pid) const {
            return mappings && !changed.contains(pid) &&
                   (!walk || (check && std::binary_search(pids.begin(), pids.end(), pid)));
        }
        // The processes that forked, ran a new program or changed their user since the last scan:
        // nothing kept of them holds.
        std::unordered_set<pid_t> changed;
        // When it began (for the walk's cost) and the reports counted by then.
        Clock::time_point began;
        std::uint64_t sequence = 0;
    };
    // A scan begins at `now`.
    Pass beginPass(Clock::time_point now);
    // The walk of `pass` listed `listed`, and ended at `now`: the table holds what it listed and what
    // forked since it began, less what exited since.
    void walked(const Pass& pass, std::span<const pid_t> listed, Clock::time_point now);
    // Whether the table vouches for every process now: the reports flow and none were dropped since the
    // last walk.
    bool complete() const;

    // The user of `pid` a scan read while nothing reported it changed; none when unknown.
    std::optional<uid_t> userOf(pid_t pid) const;
    // userOf for each of `pids`, in their order, under one hold of the table.
    std::vector<std::optional<uid_t>> usersOf(std::span<const pid_t> pids) const;
    // A scan read the user of `pid` (kept while the table holds it). A process that ended is left to
    // its exit report, which always comes unless reports were lost (and then a walk follows): its pid
    // may already name a new process.
    void rememberUser(pid_t pid, uid_t uid);

    // The processes forked from `pid` (it may have ended), and from them in turn (through those that
    // ended too), that the table holds; at most `limit`.
    std::vector<pid_t> descendantsOf(pid_t pid, std::size_t limit) const;

    std::size_t size() const;

private:
    struct Entry {
        pid_t parent = 0;
        std::optional<uid_t> user;
        // The reports counted when it came into the table.
        std::uint64_t sequence = 0;
    };
    void forget(pid_t pid) REQUIRES(mutex_);
    // Takes `pid` out of what `parent` forked, and so on up through parents that ended and are left
    // with nothing forked that runs.
    void detach(pid_t pid, pid_t parent) REQUIRES(mutex_);

    const Clock::duration minimumCheckInterval_;
    mutable platform::locks::CheckedMutex mutex_;
    std::unordered_map<pid_t, Entry> entries_ GUARDED_BY(mutex_);
    // The processes each forked, kept after it ends while they (or theirs in turn) run: a family's
    // parent often ends first.
    std::unordered_map<pid_t, std::unordered_set<pid_t>> children_ GUARDED_BY(mutex_);
    // The parent of each process that ended while what it forked runs.
    std::unordered_map<pid_t, pid_t> endedParents_ GUARDED_BY(mutex_);
    std::unordered_set<pid_t> changed_ GUARDED_BY(mutex_);
    // Exits reported while a walk runs, which its list may still name.
    std::unordered_set<pid_t> exitedDuringWalk_ GUARDED_BY(mutex_);
    std::uint64_t sequence_ GUARDED_BY(mutex_) = 0;
    bool listening_ GUARDED_BY(mutex_) = false;
    bool mappingsReported_ GUARDED_BY(mutex_) = false;
    bool walkNeeded_ GUARDED_BY(mutex_) = true;
    bool walking_ GUARDED_BY(mutex_) = false;
    std::optional<Clock::time_point> nextCheck_ GUARDED_BY(mutex_);
};

} // namespace quenlith::policyd
