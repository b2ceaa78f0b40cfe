#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"

namespace quenlith::policyd {

// What the scans learnt of each process they looked at, kept from one scan to the next, so that a
// scan's work grows with what is new rather than with how many processes a user runs: a process seen
// before, unchanged, costs the reads of its key and a lookup here instead of a look at its memory map
// and a resolution.
//
// A process is the one seen before when its key is the same: its user, its start time (a pid used
// again is another process), its "exe" link (a process that ran another program is another program),
// its page faults and virtual size, which stay the same only while it maps and touches nothing new (an
// idle process; a busy one is looked at in full at every scan, as before), and the pages resident in its
// address space, which a helper sharing that address space changes when it maps and touches a program
// there for it. What the key still cannot tell is caught by a full look at each unchanged process,
// oldest look first: at most `reverificationsPerScan` a scan, once its last look is `reverifyAfterScans`
// scans old. Each of N processes that stay unchanged therefore gets its full look within
// `fullLookBound(N)` scans of its last one (16 + N / 256, rounded up: 32 scans for 4,096, 40 for 6,000,
// 56 for 10,000), whatever their number. Where the kernel's reports say what each process did
// (PolicyLiveProcesses), a scan that takes its processes from them looks again at no more than
// `reverificationsPerReportedScan`, since the reports leave less to the rotation than the key does
// (16 + N / 16: 391 scans for 6,000, about 4 minutes, and 1,266 for 20,000, about 13), and so a user's
// idle processes cost little; the looks of a scan are bounded, and none is looked at twice before every
// other one due has had its turn. Such a scan does not even group a process the kernel reported nothing
// of when the last scan settled it (`settle`). The observations also depend on what the scan asks (its
// requirements, digests, display clients, browsers): a scan that asks something else (`beginScan` with
// another fingerprint) starts from nothing.
//
// Safe to use from the scan's two workers at once; a scan at a time (the runtime's scans are serial).
class PolicySeenProcesses {
public:
    static constexpr std::uint64_t reverifyAfterScans = 16;
    static constexpr std::size_t reverificationsPerScan = 256;
    static constexpr std::size_t reverificationsPerReportedScan = 16;

    // The most scans between two full looks at a process that stays unchanged among `processes` such,
    // with `perScan` full looks a scan.
    static constexpr std::uint64_t fullLookBound(std::size_t processes, std::size_t perScan = reverificationsPerScan) {
        return reverifyAfterScans + (processes + perScan - 1) / perScan;
    }

    struct Key {
        uid_t uid = 0;
        std::uint64_t startTicks = 0;
        std::string link;
        // What it did since (PolicyProcessRecord::faults, virtualBytes): one that mapped or ran anything
        // new is looked at again, so only a process that stayed still is taken as seen.
        std::uint64_t faults = 0;
        std::uint64_t virtualBytes = 0;
        // What its address space holds (PolicyProcessRecord::residentPages), whoever touched it, and the
        // size of what it may run there (processExecutableMappingKiB), whoever mapped it.
        std::uint64_t residentPages = 0;
        std::uint64_t executableKiB = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };

    // How a scan grouped the process: the program it runs (see processProgramPath), whether that is an
    // interpreter whose program cannot be told, and whether, outside every application, it hides what
    // it runs (another mount namespace, a program mapped beside its image, a copy of a browser).
    struct Grouping {
        std::string program;
        bool unknownProgram = false;
        // None until a scan needed to know (a process of an application does not).
        std::optional<bool> hidden;
        friend bool operator==(const Grouping&, const Grouping&) = default;
    };

    // A scan begins; what it asks is `fingerprint`. The processes due for a full look in this scan are
    // chosen here: those whose last look is oldest, at most `reverifications`.
    void beginScan(const std::string& fingerprint, std::size_t reverifications = reverificationsPerScan);
    // The grouping of `pid` seen before with `key`, unless it is one of this scan's full looks (it is
    // then forgotten, observations included).
    std::optional<Grouping> grouping(pid_t pid, const Key& key);
    void rememberGrouping(pid_t pid, const Key& key, Grouping grouping);
    // The observations of `pid` resolved before with `key` as a member of `group`.
    std::optional<std::vector<policy::PolicyProcessObservation>> observations(pid_t pid, const Key& key,
                                                                             const std::string& group);
    void rememberObservations(pid_t pid, const Key& key, const std::string& group,
                              std::vector<policy::PolicyProcessObservation> observations);
    // The scan found `pid`, seen with `key`, in no group: what it gives a scan is nothing.
    void rememberOutside(pid_t pid, const Key& key);
    // For each of `pids`, processes the kernel reported nothing of since the last scan, whose user's
    // applications are as they were then and that are no display client now: whether what the last
    // scan made of it holds again (it was in no group, or resolved in one: see settledObservations).
    // It does not for a process not seen, due for its full look, or that the last scan did not settle
    // (it ended unresolved, or was a display client): that one is looked at as before. One hold of the
    // lock for all of them, and nothing read or copied of theirs: an idle process costs a lookup.
    std::vector<bool> settle(std::span<const pid_t> pids);
    // What the processes `pids` that this scan settled give it, added to `out`: the observations they
    // were resolved with, nothing for one in no group.
    void settledObservations(std::span<const pid_t> pids, std::vector<policy::PolicyProcessObservation>& out) const;
    // The key `pid` was last seen with, for a scan told by the kernel's reports that it did nothing
    // since (PolicyLiveProcesses): it is not read again.
    std::optional<Key> keyOf(pid_t pid) const;
    // The kernel reported that `pid` forked, ran a new program or changed its user: nothing seen of it
    // holds.
    void forget(pid_t pid);
    // `listed` with the processes not seen before first, each part in its order: a scan looks at what
    // is new while it still runs (a program that forks and lets each parent exit lives a few
    // milliseconds in each process) before it passes over what it knows.
    std::vector<pid_t> newFirst(std::span<const pid_t> listed) const;
    // The scan listed `listed` (the whole table): every other process is forgotten.
    void endScan(std::span<const pid_t> listed);

    std::size_t size() const;

private:
    struct Entry {
        Key key;
        std::optional<Grouping> grouping;
        std::optional<std::string> group;
        std::vector<policy::PolicyProcessObservation> observations;
        std::uint64_t verifiedScan = 0;
        // The scan that last made its outcome (`group`, empty for none, and `observations`) or found it
        // holding; 0: none did.
        std::uint64_t settledScan = 0;
    };

    mutable platform::locks::CheckedMutex mutex_;
    std::unordered_map<pid_t, Entry> entries_ GUARDED_BY(mutex_);
    std::string fingerprint_ GUARDED_BY(mutex_);
    std::uint64_t scan_ GUARDED_BY(mutex_) = 0;
    // This scan's full looks still to take (see beginScan).
    std::unordered_set<pid_t> due_ GUARDED_BY(mutex_);
};

} // namespace quenlith::policyd
