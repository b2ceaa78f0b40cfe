#include "policyd/enforcement/system_policy_process_inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "policy_identity/policy_judged_users.hpp"
#include "policy_identity/policy_process_table.hpp"
#include "policy_identity/policy_program_files.hpp"

namespace quenlith::policyd {
namespace {

constexpr int kScanResolutionAttempts = 3;
constexpr std::size_t kUnusualDisplaysAsked = 16;
// How many times one scan looks for what processes that ended before their resolution left running.
constexpr int kSuccessorSearches = 8;
// The most processes one such search takes from the table of what each process forked.
constexpr std::size_t kMostDescendantsLooked = 4096;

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

// What a scan may take from the table of live processes: the processes it holds that the kernel
// reported nothing of since the last scan, without a walk or in the slow check's (none for an early
// look or a walk after reports were dropped).
struct Quiet {
    PolicyLiveProcesses* table = nullptr;
    const PolicyLiveProcesses::Pass* pass = nullptr;
    bool holds(pid_t pid) const { return table && pass && pass->vouches(pid); }
};

// The processes that started since a scan listed `known`: one walk of the process list, shared by every
// search of that scan for what a process that ended left running (a scan then costs about one walk
// more, however many such it meets), and walked again only for what a process that walk found left
// running: a family that forks and lets each parent exit is a step ahead of any walk. What each runs is
// read once, when a search first needs it. Where the kernel's reports keep the table of processes, no
// walk is made: what a process left running is among what it forked, and their forks in turn.
class LaterProcesses {
public:
    LaterProcesses(const platform::layout::Layout& layout, PolicyProgramFiles& programs, Quiet quiet)
        : layout_(layout), programs_(programs), quiet_(quiet) {}

    // The live processes of `uid` running the program at `path` (as processProgramPath gives it) that
    // are not among `known`, as the walk found them (the walk is made at the first call, and again
    // with `again`), or among the processes `ended` forked as the table knows them.
    std::vector<pid_t> running(pid_t ended, uid_t uid, const std::string& path, const std::set<pid_t>& known,
                               bool again) {
        if (quiet_.table && quiet_.pass && !quiet_.pass->walk) {
            std::vector<pid_t> found;
            for (const pid_t pid : quiet_.table->descendantsOf(ended, kMostDescendantsLooked)) {
                if (const auto program = known.contains(pid) ? Program{} : read(pid);
                    program.first && *program.first == uid && program.second && *program.second == path) {
                    found.push_back(pid);
                }
            }
            return found;
        }
        if (!walked_ || again) {
            walk(known);
        }
        std::vector<pid_t> found;
        for (auto& [pid, program] : *walked_) {
            if (known.contains(pid)) {
                continue;
            }
            if (!program) {
                program = read(pid);
            }
            if (program->first && *program->first == uid && program->second && *program->second == path) {
                found.push_back(pid);
            }
        }
        return found;
    }

private:
    // Its user and program, each none when it cannot be read.
    using Program = std::pair<std::optional<uid_t>, std::optional<std::string>>;

    void walk(const std::set<pid_t>& known) {
        walked_.emplace();
        const auto limit = SystemPolicyProcessInventory::plausibleProcessLimit(processLimit());
        const auto pids = limit ? listProcessIDs(*limit) : std::unexpected(EINVAL);
        if (!pids) {
            return;
        }
        for (const pid_t pid : *pids) {
            if (!known.contains(pid)) {
                walked_->emplace_back(pid, std::nullopt);
            }
        }
    }

    Program read(pid_t pid) const {
        const auto owner = processEffectiveUID(pid);
        if (!owner) {
            return {std::nullopt, std::nullopt};
        }
        auto program = processProgramPath(pid, layout_, programs_);
        return {*owner, program ? std::optional(std::move(*program)) : std::nullopt};
    }

