#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "policy_identity/policy_process_table.hpp"
#include "policyd/enforcement/policy_live_processes.hpp"

namespace quenlith::policyd {

// A program that forks and lets each parent exit keeps a step ahead of a signal meant for one process.
// Its family, the processes of one user that run one file (as their image, or mapped executable beside
// it), is held still so that each member can be judged and signalled: every member found is stopped
// (SIGSTOP, which no process can catch), pass after pass until two passes in a row find no new one, since
// a stopped process forks no more and a fork under way when the stop arrives is undone. The members are continued
// when the family goes, so that they act on what they were sent meanwhile.
class PolicyProcessFamily {
public:
    // At most this many members, found in at most 16 passes.
    static constexpr std::size_t maximumMembers = 4096;

    // Stops the family of `uid` running the file of device `device` and inode `inode` (as fstat gives
    // them) that started no earlier than `startIdentity` (the process it descends from, or a successor
    // of it; an older process running the same file is one of its own). With `live` (the table the
    // kernel's process reports keep) while it vouches for every process, the family is looked for among
    // process `from` and what it forked, and they in turn, rather than among every process. Process
    // `from` itself, which has had its signal already, is never held: stopped in its signal handler,
    // it would end only once the family is let go, and a fork it makes meanwhile is met as any other.
    static PolicyProcessFamily stop(uid_t uid, std::uint64_t device, std::uint64_t inode, std::uint64_t startIdentity,
                                    const PolicyLiveProcesses* live = nullptr, pid_t from = 0);

    PolicyProcessFamily(PolicyProcessFamily&&) = default;
    PolicyProcessFamily& operator=(PolicyProcessFamily&&) = delete;
    ~PolicyProcessFamily();

    const std::vector<PolicyProcessHandle>& members() const { return members_; }

private:
    PolicyProcessFamily() = default;
    std::vector<PolicyProcessHandle> members_;
};

} // namespace quenlith::policyd
