/*
 * Drives launchctl to load, start and stop the per-user agent job, and decides which processes
 * count as that agent. An activation notes its request time in activating_, starts the job, then
 * records the verified process in activated_; instance consults both before it accepts a pid.
 * Stopping unloads the jobs first, then signals the processes left and lists them again.
 * activatedLock_ guards the two maps and is held just for the map access, not across a launchctl
 * run or a process check.
 */
#include "policyd/service/system_policy_engine_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <thread>

#include "platform/layout/layout_environment.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {
namespace codesign = platform::codesign;
namespace {

constexpr std::size_t kMaximumListedProcesses = 64'999;
constexpr auto kLaunchctlTerminateGrace = std::chrono::milliseconds(250);
constexpr auto kRetireTermWait = std::chrono::milliseconds(1500);
constexpr auto kRetireKillWait = std::chrono::milliseconds(500);
// A process whose exec of the agent's executable is still under way shows the new image before the
// kernel gives it the credentials that let it prove itself: it is looked at again a few times, a
// moment apart, before it is taken for something else running that executable.
constexpr int kUnverifiedLooks = 5;
// Five looks have four pauses between them, so one process holds up a listing by at most 80 ms of
// sleep.
constexpr auto kUnverifiedPause = std::chrono::milliseconds(20);

std::unexpected<PolicyEngineServiceError> failure(PolicyEngineServiceFailure kind, std::string message) {
    return std::unexpected(PolicyEngineServiceError{std::move(message), kind});
}

std::string guiDomain(std::uint32_t uid) { return "gui/" + std::to_string(uid); }
// For uid 501 this gives "gui/501/com.quenlith.runtime", the form that bootout and kickstart take,
// while bootstrap takes the bare domain "gui/501".
std::string guiService(std::uint32_t uid) {
    return guiDomain(uid) + "/" + std::string(SystemPolicyEngineService::label);
}

} // namespace

std::string SystemPolicyEngineService::requirement() {
    return PolicyProductLocations::productRequirement(PolicyProductLocations::runtimeIdentifier);
}

// The job argument is ignored here and in jobExecutable: each job value gets the same label and
// path.
std::string_view SystemPolicyEngineService::jobLabel(PolicyEngineJob) { return label; }
std::string_view SystemPolicyEngineService::jobExecutable(PolicyEngineJob) { return executable; }
std::string SystemPolicyEngineService::jobRequirement(PolicyEngineJob job) {
    return PolicyProductLocations::productRequirement(jobLabel(job));
}

// Members are initialised in the order they are declared, so layout_ and resolver_ must stay
// declared ahead of signing_, which is built from both. The default resolver reads layout_ and not
// the parameter, which has been moved from by then.
SystemPolicyEngineService::SystemPolicyEngineService(platform::layout::Layout layout,
                                                     std::shared_ptr<const PolicyProcessIdentityResolver> resolver,
                                                     std::chrono::milliseconds launchctlTimeLimit)
    : layout_(std::move(layout)),
      resolver_(resolver ? std::move(resolver) : std::make_shared<PolicyProcessIdentityResolver>(layout_)),
      launchctlTimeLimit_(launchctlTimeLimit),
      signing_(layout_, resolver_->digests()) {}

SystemPolicyEngineService::LaunchctlRun SystemPolicyEngineService::runLaunchctl(const std::vector<std::string>& arguments,
                                                                                bool keepOutput) const {
    platform::proc::ChildOptions options;
    auto environment = platform::proc::toolEnvironment();
    for (auto& entry : platform::layout::layoutEnvironment(layout_)) {
        environment.push_back(std::move(entry));
    }
    options.environment = std::move(environment);
    options.output = keepOutput ? platform::proc::ChildOutput::capture : platform::proc::ChildOutput::discard;
    options.timeLimit = launchctlTimeLimit_;
    options.terminateGrace = kLaunchctlTerminateGrace;
    auto result = platform::proc::runChild(layout_.tool("/bin/launchctl"), arguments, options);
    // Failure to launch, a timeout and death by a signal all become -1, which no real exit status
    // (0 to 255) can equal, and any output is dropped. timedOut is carried separately so that
    // activate can tell an overdue call from a refused one.
    if (!result.launched || result.timedOut || !result.exit || !result.exit->exited) {
        return LaunchctlRun{-1, {}, result.timedOut};
    }
    return LaunchctlRun{result.exit->status, std::move(result.output), false};
}

