#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::proc {

// The kernel's reports of what processes do, through its process-events connector (netlink): a
// process forks, runs a new program (exec), changes its user, exits. Only root may listen
// (CAP_NET_ADMIN), and only from the machine's first network namespace; the kernel names processes by
// their pids in the first pid namespace, so a listener in another one is refused. The kernel is asked
// to pass those four alone, of processes only (a socket filter drops the threads' forks and exits, and
// every other report), so a program's threads cost this socket nothing.
class ExecReports {
public:
    // Bytes the kernel may hold for the socket before it drops reports (and says so: `Read::lost`).
    static constexpr int receiveBufferBytes = 4 << 20;

    // Listening; the errno when the connector cannot be used (EPERM without CAP_NET_ADMIN,
    // EPROTONOSUPPORT or ECONNREFUSED outside the first network namespace or on a kernel without it,
    // EXDEV outside the first pid namespace, where its pids name other processes or none).
    static std::expected<ExecReports, int> listen();

    // One report: what `pid` (a process, its thread group id) did; `parent` is the process that forked
    // it, for a fork; `nanoseconds`, when, on the kernel's monotonic clock (CLOCK_MONOTONIC); `status`,
    // for an exit, how it ended as wait() tells it.
    struct Report {
        enum class Kind { fork, exec, user, exit };
        Kind kind = Kind::exec;
        pid_t pid = 0;
        pid_t parent = 0;
        std::uint64_t nanoseconds = 0;
        std::uint32_t status = 0;
        friend bool operator==(const Report&, const Report&) = default;
    };

    ExecReports(ExecReports&&) = default;
    ExecReports& operator=(ExecReports&&) = default;
    ~ExecReports();

    // Readable when reports wait (for an event watcher); non-blocking.
    int descriptor() const { return socket_.get(); }

    struct Read {
        // Reports read, whatever they held.
        std::size_t reports = 0;
        // The kernel dropped reports since the last read: its buffer overran (ENOBUFS).
        bool lost = false;
        // More may wait: the read stopped at its limit.
        bool more = false;
        // The errno of a read that failed for another reason (0: none).
        int error = 0;
    };

    // Reads at most `limit` reports that wait, without waiting for more, and calls `report` with each.
    // Messages from anyone but the kernel are passed over.
    Read readEach(std::size_t limit, const std::function<void(const Report&)>& report);
    // The same, calling `exec` with the process (thread group) id of each exec alone.
    Read read(std::size_t limit, const std::function<void(pid_t)>& exec);

private:
    explicit ExecReports(fs::UniqueFd socket) : socket_(std::move(socket)) {}
    fs::UniqueFd socket_;
};

} // namespace quenlith::platform::proc
