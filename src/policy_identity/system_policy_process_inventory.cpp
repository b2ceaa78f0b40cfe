#include "policy_identity/system_policy_process_inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <mutex>
#include <numeric>
#include <span>
#include <system_error>
#include <thread>

#include "policy_identity/policy_judged_users.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {
namespace {

constexpr int kScanResolutionAttempts = 3;

std::unexpected<PolicyProcessInventoryError> incomplete(const std::string& why) {
    return std::unexpected(PolicyProcessInventoryError{"incomplete_enumeration: " + why});
}

// A live process of `uid` whose image is gone altogether (not merely removed from its folder): held
// through its /proc directory, it is the same process, still not ended, after its "exe" link fails
// with ENOENT once more.
bool imageIsMissing(pid_t pid, uid_t uid) {
    auto process = PolicyProcessDirectory::open(pid);
    if (!process) {
        return false;
    }
    const auto before = process->record();
    const auto again = process->executableLink();
    const auto after = process->record();
    const auto uidAfter = process->effectiveUID();
    return before && after && !after->hasEnded() && after->startTicks == before->startTicks && !again &&
           again.error() == ENOENT && uidAfter && *uidAfter == uid;
}

// Runs `here` on this thread and `there` on a second one, the scan's limit of two; both on this thread
// when no second can be made.
template <class Here, class There>
void onTwoThreads(Here&& here, There&& there) {
    std::thread second;
    try {
        second = std::thread(there);
    } catch (const std::system_error&) {
    }
    here();
    if (second.joinable()) {
        second.join();
    } else {
        there();
    }
}

// The daemon's own mount namespace, read once per scan; none when it cannot be read.
std::optional<struct stat> ownMountNamespace() {
    struct stat ours {};
    if (::stat("/proc/self/ns/mnt", &ours) != 0) {
        return std::nullopt;
    }
    return ours;
}

// Whether the live process `pid` runs in a mount namespace other than `ours` (the daemon's); one whose
// namespace cannot be read counts as one (its resolution then settles it), and so does every process
// when the daemon's own is unknown. One look at the pid's namespace link: this runs for every process
// outside the applications, and what it answers only chooses which processes are resolved.
bool inOtherMountNamespace(pid_t pid, const std::optional<struct stat>& ours) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/mnt", static_cast<int>(pid));
    struct stat theirs {};
    if (::stat(path, &theirs) != 0) {
        // Gone: nothing to resolve. Anything else cannot be told here.
        return errno != ENOENT && errno != ESRCH;
    }
    return !ours || theirs.st_dev != ours->st_dev || theirs.st_ino != ours->st_ino;
}

} // namespace

SystemPolicyProcessInventory::SystemPolicyProcessInventory(std::shared_ptr<const PolicyProcessIdentityResolver> resolver)
    : resolver_(resolver ? std::move(resolver) : std::make_shared<PolicyProcessIdentityResolver>()) {}

std::optional<std::size_t> SystemPolicyProcessInventory::plausibleProcessLimit(std::optional<std::int64_t> limit) {
    if (!limit || *limit < 1 || *limit > maximumProcessLimit) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(*limit);
}

std::expected<std::vector<policy::PolicyProcessObservation>, PolicyProcessInventoryError>
SystemPolicyProcessInventory::snapshot(const std::set<std::string>& requiredDesignatedRequirements) {
    auto coverage = coverageSnapshot(requiredDesignatedRequirements, {});
    if (!coverage) {
        return std::unexpected(coverage.error());
    }
    return std::move(coverage->observations);
}

std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> SystemPolicyProcessInventory::coverageSnapshot(
    const std::set<std::string>& requiredDesignatedRequirements) {
    return coverageSnapshot(requiredDesignatedRequirements, {});
}

std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> SystemPolicyProcessInventory::coverageSnapshot(
    const std::set<std::string>& requiredDesignatedRequirements, const std::set<std::string>& explicitExecutableHashes) {
    return coverageSnapshot(requiredDesignatedRequirements, explicitExecutableHashes, false);
}