std::unexpected<PolicyEngineServiceError> SystemPolicyEngineService::overdue(const std::vector<std::string>& arguments) const {
    std::string call = "launchctl";
    for (const auto& argument : arguments) {
        call += " " + argument;
    }
    const auto milliseconds = launchctlTimeLimit_.count();
    // Whole seconds are shown as such: 30000 ms reads "30 s", while 1500 ms reads "1500 ms".
    const std::string limit = milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                                       : std::to_string(milliseconds) + " ms";
    return failure(PolicyEngineServiceFailure::unavailable,
                   "the runtime agent could not be started: " + call + " did not end within " + limit);
}

int SystemPolicyEngineService::launchctl(const std::vector<std::string>& arguments) const {
    return runLaunchctl(arguments, false).status;
}

std::pair<int, std::string> SystemPolicyEngineService::launchctlOutput(const std::vector<std::string>& arguments) const {
    auto run = runLaunchctl(arguments, true);
    return {run.status, std::move(run.output)};
}

SystemPolicyEngineService::JobStatus SystemPolicyEngineService::jobStatus(std::uint32_t uid, PolicyEngineJob job) const {
    const auto [status, output] = launchctlOutput({"print", guiDomain(uid) + "/" + std::string(jobLabel(job))});
    JobStatus out;
    // A nonzero status leaves loaded false and the other fields empty, so callers see a failed
    // print as a job that is not loaded.
    if (status != 0) {
        return out;
    }
    out.loaded = true;
    // "\t<key> = <value>" on a line of its own.
    const auto value = [&output](std::string_view key) -> std::optional<std::string_view> {
        const std::string needle = "\t" + std::string(key) + " = ";
        const auto at = output.find(needle);
        // The needle must begin a line. In "\t\tpid = 5" the match starts at the second tab, whose
        // predecessor is a tab and not a newline, so the deeper line gives no value.
        if (at == std::string::npos || (at > 0 && output[at - 1] != '\n')) {
            return std::nullopt;
        }
        const auto begin = at + needle.size();
        const auto end = output.find('\n', begin);
        return std::string_view(output).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    };
    if (const auto path = value("path")) {
        // Copied, because the view points into output, which ends with this call.
        out.definition = std::string(*path);
    }
    if (const auto text = value("pid")) {
        std::int32_t pid = 0;
        const auto [stop, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
        // The whole text must be a number: "812" gives 812, while "812 x" gives no pid. Values
        // below 2 are refused, since 1 is init and zero or less does not name a single process.
        if (ec == std::errc() && stop == text->data() + text->size() && pid >= 2) {
            out.pid = pid;
        }
    }
    return out;
}

std::optional<std::int32_t> SystemPolicyEngineService::jobPid(std::uint32_t uid, PolicyEngineJob job) const {
    return jobStatus(uid, job).pid;
}

std::optional<PolicyEngineInstance> SystemPolicyEngineService::activatedInstance(std::uint32_t uid) const {
    platform::locks::LockGuard guard(activatedLock_);
    const auto it = activated_.find(uid);
    if (it == activated_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Success does not mean that an agent runs: it is also returned when there is no session, when the
// agent is no longer wanted, or when the started process could not be confirmed. stillRequired is
// asked again after the slow steps, and each later refusal undoes what has been done up to that
// point.
std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::activate(
    std::uint32_t uid, const std::function<bool()>& stillRequired) const {
    if (uid < 500 || !stillRequired()) {
        return {};
    }
    // Without a session the user has no domain to start the agent in.
    const std::vector<std::string> domain{"print", guiDomain(uid)};
    // A timeout is reported as a failure, but any other nonzero status, -1 included, is taken to
    // mean that the user has no session.
    if (const auto session = runLaunchctl(domain, false); session.timedOut) {
        return overdue(domain);
    } else if (session.status != 0) {
        return {};
    }
    // Must come before bootstrap, so that the definition is handed to the service manager only
    // after the installation checks pass.
    if (auto valid = validateInstallation(); !valid) {
        return valid;
    }
    if (!stillRequired()) {
        return {};
    }
    const std::string definition = layout_.resolve(plist).string();
    // The status is ignored because bootstrap also fails when the job is already loaded, which is
    // an ordinary case here. The job status read below and the kickstart decide the outcome.
    launchctl({"bootstrap", guiDomain(uid), definition});
    if (!stillRequired()) {
        launchctl({"bootout", guiService(uid)});
        return {};
    }
    auto job = jobStatus(uid, PolicyEngineJob::runtime);
    if (job.loaded && job.definition && *job.definition != definition) {
        // Loaded by someone else, from another definition: not the job this service starts.
        launchctl({"bootout", guiService(uid)});
        launchctl({"bootstrap", guiDomain(uid), definition});
        if (!stillRequired()) {
            launchctl({"bootout", guiService(uid)});
            return {};
        }
        job = jobStatus(uid, PolicyEngineJob::runtime);
    }
    // A process of the job that this service did not see start (the user started the job on their
    // own, or a daemon before this one did) is replaced by one it does.
    const auto previous = activatedInstance(uid);
    // With process 812 running and 700 on record, the job is foreign. It is foreign too when the
    // pid agrees but the start identity does not, as with a reused pid. A job without a process is
    // not foreign, so a plain kickstart is enough.
    const bool foreign = job.pid && !(previous && previous->pid == *job.pid && matches(*previous));
    // Taken before the kickstart, so that a process it starts cannot appear to predate the request
    // by more than the clock tick startedSince allows.
    const auto since = platform::proc::bootClockMicroseconds();
    // From here on the agent may connect before this activation knows its pid; `instance` asks this.
    const auto activation = [&] {
        platform::locks::LockGuard guard(activatedLock_);
        return activating_.emplace(uid, since);
    }();
    // Removes this activation's own entry on every way out. Activations for one uid may overlap,
    // hence a multimap, whose iterators stay valid while other entries come and go. The destructor
    // runs after the remember below, so the request time stays visible until the instance is on
    // record.
    struct Finished {
        const SystemPolicyEngineService& service;
        std::multimap<std::uint32_t, std::int64_t>::iterator entry;
        ~Finished() {
            platform::locks::LockGuard guard(service.activatedLock_);
            service.activating_.erase(entry);
        }
    } finished{*this, activation};
    std::vector<std::string> kickstart{"kickstart"};
    // Without -k, kickstart leaves a running process in place, and that process would then be
    // neither started since the request nor kept.
    if (foreign) {
        kickstart.emplace_back("-k");
    }
    kickstart.push_back(guiService(uid));
    if (const auto started = runLaunchctl(kickstart, false); started.timedOut) {
        return overdue(kickstart);
    } else if (started.status != 0) {
        return failure(PolicyEngineServiceFailure::unavailable, "the runtime agent could not be started");
    }
    if (!stillRequired()) {
        return stopJob(uid);
    }
    // The process the job runs now is the user's agent when this service saw it start (a start
    // identity is the start tick on the boot clock, so it may lie up to one tick before `since`), or
    // when it is the one it activated before and still runs.
    if (const auto pid = jobPid(uid, PolicyEngineJob::runtime)) {
        // The pid alone proves little, so the uid and start identity are read as well. If neither
        // started nor kept holds, nothing is remembered and any earlier record stays as it was.
        const auto current = metadata(*pid);
        const bool started = current && startedSince(current->start, since);
        const bool kept = !foreign && previous && previous->pid == *pid && current && previous->start == current->start;
        if (current && current->uid == uid && (started || kept)) {
            remember(PolicyEngineInstance{uid, *pid, current->start, PolicyEngineJob::runtime});
        }
    }
    return {};
}

bool SystemPolicyEngineService::startedSince(std::uint64_t start, std::int64_t since) {
    // At 100 ticks a second, tick is 10000 µs. For a since of 5004000, a start of 5000000 passes
    // (5010000 is not less), while 4990000 fails (5000000 is less). The max keeps a sysconf result
    // of -1 or 0 from giving a negative tick or a division by zero.
    const auto tick = static_cast<std::int64_t>(1'000'000 / std::max(1L, ::sysconf(_SC_CLK_TCK)));
    return static_cast<std::int64_t>(start) + tick >= since;
}

std::optional<std::int64_t> SystemPolicyEngineService::activationSince(std::uint32_t uid) const {
    platform::locks::LockGuard guard(activatedLock_);
    const auto [first, last] = activating_.equal_range(uid);
    std::optional<std::int64_t> earliest;
    for (auto it = first; it != last; ++it) {
        // With overlapping activations the earliest request counts; taking the latest would refuse
        // a process that the first one had already started.
        earliest = earliest ? std::min(*earliest, it->second) : it->second;
    }
    return earliest;
}

void SystemPolicyEngineService::remember(const PolicyEngineInstance& found) const {
    platform::locks::LockGuard guard(activatedLock_);
    activated_[found.uid] = found;
}

std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::stopForMaintenance(std::uint32_t uid) const {
    return stopJob(uid);
}

std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::stopForMaintenance(
    std::optional<std::uint32_t> uid) const {
    return stopJob(uid);
}

// The uid adds a user and does not narrow the stop: running instances of all users are retired. It
// is needed for a job that is loaded but has no process, which the listing cannot show.
std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::stopJob(std::optional<std::uint32_t> uid) const {
    const auto found = instances(PolicyEngineJob::runtime);
    if (!found) {
        return std::unexpected(found.error());
    }
    std::set<std::uint32_t> users;
    for (const auto& instance : *found) {
        users.insert(instance.uid);
    }
    if (uid && *uid >= 500) {
        users.insert(*uid);
    }
    for (const auto user : users) {
        // Unloading precedes the signals, so that the service manager cannot start the job again
        // once its process ends. The bootout status is ignored, since the job may not have been
        // loaded; a print that still succeeds is what counts as failure.
        launchctl({"bootout", guiService(user)});
        if (launchctl({"print", guiService(user)}) == 0) {
            return failure(PolicyEngineServiceFailure::failedToStop,
                           "the runtime agent is still loaded for user " + std::to_string(user));
        }
    }
    for (const auto& instance : *found) {
        // The constant true means that SIGKILL is not withheld from an instance that ignores
        // SIGTERM.
        if (auto retired = retire(instance, [] { return true; }); !retired) {
            return retired;
        }
    }
    // Listed afresh, because an agent started after the first listing was never passed to retire.
    const auto remaining = instances(PolicyEngineJob::runtime);
    if (!remaining) {
        return std::unexpected(remaining.error());
    }
    if (!remaining->empty()) {
        return failure(PolicyEngineServiceFailure::failedToStop, "a runtime agent instance is still running");
    }
    return {};
}

std::optional<SystemPolicyEngineService::Metadata> SystemPolicyEngineService::metadata(pid_t pid) const {
    auto process = PolicyProcessDirectory::open(pid);
    if (!process) {
        return std::nullopt;
    }
    const auto record = process->record();
    const auto uid = process->effectiveUID();
    // A process that has ended but still has an entry is treated as absent.
    if (!record || record->hasEnded() || !uid) {
        return std::nullopt;
    }
    const auto start = platform::proc::startIdentityFromTicks(record->startTicks);
    // A negative start would turn into a huge value in the unsigned cast below.
    if (!start || *start < 0) {
        return std::nullopt;
    }
    return Metadata{*uid, static_cast<std::uint64_t>(*start)};
}

bool SystemPolicyEngineService::runsExecutable(pid_t pid, PolicyEngineJob job) const {
    return resolver_->executablePath(pid) == layout_.resolve(jobExecutable(job)).string();
}

// The signature check reports the start identity of the process it examined. Requiring it to equal
// start keeps a valid result from being credited to another process that has taken over the pid.
bool SystemPolicyEngineService::codeValid(pid_t pid, PolicyEngineJob job, std::uint64_t start) const {
    const auto running = signing_.checkRunningCode(pid, jobRequirement(job), codesign::Validation::strict);
    return running && running->startIdentity >= 0 && static_cast<std::uint64_t>(running->startIdentity) == start;
}

// Tells whether the pid still stands for the same process and program: a reused pid differs in its
// start, and an exec of another program differs in its path or signature. The signature check
// comes last, so that a mismatch found earlier spares it.
bool SystemPolicyEngineService::matches(const PolicyEngineInstance& instance) const {
    const auto current = metadata(instance.pid);
    return current && current->uid == instance.uid && current->start == instance.start &&
           runsExecutable(instance.pid, instance.job) && codeValid(instance.pid, instance.job, instance.start);
}

std::optional<PolicyEngineInstance> SystemPolicyEngineService::instance(std::int32_t pid, std::uint32_t uid,
                                                                        PolicyEngineJob job) const {
    // The one this service activated, first: anything else costs no further look.
    const auto activated = activatedInstance(uid);
    // Once the pid is the recorded one, this branch alone decides: a failed check gives no value
    // and does not fall through to the activation test. A different pid does go on to that test,
    // since a restart may be replacing the recorded process.
    if (activated && activated->pid == pid && activated->job == job) {
        auto found = verifiedInstance(pid, uid, job);
        // Asked last, so that a process that is not even the signed agent costs no launchctl run.
        if (!found || *found != *activated || jobPid(uid, job) != pid) {
            return std::nullopt;
        }
        return found;
    }
    // An activation still under way: the job's process that started after it asked for the start is
    // the one it will remember, so it is remembered now.
    const auto since = activationSince(uid);
    if (!since) {
        return std::nullopt;
    }
    auto found = verifiedInstance(pid, uid, job);
    if (!found || !startedSince(found->start, *since) || jobPid(uid, job) != pid) {
        return std::nullopt;
    }
    // Later calls can then take the first branch, even after the activation's entry has been
    // removed.
    remember(*found);
    return found;
}

std::optional<PolicyEngineInstance> SystemPolicyEngineService::verifiedInstance(std::int32_t pid, std::uint32_t uid,
                                                                                PolicyEngineJob job) const {
    const auto current = metadata(pid);
    if (!current || current->uid != uid || !runsExecutable(pid, job) || !codeValid(pid, job, current->start)) {
        return std::nullopt;
    }
    const PolicyEngineInstance found{uid, pid, current->start, job};
    // An exec keeps both pid and start time, so the checks above could have seen different
    // programs under one identity. Repeating them all against the finished record refuses a
    // process that changed in between.
    if (!matches(found)) {
        return std::nullopt;
    }
    return found;
}

std::expected<std::vector<PolicyEngineInstance>, PolicyEngineServiceError> SystemPolicyEngineService::instances(
    PolicyEngineJob job) const {
    const auto pids = listProcessIDs(kMaximumListedProcesses);
    if (!pids) {
        return failure(PolicyEngineServiceFailure::unavailable, "the process table cannot be listed");
    }
    const std::string path = layout_.resolve(jobExecutable(job)).string();
    std::vector<PolicyEngineInstance> found;
    for (const pid_t pid : *pids) {
        if (pid < 2) {
            continue;
        }
        // The link text names the executable exactly only while that path still holds the image.
        const auto link = processExecutableLink(pid);
        // Comparing the link first spares other processes the costlier signature check.
        if (!link || *link != path) {
            continue;
        }
        const auto current = metadata(pid);
        if (!current) {
            continue;
        }
        auto verified = verifiedInstance(pid, current->uid, job);
        for (int look = 1; !verified && look < kUnverifiedLooks && processIsLive(pid); ++look) {
            std::this_thread::sleep_for(kUnverifiedPause);
            const auto again = metadata(pid);
            // A new start identity means that the pid now belongs to another process, so further
            // looks would say nothing about the first one. The uid is taken from the new reading,
            // as the credentials may have changed during the exec.
            if (!again || again->start != current->start) {
                break;
            }
            verified = verifiedInstance(pid, again->uid, job);
        }
        if (!verified) {
            // Gone meanwhile is fine; anything else runs the agent's executable without being the agent.
            if (!processIsLive(pid) || resolver_->executablePath(pid) != path) {
                continue;
            }
            return failure(PolicyEngineServiceFailure::unsafeInstallation,
                           "process " + std::to_string(pid) + " runs the runtime agent's executable unsigned");
        }
        found.push_back(*verified);
    }
    return found;
}

// Success means that the instance is gone, was no longer the agent, or was not wanted stopped at
// the outset; in the last two cases no signal is sent.
std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::retire(
    const PolicyEngineInstance& instance, const std::function<bool()>& stillRequired) const {
    if (!stillRequired()) {
        return {};
    }
    auto process = PolicyProcessHandle::open(instance.pid);
    if (!process) {
        // No such process any more, so there is nothing left to stop.
        if (process.error() == ESRCH) {
            return {};
        }
        return failure(PolicyEngineServiceFailure::failedToStop, "the runtime agent cannot be held for signalling");
    }
    if (!matches(instance)) {
        return {};
    }
    const auto alive = [&] { return !process->hasExited() && matches(instance); };
    // The pidfd wakes the wait when the agent ends; a process that is no longer the agent when the
    // wait is over (it ran another program meanwhile) is gone as well.
    const auto waitGone = [&](std::chrono::milliseconds limit) {
        return process->waitForExit(limit) || !matches(instance);
    };
    // ESRCH here means that the agent ended after the match, which the wait below then confirms.
    if (const int error = process->sendSignal(SIGTERM); error != 0 && error != ESRCH) {
        return failure(PolicyEngineServiceFailure::failedToStop, "the runtime agent could not be asked to stop");
    }
    if (waitGone(kRetireTermWait)) {
        return {};
    }
    // alive is asked again so that a process which has since run another program is not killed.
    // When stillRequired has turned false, SIGKILL is left out, but the final wait still runs and
    // an agent that is still there is reported as failedToStop.
    if (stillRequired() && alive()) {
        if (const int error = process->sendSignal(SIGKILL); error != 0 && error != ESRCH) {
            return failure(PolicyEngineServiceFailure::failedToStop, "the runtime agent could not be killed");
        }
    }
    if (!waitGone(kRetireKillWait)) {
        return failure(PolicyEngineServiceFailure::failedToStop, "the runtime agent is still running");
    }
    return {};
}

} // namespace quenlith::policyd
