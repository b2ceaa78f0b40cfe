#include "policyd/service/system_policy_engine_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <thread>

#include "platform/layout/layout_environment.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {
namespace codesign = platform::codesign;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaximumListedProcesses = 64'999;
constexpr auto kLaunchctlTimeLimit = std::chrono::milliseconds(2000);
constexpr auto kLaunchctlTerminateGrace = std::chrono::milliseconds(250);
constexpr auto kRetireTermWait = std::chrono::milliseconds(1500);
constexpr auto kRetireKillWait = std::chrono::milliseconds(500);
constexpr auto kRetirePoll = std::chrono::milliseconds(20);

std::unexpected<PolicyEngineServiceError> failure(PolicyEngineServiceFailure kind, std::string message) {
    return std::unexpected(PolicyEngineServiceError{std::move(message), kind});
}

std::string guiDomain(std::uint32_t uid) { return "gui/" + std::to_string(uid); }
std::string guiService(std::uint32_t uid) {
    return guiDomain(uid) + "/" + std::string(SystemPolicyEngineService::label);
}

} // namespace

std::string SystemPolicyEngineService::requirement() {
    return PolicyProductLocations::productRequirement(PolicyProductLocations::runtimeIdentifier);
}

std::string_view SystemPolicyEngineService::jobLabel(PolicyEngineJob) { return label; }
std::string_view SystemPolicyEngineService::jobExecutable(PolicyEngineJob) { return executable; }
std::string SystemPolicyEngineService::jobRequirement(PolicyEngineJob job) {
    return PolicyProductLocations::productRequirement(jobLabel(job));
}

SystemPolicyEngineService::SystemPolicyEngineService(platform::layout::Layout layout,
                                                     std::shared_ptr<const PolicyProcessIdentityResolver> resolver)
    : layout_(std::move(layout)),
      resolver_(resolver ? std::move(resolver) : std::make_shared<PolicyProcessIdentityResolver>(layout_)),
      signing_(layout_, resolver_->digests()) {}

namespace {

std::pair<int, std::string> runLaunchctl(const platform::layout::Layout& layout,
                                         const std::vector<std::string>& arguments, bool keepOutput) {
    platform::proc::ChildOptions options;
    auto environment = platform::proc::toolEnvironment();
    for (auto& entry : platform::layout::layoutEnvironment(layout)) {
        environment.push_back(std::move(entry));
    }
    options.environment = std::move(environment);
    options.output = keepOutput ? platform::proc::ChildOutput::capture : platform::proc::ChildOutput::discard;
    options.timeLimit = kLaunchctlTimeLimit;
    options.terminateGrace = kLaunchctlTerminateGrace;
    auto result = platform::proc::runChild(layout.tool("/bin/launchctl"), arguments, options);
    if (!result.launched || result.timedOut || !result.exit || !result.exit->exited) {
        return {-1, {}};
    }
    return {result.exit->status, std::move(result.output)};
}

} // namespace

int SystemPolicyEngineService::launchctl(const std::vector<std::string>& arguments) const {
    return runLaunchctl(layout_, arguments, false).first;
}

std::pair<int, std::string> SystemPolicyEngineService::launchctlOutput(const std::vector<std::string>& arguments) const {
    return runLaunchctl(layout_, arguments, true);
}

std::optional<std::int32_t> SystemPolicyEngineService::jobPid(std::uint32_t uid, PolicyEngineJob job) const {
    const auto [status, output] = launchctlOutput({"print", guiDomain(uid) + "/" + std::string(jobLabel(job))});
    constexpr std::string_view key = "\tpid = ";
    const auto at = output.find(key);
    if (status != 0 || at == std::string::npos) {
        return std::nullopt;
    }
    std::int32_t pid = 0;
    const char* begin = output.data() + at + key.size();
    const char* end = output.data() + output.size();
    const auto [stop, ec] = std::from_chars(begin, end, pid);
    if (ec != std::errc() || stop == begin || (stop != end && *stop != '\n') || pid < 2) {
        return std::nullopt;
    }
    return pid;
}

