#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/proc/perf_ring.hpp"

namespace quenlith::platform::proc {

// The kernel's reports of processes that map code (an executable mapping), as they map it, through
// one system-wide perf event per online processor: a software event that counts nothing and only asks
// for the mapping records profilers follow code by, and the records of process starts (no sampling,
// no eBPF). Only root may open them
// (CAP_PERFMON or CAP_SYS_ADMIN); a container without perf, or a perf_event_paranoid the opener does
// not pass, refuses. Each processor's records wait in a ring of memory shared with the kernel, read
// here without a system call; the kernel wakes the ring's descriptor at each record.
class ExecutableMappingReports {
public:
    // Data pages of each processor's ring (a power of two): about a hundred and fifty mapping records
    // per page. What does not fit while the reader is late is dropped, and the kernel says so.
    static constexpr std::size_t defaultRingPages = 16;

    // Open on every online processor, each ring `ringPages` pages (a power of two, at least 1); the
    // errno when perf cannot be used here (EACCES or EPERM without the privilege, ENOENT or EOPNOTSUPP
    // on a kernel or in a container without it, EINVAL for a ring size that is not a power of two).
    static std::expected<ExecutableMappingReports, int> open(std::size_t ringPages = defaultRingPages);

    ExecutableMappingReports(ExecutableMappingReports&&) noexcept;
    ExecutableMappingReports& operator=(ExecutableMappingReports&&) noexcept;
    ExecutableMappingReports(const ExecutableMappingReports&) = delete;
    ExecutableMappingReports& operator=(const ExecutableMappingReports&) = delete;
    ~ExecutableMappingReports();

    // One descriptor per ring, readable when the kernel has woken it (for an event watcher). A
    // readiness is given once per wake-up: a reader that stopped at its limit reads again on its own.
    std::vector<int> descriptors() const;

    struct Read {
        // Records read, whatever they held.
        std::size_t records = 0;
        // The kernel dropped records since the last read (a ring was full), or a ring held one that
        // could not be read (its bytes are passed over).
        bool lost = false;
        // More may wait: the read stopped at its limit.
        bool more = false;
        friend bool operator==(const Read&, const Read&) = default;
    };

    // A process that mapped code, and the process that started it (forked or cloned it) when the kernel
    // reported that start to these rings: a helper cloned to share an address space, which maps code for
    // another process and is gone before anyone reads /proc, still names that process here.
    struct Mapping {
        pid_t pid = 0;
        // 0 when its start was not reported (it started before these rings were opened, or long before).
        pid_t parent = 0;
        friend bool operator==(const Mapping&, const Mapping&) = default;
    };
    // Starts remembered for `Mapping::parent`, the latest ones.
    static constexpr std::size_t rememberedStarts = 8192;

    // Reads at most `limit` records that wait in the rings, without waiting for more, and calls
    // `mapped` for each executable mapping, with the process (thread group) id. A process of another
    // pid namespace than the reader's (no pid here) is passed over.
    Read read(std::size_t limit, const std::function<void(const Mapping&)>& mapped);

private:
    explicit ExecutableMappingReports(std::vector<PerfRing> rings) : rings_(std::move(rings)) {}

    // Remembers that `parent` started `child`, forgetting the oldest start beyond `rememberedStarts`.
    void rememberStart(pid_t child, pid_t parent);

    std::vector<PerfRing> rings_;
    // The ring the next read starts with, so that a busy processor's records never starve the rest.
    std::size_t next_ = 0;
    // The starts the rings reported, by started process, and their order.
    std::unordered_map<pid_t, pid_t> parents_;
    std::deque<pid_t> startOrder_;
};

} // namespace quenlith::platform::proc
