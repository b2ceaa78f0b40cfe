#include "policyd/enforcement/policy_process_family.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/proc/executable_mappings.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::policyd {
namespace {

constexpr int kPasses = 16;
constexpr std::int64_t kMaximumPids = 4194304;

// Whether process `pid` runs the file (`device`, `inode`): its image, or a file it maps executable.
bool runsFile(pid_t pid, std::uint64_t device, std::uint64_t inode) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    struct stat image {};
    if (::stat(path, &image) == 0 && static_cast<std::uint64_t>(image.st_dev) == device &&
        static_cast<std::uint64_t>(image.st_ino) == inode) {
        return true;
    }
    const auto process = PolicyProcessDirectory::open(pid);
    if (!process) {
        return false;
    }
    const auto mappings = platform::proc::executableFileMappings(process->fd());
    if (!mappings) {
        return false;
    }
    for (const auto& mapping : *mappings) {
        struct stat mapped {};
        if (mapping.inode == inode && ::fstatat(process->fd(), ("map_files/" + mapping.range).c_str(), &mapped, 0) == 0 &&
            static_cast<std::uint64_t>(mapped.st_dev) == device && static_cast<std::uint64_t>(mapped.st_ino) == inode) {
            return true;
        }
    }
    return false;
}

} // namespace

PolicyProcessFamily PolicyProcessFamily::stop(uid_t uid, std::uint64_t device, std::uint64_t inode,
                                              std::uint64_t startIdentity, const PolicyLiveProcesses* live, pid_t from) {
    PolicyProcessFamily family;
    // The observed process is left running: see stop's description.
    std::set<pid_t> seen{from};
    // Processes of the user that started before the one the family descends from: none is a member, and
    // a pid names the same process for the few passes this takes. Told apart by their start alone, so
    // that a user's thousands of other processes cost one cheap look each, in the first pass only.
    std::set<pid_t> older;
    // Processes that started since but had ended by the time they were looked at: each may have left a
    // member the list did not have yet, so the pass that met it is not an empty one (once per process).
    std::set<pid_t> ended;
    int emptyPasses = 0;
    for (int pass = 0; pass < kPasses && family.members_.size() < maximumMembers; ++pass) {
        // Where the kernel's reports keep the table whole, the family is among what `from` forked (and
        // they in turn): the user's other processes cost nothing. Otherwise every process is listed.
        const bool fromTable = live && from > 0 && live->complete();
        const auto pids = fromTable ? std::expected<std::vector<pid_t>, int>(live->descendantsOf(from, maximumMembers))
                                    : listProcessIDs(static_cast<std::size_t>(processLimit().value_or(kMaximumPids)));
        if (!pids) {
            break;
        }
        bool found = false;
        bool moved = false;
        const auto endedMeanwhile = [&](pid_t pid) {
            if (!processIsLive(pid)) {
                ended.insert(pid);
                moved = true;
            }
        };
        for (const pid_t pid : *pids) {
            if (pid < 2 || seen.contains(pid) || older.contains(pid) || ended.contains(pid) ||
                family.members_.size() >= maximumMembers) {
                continue;
            }
            const auto owner = processEffectiveUID(pid);
            if (!owner || *owner != uid) {
                continue;
            }
            const auto started = platform::proc::startIdentity(pid);
            if (!started || *started < 0) {
                continue;
            }
            if (static_cast<std::uint64_t>(*started) < startIdentity) {
                older.insert(pid);
                continue;
            }
            if (!runsFile(pid, device, inode)) {
                endedMeanwhile(pid);
                continue;
            }
            // Held first, then looked at again: the signal goes to the process that was looked at, or to
            // nobody.
            auto member = PolicyProcessHandle::open(pid);
            if (!member) {
                endedMeanwhile(pid);
                continue;
            }
            const auto stillOwner = processEffectiveUID(pid);
            if (!stillOwner || *stillOwner != uid || !runsFile(pid, device, inode) || member->hasExited()) {
                endedMeanwhile(pid);
                continue;
            }
            seen.insert(pid);
            if (member->sendSignal(SIGSTOP) == 0) {
                family.members_.push_back(std::move(*member));
                found = true;
            }
        }
        // A member that ended between the list and its look may have left one the list did not have
        // yet: only a second pass in a row that finds nobody new, and no process that started since
        // ending under it, settles it.
        emptyPasses = found || moved ? 0 : emptyPasses + 1;
        if (emptyPasses == 2) {
            break;
        }
    }
    return family;
}

PolicyProcessFamily::~PolicyProcessFamily() {
    for (const auto& member : members_) {
        member.sendSignal(SIGCONT);
    }
}

} // namespace quenlith::policyd