std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> SystemPolicyProcessInventory::coverageSnapshot(
    const std::set<std::string>& requiredDesignatedRequirements, const std::set<std::string>& explicitExecutableHashes,
    bool displayClientsAreApplications) {
    // 1. and 2. The process list, within the kernel's limit.
    const auto limit = plausibleProcessLimit(processLimit());
    if (!limit) {
        return incomplete("the process limit is unreadable or implausible");
    }
    const auto pids = listProcessIDs(*limit);
    if (!pids) {
        return incomplete(pids.error() == EOVERFLOW ? "more processes than the limit" : "the process list is unreadable");
    }
    auto context = resolver_->makeContext(requiredDesignatedRequirements);
    if (!context) {
        return incomplete("the boot time is unreadable");
    }

    // 3. and 4. Group the user processes by application. Two workers each look at one half of the
    // list; their groups are joined in list order, so the groups are those of one pass over it.
    struct Grouping {
        std::map<std::string, std::vector<pid_t>> groups;
        bool complete = true;
        bool missingExecutable = false;
    };
    // Guards the application views of the users seen and the socket table, which both halves share.
    std::mutex shared;
    // Whether a process outside every application is a display client; the socket table is read at
    // the first such process.
    bool socketTableRead = false;
    bool socketTableComplete = true;
    const auto isDisplayClient = [&](pid_t pid, const std::string& path) {
        std::shared_ptr<const PolicyDisplayConnections> connections;
        {
            std::lock_guard guard(shared);
            if (!socketTableRead) {
                socketTableRead = true;
                if (auto read = PolicyDisplayConnections::read(resolver_->layout())) {
                    context->displayConnections = std::make_shared<const PolicyDisplayConnections>(std::move(*read));
                } else {
                    socketTableComplete = false; // which of these processes are applications cannot be told
                }
            }
            connections = context->displayConnections;
        }
        if (!connections) {
            return false;
        }
        struct stat image {};
        if (::lstat(path.c_str(), &image) != 0) {
            image = {};
        }
        return resolver_->displayClientApplication(pid, path, image, *connections).has_value();
    };
    // A view stays where it is in the map while others are added.
    const auto viewOf = [&](uid_t uid) -> const PolicyApplicationCatalog::View& {
        std::lock_guard guard(shared);
        auto view = context->views.find(uid);
        if (view == context->views.end()) {
            view = context->views.emplace(uid, resolver_->applications().view(uid)).first;
        }
        return view->second;
    };
    const auto ownNamespace = ownMountNamespace();
    // Every process below is looked at through /proc held open for this scan.
    const auto procFolder = openProcFolder();
    const int proc = procFolder ? procFolder->get() : AT_FDCWD;
    context->procFolder = proc;
    const pid_t self = ::getpid();
    const auto judged = PolicyJudgedUsers::of(resolver_->layout());
    const auto group = [&](std::span<const pid_t> part, Grouping& out) {
        for (const pid_t pid : part) {
            if (pid < 2 || pid == self) {
                continue;
            }
            const auto uid = processEffectiveUID(pid, proc);
            if (!uid) {
                if (processIsLive(pid)) {
                    out.complete = false;
                }
                continue;
            }
            if (!judged.includes(*uid)) {
                continue;
            }
            // For a program run by the system's ELF interpreter, the program's path.
            bool unknownProgram = false;
            const auto program = processProgramPath(pid, resolver_->layout(), &unknownProgram, proc);
            if (!program || program->empty()) {
                if (processIsLive(pid)) {
                    out.complete = false;
                    if (!program && program.error() == ENOENT && imageIsMissing(pid, *uid)) {
                        out.missingExecutable = true;
                    }
                }
                continue;
            }
            const std::string& path = *program;
            const auto application = resolver_->applicationOf(path, viewOf(*uid), false);
            if (application) {
                out.groups[application->path].push_back(pid);
            } else if ((displayClientsAreApplications && isDisplayClient(pid, path)) || unknownProgram ||
                       !explicitExecutableHashes.empty() || inOtherMountNamespace(pid, ownNamespace)) {
                // An interpreter whose program cannot be told may run several programs, each judged; a
                // process in a mount namespace of its own shows a path that may mean something else
                // here, or nothing: only their resolution finds out what they run.
                out.groups[path].push_back(pid);
            }
        }
    };
    const std::span<const pid_t> all(*pids);
    const std::size_t half = all.size() / 2;
    Grouping front;
    Grouping back;
    onTwoThreads([&] { group(all.first(half), front); }, [&] { group(all.subspan(half), back); });
    std::map<std::string, std::vector<pid_t>> groups = std::move(front.groups);
    for (auto& [key, members] : back.groups) {
        auto& joined = groups[key];
        joined.insert(joined.end(), members.begin(), members.end());
    }
    bool complete = front.complete && back.complete && socketTableComplete;
    const bool missingExecutable = front.missingExecutable || back.missingExecutable;
    const std::size_t grouped = std::accumulate(groups.begin(), groups.end(), std::size_t{0},
                                                 [](std::size_t n, const auto& group) { return n + group.second.size(); });

    // 5. Largest groups first, equal ones by key.
    std::vector<std::pair<std::string, std::vector<pid_t>>> ordered(groups.begin(), groups.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return a.second.size() != b.second.size() ? a.second.size() > b.second.size() : a.first < b.first;
    });

    // 6. At most two workers; each group gets its own code cache.
    std::mutex lock;
    std::size_t next = 0;
    std::vector<policy::PolicyProcessObservation> observations;
    observations.reserve(grouped);
    const auto work = [&] {
        std::vector<policy::PolicyProcessObservation> mine;
        mine.reserve(grouped);
        bool mineComplete = true;
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard guard(lock);
                if (next >= ordered.size()) {
                    break;
                }
                index = next++;
            }
            PolicyOuterCodeCache outerCodes;
            for (const pid_t pid : ordered[index].second) {
                // A resolution fails when the process's files changed while they were read; one whose
                // files keep changing (a copy touched in a loop) is read again a few times rather than
                // left out of the scan.
                auto resolved = resolver_->resolveAllInContext(pid, *context, outerCodes);
                for (int attempt = 1; !resolved && attempt < kScanResolutionAttempts && processIsLive(pid); ++attempt) {
                    resolved = resolver_->resolveAllInContext(pid, *context, outerCodes);
                }
                if (resolved) {
                    mine.insert(mine.end(), std::make_move_iterator(resolved->begin()),
                                std::make_move_iterator(resolved->end()));
                } else if (processIsLive(pid)) {
                    mineComplete = false;
                }
            }
        }
        std::lock_guard guard(lock);
        observations.insert(observations.end(), std::make_move_iterator(mine.begin()),
                            std::make_move_iterator(mine.end()));
        complete = complete && mineComplete;
    };
    if (ordered.size() >= 2) {
        onTwoThreads(work, work); // the second finds nothing left when the first did it all
    } else {
        work();
    }

    // 7. By pid; the observations of one process keep their order.
    std::stable_sort(observations.begin(), observations.end(),
                     [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return PolicyProcessCoverage{std::move(observations), complete, missingExecutable};
}

} // namespace quenlith::policyd