    const platform::layout::Layout& layout_;
    PolicyProgramFiles& programs_;
    const Quiet quiet_;
    std::optional<std::vector<std::pair<pid_t, std::optional<Program>>>> walked_;
};

using Context = PolicyProcessIdentityResolver::Context;
using Observations = std::vector<policy::PolicyProcessObservation>;
using Views = std::map<uid_t, PolicyApplicationCatalog::View>;

// What an allowlist session's scan reads first: the display servers' clients (the authority on who
// holds a window) and the socket tables (which processes hold a connection, through a relay as well).
// Puts them in `context` and returns the servers' clients to judge. Adds to `reasons` what keeps the
// scan from judging every window: a judged user's connection to a display no server was asked about,
// held by a process or not.
std::vector<PolicyDisplayClient> readDisplays(const PolicyProcessIdentityResolver& resolver, Context& context,
                                              PolicyDisplayClients& displays, const PolicyJudgedUsers& judged,
                                              std::set<std::string>& reasons) {
    auto read = PolicyDisplayConnections::read(resolver.layout());
    if (!read) {
        reasons.insert(kScanDisplayUnreadable); // which programs are applications cannot be told
    }
    context.displayConnections = std::make_shared<const PolicyDisplayConnections>(
        read ? std::move(*read) : PolicyDisplayConnections());
    const auto uses = context.displayConnections->displayUses();
    // The displays connected to beyond the usual ones, a few at most: anyone may make sockets where
    // displays are, and a display not asked leaves the scan incomplete.
    std::set<unsigned> inUse;
    for (const auto& use : uses) {
        if (use.x11Display && inUse.size() < kUnusualDisplaysAsked) {
            inUse.insert(*use.x11Display);
        }
    }
    auto reading = displays.read(judged, inUse);
    context.displayServerClients = reading.processes();
    for (const auto& use : uses) {
        const bool judgedUser = use.user == PolicyDisplayConnections::unknownUser || judged.includes(use.user);
        if (!judgedUser || (use.x11Display && reading.asked.contains(*use.x11Display))) {
            continue;
        }
        reasons.insert(kScanDisplayUngoverned);
        if (use.unheld) {
            reasons.insert(kScanDisplayConnectionUnheld);
        }
    }
    return std::move(reading.clients);
}

// The processes of a scan in groups: the members of each group, and what each member ran when grouped
// (its user and program path).
struct Grouping {
    std::map<std::string, std::vector<pid_t>> groups;
    std::map<pid_t, std::pair<uid_t, std::string>> programs;
    // The key each grouped process was seen with (when a scan of the whole table keeps what it sees).
    std::map<pid_t, PolicySeenProcesses::Key> keys;
    // The observations of processes judged as they were, outside every group.
    Observations kept;
    // The processes that give what they gave the last scan, which was not looked at
    // (PolicySeenProcesses::settle), by pid.
    std::vector<pid_t> settled;
    PolicyProgramFiles::ScanMemo files;
    bool complete = true;
    bool missingExecutable = false;
};

// Steps 3 and 4: the user processes of the users judged, grouped by application; a process outside
// every application is grouped by its program when only its resolution finds out what it runs. Two
// workers each look at one half of the list; their groups are joined in list order, so the groups are
// those of one pass over it.
class ScanGrouping {
public:
    // `table`: the kernel's reports vouch for every process `changed` leaves out (see Quiet).
    // `previousViews`: the applications of each user as the last scan of the whole table saw them.
    ScanGrouping(const PolicyProcessIdentityResolver& resolver, Context& context, const PolicyJudgedUsers& judged,
                 const std::set<std::string>& explicitExecutableHashes, PolicySeenProcesses* seen, Quiet quiet,
                 const Views& previousViews)
        : resolver_(resolver), context_(context), judged_(judged), explicitExecutableHashes_(explicitExecutableHashes),
          seen_(seen), quiet_(quiet), previousViews_(previousViews), ownNamespace_(ownMountNamespace()) {
        for (const auto& [path, size] : context.installedBrowsers) {
            browserSizes_.push_back(size);
        }
    }

