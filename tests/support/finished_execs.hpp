#pragma once

#include <sys/types.h>

#include <expected>
#include <set>
#include <string>

#include "platform/proc/exec_reports.hpp"

namespace quenlith::testing {

// The kernel's reports of finished execs, as Guardian hears them, for a test that must look at a process
// it started only once its exec is complete. A close-on-exec descriptor closes early in the exec, before
// the new credentials are committed and before the new image's arguments and environment are laid out;
// the report is sent after both, before the program's first instruction.
//
// The reports are the whole machine's. A test starts one process at a time: it holds the process stopped
// before its exec, calls `forgetEarlier`, lets it exec and then `waitFor`s it. Whatever was reported for
// its pid before is then gone, so a report of an earlier process under the same pid cannot stand in for it.
// Needs root (CAP_NET_ADMIN) in the machine's first network namespace.
class FinishedExecs {
public:
    // Listening; why not, when the connector cannot be used.
    static std::expected<FinishedExecs, std::string> listen();

    // Reads every report that waits and forgets them all, and a loss the kernel told of.
    void forgetEarlier();

    // Waits until `fd` is readable (or hung up), reading the reports meanwhile so that none is dropped:
    // false when the wait failed.
    bool waitReadable(int fd);

    // Waits until the exec of `pid` since `forgetEarlier` has been reported. `pidfd` is the process's: it
    // ending without a report, the kernel dropping reports before the one of `pid` came, or a failed read
    // is an answer too, and says why the exec cannot be vouched for.
    std::expected<void, std::string> waitFor(pid_t pid, int pidfd);

private:
    explicit FinishedExecs(platform::proc::ExecReports reports) : reports_(std::move(reports)) {}
    // Reads all that waits now.
    void take();

    platform::proc::ExecReports reports_;
    std::set<pid_t> executed_;
    bool lost_ = false;
    int error_ = 0;
};

} // namespace quenlith::testing