std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::activate(
    std::uint32_t uid, const std::function<bool()>& stillRequired) const {
    if (uid < 500 || !stillRequired()) {
        return {};
    }
    // Without a session the user has no domain to start the agent in.
    if (launchctl({"print", guiDomain(uid)}) != 0) {
        return {};
    }
    if (auto valid = validateInstallation(); !valid) {
        return valid;
    }
    if (!stillRequired()) {
        return {};
    }
    launchctl({"bootstrap", guiDomain(uid), layout_.resolve(plist).string()});
    if (!stillRequired()) {
        launchctl({"bootout", guiService(uid)});
        return {};
    }
    if (launchctl({"kickstart", guiService(uid)}) != 0) {
        return failure(PolicyEngineServiceFailure::unavailable, "the runtime agent could not be started");
    }
    if (!stillRequired()) {
        return stopJob(uid);
    }
    return {};
}

std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::stopForMaintenance(std::uint32_t uid) {
    return stopJob(uid);
}

std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::stopForMaintenance(
    std::optional<std::uint32_t> uid) const {
    return stopJob(uid);
}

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
        launchctl({"bootout", guiService(user)});
        if (launchctl({"print", guiService(user)}) == 0) {
            return failure(PolicyEngineServiceFailure::failedToStop,
                           "the runtime agent is still loaded for user " + std::to_string(user));
        }
    }
    for (const auto& instance : *found) {
        if (auto retired = retire(instance, [] { return true; }); !retired) {
            return retired;
        }
    }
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
    if (!record || record->hasEnded() || !uid) {
        return std::nullopt;
    }
    const auto start = platform::proc::startIdentityFromTicks(record->startTicks);
    if (!start || *start < 0) {
        return std::nullopt;
    }
    return Metadata{*uid, static_cast<std::uint64_t>(*start)};
}

bool SystemPolicyEngineService::runsExecutable(pid_t pid, PolicyEngineJob job) const {
    return resolver_->executablePath(pid) == layout_.resolve(jobExecutable(job)).string();
}

bool SystemPolicyEngineService::codeValid(pid_t pid, PolicyEngineJob job, std::uint64_t start) const {
    const auto running = signing_.checkRunningCode(pid, jobRequirement(job), codesign::Validation::strict);
    return running && running->startIdentity >= 0 && static_cast<std::uint64_t>(running->startIdentity) == start;
}

bool SystemPolicyEngineService::matches(const PolicyEngineInstance& instance) const {
    const auto current = metadata(instance.pid);
    return current && current->uid == instance.uid && current->start == instance.start &&
           runsExecutable(instance.pid, instance.job) && codeValid(instance.pid, instance.job, instance.start);
}

std::optional<PolicyEngineInstance> SystemPolicyEngineService::instance(std::int32_t pid, std::uint32_t uid,
                                                                        PolicyEngineJob job) const {
    auto found = verifiedInstance(pid, uid, job);
    // Asked last, so that a process that is not even the signed agent costs no launchctl run.
    if (!found || jobPid(uid, job) != pid) {
        return std::nullopt;
    }
    return found;
}

std::optional<PolicyEngineInstance> SystemPolicyEngineService::verifiedInstance(std::int32_t pid, std::uint32_t uid,
                                                                                PolicyEngineJob job) const {
    const auto current = metadata(pid);
    if (!current || current->uid != uid || !runsExecutable(pid, job) || !codeValid(pid, job, current->start)) {
        return std::nullopt;
    }
    const PolicyEngineInstance found{uid, pid, current->start, job};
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
        if (!link || *link != path) {
            continue;
        }
        const auto current = metadata(pid);
        if (!current) {
            continue;
        }
        const auto verified = verifiedInstance(pid, current->uid, job);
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

std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::retire(
    const PolicyEngineInstance& instance, const std::function<bool()>& stillRequired) const {
    if (!stillRequired()) {
        return {};
    }
    auto process = PolicyProcessHandle::open(instance.pid);
    if (!process) {
        if (process.error() == ESRCH) {
            return {};
        }
        return failure(PolicyEngineServiceFailure::failedToStop, "the runtime agent cannot be held for signalling");
    }
    if (!matches(instance)) {
        return {};
    }
    const auto alive = [&] { return !process->hasExited() && matches(instance); };
    const auto waitGone = [&](Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (alive()) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(kRetirePoll);
        }
        return true;
    };
    if (const int error = process->sendSignal(SIGTERM); error != 0 && error != ESRCH) {
        return failure(PolicyEngineServiceFailure::failedToStop, "the runtime agent could not be asked to stop");
    }
    if (waitGone(kRetireTermWait)) {
        return {};
    }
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
