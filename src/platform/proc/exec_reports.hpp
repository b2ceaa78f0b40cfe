#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>

#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::proc {

// The kernel's reports of processes that run a new program (exec), through its process-events
// connector (netlink). Only root may listen (CAP_NET_ADMIN), and only from the machine's first
// network namespace. The kernel is asked to pass exec reports alone (a socket filter drops forks,
// exits and the rest), so a flood of forks costs this socket nothing.
class ExecReports {
public:
    // Bytes the kernel may hold for the socket before it drops reports (and says so: `Read::lost`).
    static constexpr int receiveBufferBytes = 1 << 20;

    // Listening; the errno when the connector cannot be used (EPERM without CAP_NET_ADMIN,
    // EPROTONOSUPPORT or ECONNREFUSED outside the first network namespace or on a kernel without it).
    static std::expected<ExecReports, int> listen();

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

    // Reads at most `limit` reports that wait, without waiting for more, and calls `exec` with the
    // process (thread group) id of each exec. Messages from anyone but the kernel are passed over.
    Read read(std::size_t limit, const std::function<void(pid_t)>& exec);

private:
    explicit ExecReports(fs::UniqueFd socket) : socket_(std::move(socket)) {}
    fs::UniqueFd socket_;
};

} // namespace quenlith::platform::proc