    Grouping of(std::span<const pid_t> listed, bool wholeTable) {
        std::vector<pid_t> settled;
        const std::vector<pid_t> unsettled = settle(listed, settled);
        const std::span<const pid_t> all(unsettled);
        const std::size_t half = all.size() / 2;
        Grouping front;
        Grouping back;
        if (wholeTable) {
            onTwoThreads([&] { group(all.first(half), front); }, [&] { group(all.subspan(half), back); });
        } else { // a few processes: no thread is worth its start
            group(all.first(half), front);
            group(all.subspan(half), back);
        }
        for (auto& [key, members] : back.groups) {
            auto& joined = front.groups[key];
            joined.insert(joined.end(), members.begin(), members.end());
        }
        front.programs.merge(back.programs);
        front.keys.merge(back.keys);
        front.kept.insert(front.kept.end(), std::make_move_iterator(back.kept.begin()),
                          std::make_move_iterator(back.kept.end()));
        std::sort(settled.begin(), settled.end());
        front.settled = std::move(settled);
        front.complete = front.complete && back.complete;
        front.missingExecutable = front.missingExecutable || back.missingExecutable;
        return front;
    }

private:
    // A pass of the table without a walk: each process the kernel reported nothing of since the last
    // scan, of a user judged whose applications are as that scan saw them, and that no display server
    // or connection names now, gives what that scan made of it (PolicySeenProcesses::settle)
    // without a look at it or its grouping: the grouping depends on nothing else that can change
    // meanwhile (what the scan asks is the seen processes' fingerprint). Returns the others, in their
    // order, to be looked at as before; `listed` whole for any other scan. The settled ones are added
    // to `settled`.
    std::vector<pid_t> settle(std::span<const pid_t> listed, std::vector<pid_t>& settled) {
        if (!seen_ || !quiet_.table || !quiet_.pass || (quiet_.pass->walk && !quiet_.pass->check)) {
            return {listed.begin(), listed.end()};
        }
        const auto users = quiet_.table->usersOf(listed);
        std::vector<pid_t> candidates;
        std::vector<std::size_t> at;
        std::vector<bool> done(listed.size(), false);
        std::map<uid_t, bool> sameApplications;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const pid_t pid = listed[i];
            if (!quiet_.holds(pid) || !users[i] || pid < 2 || pid == self_ || context_.isDisplayClient(pid)) {
                continue;
            }
            if (!judged_.includes(*users[i])) {
                done[i] = true; // as a look would leave it
                continue;
            }
            auto [same, fresh] = sameApplications.try_emplace(*users[i], false);
            if (fresh) {
                const auto before = previousViews_.find(*users[i]);
                same->second = before != previousViews_.end() && viewOf(*users[i]).sameAs(before->second);
            }
            if (same->second) {
                candidates.push_back(pid);
                at.push_back(i);
            }
        }
        const auto taken = seen_->settle(candidates);
        for (std::size_t j = 0; j < taken.size(); ++j) {
            if (taken[j]) {
                done[at[j]] = true;
                settled.push_back(candidates[j]);
            }
        }
        std::vector<pid_t> rest;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (!done[i]) {
                rest.push_back(listed[i]);
            }
        }
        return rest;
    }

    // The application view of `uid`, which both halves share; a view stays where it is in the map while
    // others are added.
    const PolicyApplicationCatalog::View& viewOf(uid_t uid) {
        platform::locks::LockGuard guard(views_);
        auto view = context_.views.find(uid);
        if (view == context_.views.end()) {
            view = context_.views
                       .emplace(uid, context_.keptViews ? resolver_.applications().keptView(uid)
                                                        : resolver_.applications().view(uid))
                       .first;
        }
        return view->second;
    }

