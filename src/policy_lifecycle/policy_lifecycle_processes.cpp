/*
 * Runs outside tools under time limits and finds, checks and signals processes by pid. Both
 * command runners hand a ChildOptions to proc::runChild and fold the result into one status
 * number; they differ in the environment they pass and in whether output is kept. The daemon
 * lookup builds on the capturing runner: it takes a pid from launchctl's print, then checks that
 * pid's program path, signature and start identity. Because a pid can pass to another process at
 * any moment, the start identity is read before the slower checks and compared again after them.
 * The resulting identity is what serviceProcessGone and signalVerified work from.
 */
#include "policy_lifecycle/policy_lifecycle_processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "platform/layout/layout_environment.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_identity/policy_process_table.hpp"

extern char** environ;

namespace quenlith::lifecycle::PolicyLifecycleProcesses {

namespace proc = platform::proc;

namespace {

constexpr std::size_t kMaximumProcesses = 99999;

// The equals sign belongs to each prefix, so an entry such as "QUENLITH_ROOT_OLD=x" does not match
// and stays in the inherited environment.
bool isLayoutVariable(std::string_view entry) {
    return entry.starts_with("QUENLITH_ROOT=") || entry.starts_with("QUENLITH_TOOL_DIR=");
}

// This process's environment with the Layout's own variables naming `layout`.
std::vector<std::string> inheritedEnvironment(const platform::layout::Layout& layout) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!isLayoutVariable(*entry)) {
            entries.emplace_back(*entry);
        }
    }
    // The layout's entries are added after the inherited ones were filtered, so a root or tool
    // directory this process was started with cannot stand beside the layout's own.
    for (auto& entry : platform::layout::layoutEnvironment(layout)) {
        entries.push_back(std::move(entry));
    }
    return entries;
}

// -1 not started, -2 killed after its time limit, otherwise how it ended.
int statusOf(const proc::ChildResult& result) {
    if (!result.launched) {
        return -1;
    }
    // A result without an exit is counted with the killed runs, so the exit is read below only
    // when there is one.
    if (result.killed || result.abandoned || !result.exit) {
        return -2;
    }
    return result.exit->terminationStatus();
}

// Returns a view into the caller's text, empty when the text is blank. Newline is not among the
// stripped characters because daemonPidFromPrint has already split at it. For example "\tpid =
// 512\r" becomes "pid = 512".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\f\v");
    return text.substr(first, last - first + 1);
}

} // namespace

// The identifier is placed between the quotes as it is, so it must not contain a quote itself.
std::string requirement(std::string_view identifier) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"7QK2M5ZR9W\" and identifier \"" +
           std::string(identifier) + "\"";
}

int runCommand(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               const platform::layout::Layout& layout, const PolicyCommandLimits& limits) {
    proc::ChildOptions options;
    options.environment = inheritedEnvironment(layout);
    options.output = proc::ChildOutput::discard;
    options.timeLimit = limits.timeLimit;
    options.terminateGrace = limits.terminateGrace;
    options.killGrace = limits.killGrace;
    return statusOf(proc::runChild(executable, arguments, options));
}

PolicyCapturedCommand runCommandCapturing(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                                          const platform::layout::Layout& layout, const PolicyCaptureLimits& limits) {
    proc::ChildOptions options;
    // Starting from the fixed tool environment keeps the caller's locale and PATH out of a run
    // whose text is later compared word for word, as daemonPidFromPrint does.
    auto environment = proc::toolEnvironmentWithLocale();
    for (auto& entry : platform::layout::layoutEnvironment(layout)) {
        environment.push_back(std::move(entry));
    }
    options.environment = std::move(environment);
    options.output = proc::ChildOutput::capture;
    options.outputLimit = limits.outputLimit;
    options.timeLimit = timeout;
    options.terminateGrace = limits.terminateGrace;
    options.killGrace = limits.killGrace;
    options.drainGrace = limits.readerGrace;
    auto result = proc::runChild(executable, arguments, options);
    PolicyCapturedCommand captured{statusOf(result), {}};
    // A run that had to be killed may have stopped in the middle of a line, so its output is
    // dropped and only the status tells what happened.
    if (result.launched && captured.status != -2) {
        captured.output = std::move(result.output);
    }
    return captured;
}