    void group(std::span<const pid_t> part, Grouping& out) {
        const int proc = context_.procFolder;
        auto& programFiles = resolver_.programFiles();
        for (const pid_t pid : part) {
            if (pid < 2 || pid == self_) {
                continue;
            }
            // A process the kernel reported nothing of since it was last read is not read again.
            const bool quiet = quiet_.holds(pid);
            const auto remembered = quiet ? quiet_.table->userOf(pid) : std::nullopt;
            const auto uid = remembered ? std::expected<uid_t, int>(*remembered) : processEffectiveUID(pid, proc);
            if (!remembered && uid && quiet_.table) {
                quiet_.table->rememberUser(pid, *uid);
            }
            if (!uid) {
                if (processIsLive(pid)) {
                    out.complete = false;
                }
                continue;
            }
            if (!judged_.includes(*uid)) {
                continue;
            }
            // A process seen before, unchanged, is grouped as it was; its key is read again only when
            // the kernel may not have reported what it did, or when it is due for its full look.
            auto key = seen_ && quiet ? seen_->keyOf(pid) : std::nullopt;
            auto known = key ? seen_->grouping(pid, *key) : std::nullopt;
            if (seen_ && !known) {
                key = keyOf(pid, *uid, proc);
                known = key ? seen_->grouping(pid, *key) : std::nullopt;
            }
            const bool seenBefore = known.has_value();
            if (!known) {
                // For a program run by the system's ELF interpreter, the program's path.
                bool unknownProgram = false;
                const auto program = processProgramPath(pid, resolver_.layout(), programFiles, &unknownProgram, proc);
                if (!program || program->empty()) {
                    if (processIsLive(pid)) {
                        out.complete = false;
                        if (!program && program.error() == ENOENT && imageIsMissing(pid, *uid)) {
                            out.missingExecutable = true;
                        }
                    }
                    continue;
                }
                known = PolicySeenProcesses::Grouping{*program, unknownProgram, std::nullopt};
            }
            const std::string& path = known->program;
            const auto hiddenBefore = known->hidden;
            std::string group;
            if (const auto application = resolver_.applicationOf(path, viewOf(*uid), false)) {
                group = application->path;
            } else if (resolvedOutsideApplications(pid, *known, out)) {
                group = path;
            }
            if (key && (!seenBefore || known->hidden != hiddenBefore)) {
                seen_->rememberGrouping(pid, *key, *known);
            }
            if (group.empty()) {
                if (key && !context_.isDisplayClient(pid)) {
                    seen_->rememberOutside(pid, *key);
                }
                continue;
            }
            // A process the kernel reported nothing of, in the group it was resolved in, is judged as
            // it was then, here and now (a display client never is: what its connections say changes
            // without it).
            if (quiet && seenBefore && key && !context_.isDisplayClient(pid)) {
                if (auto kept = seen_->observations(pid, *key, group)) {
                    out.kept.insert(out.kept.end(), std::make_move_iterator(kept->begin()),
                                    std::make_move_iterator(kept->end()));
                    continue;
                }
            }
            out.groups[group].push_back(pid);
            out.programs.emplace(pid, std::pair{*uid, path});
            if (key) {
                out.keys.emplace(pid, *key);
            }
        }
    }

    // What a scan that keeps what it sees knows `pid` by; none when it cannot be read (the process is
    // then looked at in full, as if new).
    static std::optional<PolicySeenProcesses::Key> keyOf(pid_t pid, uid_t uid, int proc) {
        const auto record = processRecord(pid, proc);
        if (!record || record->hasEnded()) {
            return std::nullopt;
        }
        auto link = processExecutableLink(pid, proc);
        const auto executable = processExecutableMappingKiB(pid, proc);
        if (!link || !executable) {
            return std::nullopt;
        }
        return PolicySeenProcesses::Key{uid,
                                        record->startTicks,
                                        std::move(*link),
                                        record->faults,
                                        record->virtualBytes,
                                        record->residentPages,
                                        *executable};
    }

    // Whether a process outside every application is resolved all the same: a display client of an
    // allowlist session's scan, and any such process when digests are asked for. An interpreter whose
    // program cannot be told may run several programs, each judged; a process in a mount namespace of its
    // own shows a path that may mean something else here, or nothing; a copy of the interpreter or of a
    // browser, or a process that maps a program beside its image, runs more than its path says: only
    // their resolution finds out what they run.
    // Whether it hides what it runs is looked at only when the rest does not settle it, and kept in
    // `known`.
    bool resolvedOutsideApplications(pid_t pid, PolicySeenProcesses::Grouping& known, Grouping& out) const {
        if (context_.isDisplayClient(pid) ||
            known.unknownProgram || !explicitExecutableHashes_.empty()) {
            return true;
        }
        if (!known.hidden) {
            known.hidden = inOtherMountNamespace(pid, ownNamespace_) ||
                           resolver_.programFiles().hidesWhatItRuns(pid, context_.procFolder, out.files, browserSizes_);
        }
        return *known.hidden;
    }

    const PolicyProcessIdentityResolver& resolver_;
    Context& context_;
    const PolicyJudgedUsers& judged_;
    const std::set<std::string>& explicitExecutableHashes_;
    PolicySeenProcesses* const seen_;
    const Quiet quiet_;
    const Views& previousViews_;
    const std::optional<struct stat> ownNamespace_;
    const pid_t self_ = ::getpid();
    std::vector<off_t> browserSizes_;
    // Taken for each look at `context_.views`, which the two halves share.
    platform::locks::CheckedMutex views_;
};