std::optional<std::filesystem::path> executablePath(pid_t pid) {
    const auto link = policyd::processExecutableLink(pid);
    if (!link || link->empty() || link->ends_with(platform::proc::kRemovedImageMark)) {
        return std::nullopt;
    }
    // Normalising is purely lexical ("/a/../b" becomes "/b") and resolves no symbolic links.
    // Callers normalise the path they compare with in the same way, otherwise equal programs would
    // look different.
    return std::filesystem::path(*link).lexically_normal();
}

std::optional<std::uint64_t> processStartIdentity(pid_t pid) {
    const auto stat = proc::readProcessStat(pid);
    if (!stat || stat->pid != pid || stat->isZombie()) {
        return std::nullopt;
    }
    const auto start = proc::startIdentityFromTicks(stat->startTicks);
    // Zero and negative values are turned away before the cast, which would make a huge identity
    // out of -1. A returned identity is therefore at least 1, and 0 can stand for "unknown" in
    // currentServiceProcessIdentity.
    if (!start || *start <= 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*start);
}

PolicyLifecycleResult<std::vector<pid_t>> processIDs(const std::filesystem::path& executable) {
    const auto pids = policyd::listProcessIDs(kMaximumProcesses);
    if (!pids || pids->empty()) {
        return std::unexpected(PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed,
                                                                 "the process table cannot be listed"));
    }
    const auto wanted = executable.lexically_normal();
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    for (const pid_t pid : *pids) {
        // A process that ended after the listing has no readable path, which compares unequal and
        // drops it from the result. An empty result is a success: nothing runs the program.
        if (pid > 1 && pid != self && executablePath(pid) == wanted) {
            found.push_back(pid);
        }
    }
    return found;
}

// The check applies to whichever process holds the pid at that moment, so a caller that must know
// which process it was has to compare start identities around it, as currentServiceProcessIdentity
// does.
bool validSignature(const platform::codesign::CodeSigning& signing, pid_t pid, std::string_view identifier) {
    return signing.checkRunningCode(pid, requirement(identifier), platform::codesign::Validation::strict).has_value();
}

bool validDaemonSignature(const platform::codesign::CodeSigning& signing, pid_t pid) {
    return validSignature(signing, pid, daemonIdentifier);
}

bool validApplicationSignature(const platform::codesign::CodeSigning& signing, pid_t pid) {
    return validSignature(signing, pid, applicationIdentifier);
}

bool validNativeHostSignature(const platform::codesign::CodeSigning& signing, pid_t pid) {
    return validSignature(signing, pid, nativeHostIdentifier);
}

PolicyLifecycleResult<std::optional<pid_t>> daemonPidFromPrint(int status, std::string_view output) {
    if (status != 0) {
        return std::optional<pid_t>();
    }
    std::optional<pid_t> pid;
    bool notRunning = false;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = trimmed(output.substr(0, end));
        // The last line may lack a newline: the substr above then takes all that is left, and
        // emptying the view here ends the loop.
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line == "state = not running") {
            notRunning = true;
        }
        // The first pid line counts and later ones are passed over. The text must begin the
        // trimmed line, so "last pid = 3" is no match.
        if (!line.starts_with("pid = ") || pid) {
            continue;
        }
        const std::string_view digits = line.substr(6);
        std::int32_t value = 0;
        const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole rest of the line must be a plain positive number: "0512" fails on its leading
        // zero, "512 x" because parsing stops before the end, "-5" on its sign and "4294967296"
        // because it overflows 32 bits.
        if (digits.empty() || digits.front() == '0' || error != std::errc() || rest != digits.data() + digits.size() ||
            value <= 0) {
            return std::unexpected(PolicyLifecycleError::unsafeState("the daemon's pid line cannot be read"));
        }
        pid = static_cast<pid_t>(value);
    }
    if (!pid && !notRunning) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the print of the daemon's job names no pid"));
    }
    return pid;
}