// Step 5: largest groups first, equal ones by key.
std::vector<std::pair<std::string, std::vector<pid_t>>> largestFirst(std::map<std::string, std::vector<pid_t>> groups) {
    std::vector<std::pair<std::string, std::vector<pid_t>>> ordered(std::make_move_iterator(groups.begin()),
                                                                     std::make_move_iterator(groups.end()));
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return a.second.size() != b.second.size() ? a.second.size() > b.second.size() : a.first < b.first;
    });
    return ordered;
}

// Step 6: the groups resolved by at most two workers, each group with a code cache of its own. A
// process that ended before it was resolved may have left a successor running its program (one that
// forks and lets each parent exit to stay ahead of the scan): a few such are looked for among the
// processes started since the list was read.
class GroupResolution {
public:
    GroupResolution(const PolicyProcessIdentityResolver& resolver, const Context& context,
                    std::vector<std::pair<std::string, std::vector<pid_t>>> ordered,
                    std::map<pid_t, std::pair<uid_t, std::string>> programs, const std::vector<pid_t>& listed,
                    bool wholeTable, PolicySeenProcesses* seen, std::map<pid_t, PolicySeenProcesses::Key> keys,
                    Quiet quiet)
        : resolver_(resolver), context_(context), ordered_(std::move(ordered)), programs_(std::move(programs)),
          listed_(listed.begin(), listed.end()), later_(resolver_.layout(), resolver_.programFiles(), quiet),
          wholeTable_(wholeTable), seen_(seen), keys_(std::move(keys)) {
        for (const auto& [key, members] : ordered_) {
            grouped_ += members.size();
        }
        observations_.reserve(grouped_);
    }

    // Every observation, in no particular order, and whether every process that still runs was resolved.
    std::pair<Observations, bool> run() {
        if (wholeTable_ && ordered_.size() >= 2) {
            onTwoThreads([this] { work(); }, [this] { work(); }); // the second finds nothing left when the first did it all
        } else {
            work();
        }
        platform::locks::LockGuard guard(lock_);
        return {std::move(observations_), complete_};
    }

    // After `run`: it gave up looking for successors at its bound.
    bool stoppedAtBound() const {
        platform::locks::LockGuard guard(lock_);
        return stoppedAtBound_;
    }

private:
    // One worker: takes the next group until none is left.
    void work() {
        Observations mine;
        mine.reserve(grouped_);
        bool mineComplete = true;
        while (const auto index = nextGroup()) {
            PolicyOuterCodeCache outerCodes;
            std::vector<pid_t> pending(ordered_[*index].second.rbegin(), ordered_[*index].second.rend());
            while (!pending.empty()) {
                const pid_t pid = pending.back();
                pending.pop_back();
                if (resolve(pid, ordered_[*index].first, outerCodes, mine, mineComplete) || processIsLive(pid)) {
                    continue;
                }
                // It ended first: what it left running the same program is resolved in its place (and
                // looked for in turn when it ends as fast).
                queueSuccessors(pid, pending);
            }
        }
        platform::locks::LockGuard guard(lock_);
        observations_.insert(observations_.end(), std::make_move_iterator(mine.begin()),
                             std::make_move_iterator(mine.end()));
        complete_ = complete_ && mineComplete;
    }

    std::optional<std::size_t> nextGroup() {
        platform::locks::LockGuard guard(lock_);
        if (next_ >= ordered_.size()) {
            return std::nullopt;
        }
        return next_++;
    }

    // A resolution fails when the process's files changed while they were read; one whose files keep
    // changing is read again a few times rather than left out of the scan. A process that still runs
    // unresolved leaves the worker's part incomplete.
    // A process seen before, unchanged and in the same group, is judged as it was then; a display
    // client never is (what its connections say changes without it).
    bool resolve(pid_t pid, const std::string& group, PolicyOuterCodeCache& outerCodes, Observations& mine,
                 bool& mineComplete) const {
        const auto key = seen_ ? keys_.find(pid) : keys_.end();
        const bool keep = key != keys_.end() &&
                          !(context_.displayConnections && context_.displayConnections->isDisplayClient(pid));
        if (keep) {
            if (auto known = seen_->observations(pid, key->second, group)) {
                mine.insert(mine.end(), std::make_move_iterator(known->begin()), std::make_move_iterator(known->end()));
                return true;
            }
        }
        auto resolved = resolver_.resolveAllInContext(pid, context_, outerCodes);
        for (int attempt = 1; !resolved && attempt < kScanResolutionAttempts && processIsLive(pid); ++attempt) {
            resolved = resolver_.resolveAllInContext(pid, context_, outerCodes);
        }
        if (resolved && keep) {
            seen_->rememberObservations(pid, key->second, group, *resolved);
        }
        if (resolved) {
            mine.insert(mine.end(), std::make_move_iterator(resolved->begin()), std::make_move_iterator(resolved->end()));
            return true;
        }
        if (processIsLive(pid)) {
            mineComplete = false;
        }
        return false;
    }

    // Adds to `pending` the processes not seen yet that run what `pid` ran when grouped, for a scan of
    // the whole table and while the scan has searches left.
    void queueSuccessors(pid_t pid, std::vector<pid_t>& pending) {
        platform::locks::LockGuard guard(lock_);
        const auto ran = programs_.find(pid);
        if (!wholeTable_ || ran == programs_.end()) {
            return;
        }
        if (successorSearches_ >= kSuccessorSearches) {
            stoppedAtBound_ = true; // what it left running waits for a later scan, and the status says so
            return;
        }
        ++successorSearches_;
        for (const pid_t successor : later_.running(pid, ran->second.first, ran->second.second, listed_, successors_.contains(pid))) {
            successors_.insert(successor);
            listed_.insert(successor);
            programs_.emplace(successor, ran->second);
            pending.push_back(successor);
        }
    }

    const PolicyProcessIdentityResolver& resolver_;
    const Context& context_;
    const std::vector<std::pair<std::string, std::vector<pid_t>>> ordered_;
    std::size_t grouped_ = 0;
    // Under `lock_`: the next group, the searches made, the processes seen and what they ran, the result.
    mutable platform::locks::CheckedMutex lock_;
    std::size_t next_ GUARDED_BY(lock_) = 0;
    std::map<pid_t, std::pair<uid_t, std::string>> programs_ GUARDED_BY(lock_);
    std::set<pid_t> listed_ GUARDED_BY(lock_);
    LaterProcesses later_ GUARDED_BY(lock_);
    // The processes found by looking for what others left running.
    std::set<pid_t> successors_ GUARDED_BY(lock_);
    int successorSearches_ GUARDED_BY(lock_) = 0;
    bool stoppedAtBound_ GUARDED_BY(lock_) = false;
    Observations observations_ GUARDED_BY(lock_);
    bool complete_ GUARDED_BY(lock_) = true;
    const bool wholeTable_;
    PolicySeenProcesses* const seen_;
    const std::map<pid_t, PolicySeenProcesses::Key> keys_;
};

// `observations` by pid, those of one process in the order they came: their order first, then each
// moved once to its place (sorting the observations themselves moves each of thousands many times).
Observations byPid(Observations observations) {
    std::vector<std::size_t> order(observations.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return observations[a].pid < observations[b].pid; });
    Observations sorted;
    sorted.reserve(observations.size());
    for (const std::size_t i : order) {
        sorted.push_back(std::move(observations[i]));
    }
    return sorted;
}

// Whether `last` (a scan's list, by pid) holds, but for the processes `settled` (by pid), just
// `looked` (by pid): each of the rest as it was.
bool sameBesides(const Observations& last, const std::vector<pid_t>& settled, const Observations& looked) {
    std::size_t next = 0;
    for (const auto& observation : last) {
        if (std::binary_search(settled.begin(), settled.end(), observation.pid)) {
            continue;
        }
        if (next == looked.size() || !(looked[next] == observation)) {
            return false;
        }
        ++next;
    }
    return next == looked.size();
}