PolicyLifecycleResult<std::optional<PolicyServiceProcessIdentity>> currentServiceProcessIdentity(
    const platform::layout::Layout& layout, const platform::codesign::CodeSigning& signing,
    const std::filesystem::path& installedDaemon, std::chrono::milliseconds timeout, const PolicyCaptureLimits& limits) {
    // An idle daemon ends itself: the process a print names may end before it is examined, and the job
    // is then asked again (a few times) rather than taken for a foreign process.
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        const auto print = runCommandCapturing(layout.tool(launchctlTool), {"print", std::string(daemonServiceTarget)},
                                               timeout, layout, limits);
        const auto pid = daemonPidFromPrint(print.status, print.output);
        if (!pid) {
            return std::unexpected(pid.error());
        }
        if (!*pid) {
            return std::optional<PolicyServiceProcessIdentity>();
        }
        const auto start = processStartIdentity(**pid);
        // The start identity is read a second time after the signature check. Without that, the
        // daemon could end and its pid be reused in between, and the path and signature would have
        // been read from different processes.
        if (executablePath(**pid) == installedDaemon.lexically_normal() && start && validDaemonSignature(signing, **pid) &&
            processStartIdentity(**pid) == start) {
            return std::optional<PolicyServiceProcessIdentity>(PolicyServiceProcessIdentity{**pid, *start});
        }
        // An identity that could not be read is passed as 0, which no live process has, so a
        // process that meanwhile took over the pid also counts as gone and leads to another print.
        // With five attempts there are at most four pauses, 80 ms in all, besides the prints.
        if (!serviceProcessGone({**pid, start.value_or(0)}) || attempt == attempts) {
            return std::unexpected(PolicyLifecycleError::unsafeState("the job's process is not the installed daemon"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool serviceProcessGone(const PolicyServiceProcessIdentity& identity) {
    if (const auto start = processStartIdentity(identity.pid)) {
        return *start != identity.startIdentity;
    }
    const auto stat = proc::readProcessStat(identity.pid);
    if (stat && stat->isZombie()) {
        return true;
    }
    // Only ESRCH proves that the process is gone. A refusal such as EPERM means that something
    // still holds the pid, so the answer is false.
    return ::kill(identity.pid, 0) != 0 && errno == ESRCH;
}

PolicyLifecycleResult<bool> signalVerified(const PolicyServiceProcessIdentity& process,
                                           const std::filesystem::path& executable,
                                           const std::function<bool(pid_t)>& verifier, int signal,
                                           const std::function<bool(pid_t)>* request) {
    // The handle must be opened before the start identity is compared: if the comparison then
    // holds, the handle refers to the recorded process and the signal goes to that one.
    auto handle = policyd::PolicyProcessHandle::open(process.pid);
    if (!handle || processStartIdentity(process.pid) != process.startIdentity) {
        return false; // gone, a zombie, or the pid names another process now
    }
    const auto wanted = executable.lexically_normal();
    // The path is compared again as well as the start identity, because an exec replaces the
    // program while pid and start time stay the same.
    if (executablePath(process.pid) != wanted || !verifier(process.pid) ||
        processStartIdentity(process.pid) != process.startIdentity || executablePath(process.pid) != wanted) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the process is not the product's program"));
    }
    if (request != nullptr) {
        (void)(*request)(process.pid);
        return true;
    }
    // ESRCH means the process ended between the checks and the signal. That is what a signal to
    // end it would bring about, so it is reported as true and not as a failure.
    if (const int error = handle->sendSignal(signal); error != 0 && error != ESRCH) {
        return std::unexpected(PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed,
                                                                 "the process cannot be signalled"));
    }
    return true;
}

} // namespace quenlith::lifecycle::PolicyLifecycleProcesses