// Step 7: the coverage, its observations by pid (those of one process keep their order) and the
// reasons it is incomplete in the order they are declared.
PolicyProcessCoverage coverageFrom(PolicyObservationList observations, bool missingExecutable,
                                   const std::set<std::string>& reasons, std::vector<PolicyDisplayClient> displayClients) {
    PolicyProcessCoverage coverage;
    coverage.observations = std::move(observations);
    coverage.complete = reasons.empty();
    coverage.missingExecutable = missingExecutable;
    for (const char* reason :
         {kScanProcessUnresolved, kScanDisplayUnreadable, kScanDisplayConnectionUnheld, kScanDisplayUngoverned}) {
        if (reasons.contains(reason)) {
            coverage.incompleteReasons.emplace_back(reason);
        }
    }
    coverage.displayClients = std::move(displayClients);
    return coverage;
}

// What else than a process itself its observations depend on: what the scan asks.
std::string scanFingerprint(const std::set<std::string>& requirements, const std::set<std::string>& hashes,
                            bool displayClientsAreApplications,
                            const std::vector<std::pair<std::string, off_t>>& installedBrowsers) {
    std::string out;
    const auto add = [&out](std::string_view text) {
        out += std::to_string(text.size());
        out += ':';
        out += text;
    };
    for (const auto& requirement : requirements) {
        add(requirement);
    }
    out += '|';
    for (const auto& hash : hashes) {
        add(hash);
    }
    out += displayClientsAreApplications ? "|display|" : "|-|";
    for (const auto& [path, size] : installedBrowsers) {
        add(path);
        add(std::to_string(size));
    }
    return out;
}

} // namespace

SystemPolicyProcessInventory::SystemPolicyProcessInventory(std::shared_ptr<const PolicyProcessIdentityResolver> resolver,
                                                           std::shared_ptr<PolicyDisplayClients> displays,
                                                           std::shared_ptr<PolicyLiveProcesses> live)
    : resolver_(resolver ? std::move(resolver) : std::make_shared<PolicyProcessIdentityResolver>()),
      displays_(displays ? std::move(displays)
                         : std::make_shared<PolicyDisplayClients>(systemDisplayOpener(resolver_->layout()))),
      seen_(std::make_shared<PolicySeenProcesses>()),
      live_(std::move(live)) {}

void SystemPolicyProcessInventory::closeDisplayClients(const std::vector<PolicyDisplayClient>& clients) {
    displays_->close(clients);
}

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
    // 1. and 2. The process list: the table the kernel's reports keep, or a walk of /proc within the
    // kernel's limit. What the reports say changed is looked at afresh either way.
    std::optional<PolicyLiveProcesses::Pass> pass;
    if (live_) {
        pass = live_->beginPass(PolicyLiveProcesses::Clock::now());
        for (const pid_t pid : pass->changed) {
            seen_->forget(pid);
        }
        if (!pass->walk) {
            return judge(pass->pids, true, requiredDesignatedRequirements, explicitExecutableHashes,
                         displayClientsAreApplications, &*pass);
        }
    }
    const auto limit = plausibleProcessLimit(processLimit());
    if (!limit) {
        return incomplete("the process limit is unreadable or implausible");
    }
    const auto pids = listProcessIDs(*limit);
    if (!pids) {
        return incomplete(pids.error() == EOVERFLOW ? "more processes than the limit" : "the process list is unreadable");
    }
    // The slow check looks for what the table missed: what it holds is vouched for as without a walk.
    auto coverage = judge(*pids, true, requiredDesignatedRequirements, explicitExecutableHashes,
                          displayClientsAreApplications, pass && pass->check ? &*pass : nullptr);
    if (pass) {
        live_->walked(*pass, *pids, PolicyLiveProcesses::Clock::now());
    }
    return coverage;
}

std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> SystemPolicyProcessInventory::coverageOf(
    std::span<const std::int32_t> processes, const std::set<std::string>& requiredDesignatedRequirements,
    const std::set<std::string>& explicitExecutableHashes) {
    const std::vector<pid_t> pids(processes.begin(), processes.end());
    return judge(pids, false, requiredDesignatedRequirements, explicitExecutableHashes, false, nullptr);
}

std::vector<policy::PolicyProcessObservation> SystemPolicyProcessInventory::startedImagesOf(
    std::span<const std::int32_t> pids, const std::set<std::string>& requiredDesignatedRequirements) {
    auto context = resolver_->makeContext(requiredDesignatedRequirements);
    if (!context) {
        return {};
    }
    context->keptViews = true;
    const auto judged = PolicyJudgedUsers::of(resolver_->layout());
    const auto procFolder = openProcFolder();
    context->procFolder = procFolder ? procFolder->get() : AT_FDCWD;
    PolicyOuterCodeCache outerCodes;
    std::vector<policy::PolicyProcessObservation> observations;
    for (const std::int32_t pid : pids) {
        auto observation = resolver_->resolveStartedImageInContext(pid, *context, outerCodes);
        if (observation && judged.includes(observation->uid)) {
            observations.push_back(std::move(*observation));
        }
    }
    return observations;
}

std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> SystemPolicyProcessInventory::judge(
    const std::vector<pid_t>& pids, bool wholeTable, const std::set<std::string>& requiredDesignatedRequirements,
    const std::set<std::string>& explicitExecutableHashes, bool displayClientsAreApplications,
    const PolicyLiveProcesses::Pass* pass) {
    const Quiet quiet{live_.get(), pass};
    auto context = resolver_->makeContext(requiredDesignatedRequirements);
    if (!context) {
        return incomplete("the boot time is unreadable");
    }
    // An early look (a few processes, on the exec path) takes the application views the scans keep.
    context->keptViews = !wholeTable;
    const auto judged = PolicyJudgedUsers::of(resolver_->layout());
    std::set<std::string> reasons;
    std::vector<PolicyDisplayClient> displayClients;
    if (displayClientsAreApplications) {
        displayClients = readDisplays(*resolver_, *context, *displays_, judged, reasons);
    }
    // Every process below is looked at through /proc held open for this scan.
    const auto procFolder = openProcFolder();
    context->procFolder = procFolder ? procFolder->get() : AT_FDCWD;

    // A scan of the whole table keeps what it sees for the next one; an early look neither uses nor
    // changes it.
    PolicySeenProcesses* const seen = wholeTable ? seen_.get() : nullptr;
    if (seen) {
        seen->beginScan(scanFingerprint(requiredDesignatedRequirements, explicitExecutableHashes,
                                        displayClientsAreApplications, context->installedBrowsers),
                        pass && pass->mappings ? PolicySeenProcesses::reverificationsPerReportedScan
                                               : PolicySeenProcesses::reverificationsPerScan);
    }

    // 3. and 4. The user processes in groups, 5. largest first, 6. resolved.
    const auto order = seen ? seen->newFirst(pids) : pids;
    Views previousViews;
    if (seen) {
        platform::locks::LockGuard guard(viewsMutex_);
        previousViews = previousViews_;
    }
    auto grouping = ScanGrouping(*resolver_, *context, judged, explicitExecutableHashes, seen, quiet, previousViews)
                        .of(order, wholeTable);
    GroupResolution resolution(*resolver_, *context, largestFirst(std::move(grouping.groups)),
                               std::move(grouping.programs), pids, wholeTable, seen, std::move(grouping.keys), quiet);
    auto [observations, resolved] = resolution.run();
    observations.insert(observations.end(), std::make_move_iterator(grouping.kept.begin()),
                        std::make_move_iterator(grouping.kept.end()));
    if (seen) {
        seen->endScan(pids);
        platform::locks::LockGuard guard(viewsMutex_);
        previousViews_ = context->views;
    }

    // 7. The coverage.
    if (!grouping.complete || !resolved) {
        reasons.insert(kScanProcessUnresolved);
    }
    auto list = seen ? wholeList(byPid(std::move(observations)), grouping.settled)
                     : PolicyObservationList(byPid(std::move(observations)));
    auto coverage = coverageFrom(std::move(list), grouping.missingExecutable, reasons, std::move(displayClients));
    coverage.stoppedAtBound = resolution.stoppedAtBound();
    return coverage;
}

PolicyObservationList SystemPolicyProcessInventory::wholeList(std::vector<policy::PolicyProcessObservation> looked,
                                                             const std::vector<pid_t>& settled) {
    platform::locks::LockGuard guard(listMutex_);
    if (lastList_ && sameBesides(*lastList_, settled, looked)) {
        return PolicyObservationList(lastList_);
    }
    seen_->settledObservations(settled, looked);
    lastList_ = std::make_shared<const Observations>(byPid(std::move(looked)));
    return PolicyObservationList(lastList_);
}

} // namespace quenlith::policyd
