#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// A process named by its pid and its start identity (platform::proc::startIdentity), so that a pid
// reused by another process is never taken for it.
struct PolicyServiceProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t startIdentity = 0;
    friend bool operator==(const PolicyServiceProcessIdentity&, const PolicyServiceProcessIdentity&) = default;
};

// The limits of a plain tool run: the time limit, then SIGTERM and `terminateGrace`, then SIGKILL and
// `killGrace`.
struct PolicyCommandLimits {
    std::chrono::milliseconds timeLimit{30000};
    std::chrono::milliseconds terminateGrace{3000};
    std::chrono::milliseconds killGrace{3000};
};

// The limits of a tool run whose output is kept (the time limit is the caller's): the two graces as
// above, how long the output is still read after the tool ended, and how much of it is kept.
struct PolicyCaptureLimits {
    std::chrono::milliseconds terminateGrace{2000};
    std::chrono::milliseconds killGrace{2000};
    std::chrono::milliseconds readerGrace{2000};
    std::size_t outputLimit = 65536;
};

struct PolicyCapturedCommand {
    int status = -1;
    std::string output;
    friend bool operator==(const PolicyCapturedCommand&, const PolicyCapturedCommand&) = default;
};

// The process and command helpers of the root-side lifecycle code: tools run by absolute path with a
// time limit, processes found through /proc by the program they run and named by their start
// identity, and the code-signature checks of running processes. None keeps state.
namespace PolicyLifecycleProcesses {

inline constexpr std::string_view daemonIdentifier = "com.quenlith.policyd";
inline constexpr std::string_view applicationIdentifier = "com.quenlith.app";
inline constexpr std::string_view nativeHostIdentifier = "com.quenlith.app.native-host";
inline constexpr std::string_view daemonServiceTarget = "system/com.quenlith.policyd";
inline constexpr std::string_view launchctlTool = "/bin/launchctl";

// "anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W" and identifier "<identifier>"".
std::string requirement(std::string_view identifier);

// Runs the tool at `executable` with this process's environment (the Layout's own variables set to
// `layout`), its output discarded. -1 when it cannot be started; -2 when it outlived its time limit
// and had to be killed (it never ended by itself); otherwise its exit status, or the number of the
// signal that ended it.
int runCommand(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               const platform::layout::Layout& layout, const PolicyCommandLimits& limits = {});

// Runs the tool with exactly PATH "/usr/bin:/bin:/usr/sbin:/sbin", LANG "C" and LC_ALL "C" (and the
// Layout's own variables), standard output and standard error in one pipe whose first
// `outputLimit` bytes are kept (the rest is read and dropped). Statuses as runCommand; no output
// when it cannot be started.
PolicyCapturedCommand runCommandCapturing(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                                          const platform::layout::Layout& layout, const PolicyCaptureLimits& limits = {});

// The program the process runs, from /proc; none when it cannot be read, and none for an image that
// was removed or replaced since it started (" (deleted)"): such a process no longer runs that path.
std::optional<std::filesystem::path> executablePath(pid_t pid);
// The process's start identity; none when it cannot be read or the process has ended (a zombie).
std::optional<std::uint64_t> processStartIdentity(pid_t pid);
// Every process other than pid 1 and this one that runs `executable`; healthFailed when the process
// table cannot be listed (or holds more than 99999 processes).
PolicyLifecycleResult<std::vector<pid_t>> processIDs(const std::filesystem::path& executable);

// The running code of `pid` satisfies the maker's requirement with that identifier, strictly
// validated; false for every failure.
bool validSignature(const platform::codesign::CodeSigning& signing, pid_t pid, std::string_view identifier);
bool validDaemonSignature(const platform::codesign::CodeSigning& signing, pid_t pid);
bool validApplicationSignature(const platform::codesign::CodeSigning& signing, pid_t pid);
bool validNativeHostSignature(const platform::codesign::CodeSigning& signing, pid_t pid);

// The daemon's pid in launchctl's print of its job: none when the print failed (the job is not
// loaded) or when it says the loaded job does not run ("state = not running" and no pid line);
// unsafeState for any other print without exactly one well-formed "pid = N" line.
PolicyLifecycleResult<std::optional<pid_t>> daemonPidFromPrint(int status, std::string_view output);

// The running daemon of the job "system/com.quenlith.policyd", read from launchctl's print (5 s
// limit): none when the job is not loaded or does not run; unsafeState when the print cannot be
// understood or when the process does not run the installed daemon `installedDaemon`, has no
// readable start identity or is not the validly signed daemon. A named process that has ended by the
// time it is examined (an idle daemon ending itself) is not a refusal: the job is printed again, up
// to five times.
PolicyLifecycleResult<std::optional<PolicyServiceProcessIdentity>> currentServiceProcessIdentity(
    const platform::layout::Layout& layout, const platform::codesign::CodeSigning& signing,
    const std::filesystem::path& installedDaemon, std::chrono::milliseconds timeout = std::chrono::seconds(5),
    const PolicyCaptureLimits& limits = {});

// Whether the process has ended: another start identity under its pid, a zombie, no such process.
bool serviceProcessGone(const PolicyServiceProcessIdentity& identity);

// Signals the recorded process once it proved to be the program at `executable` that `verifier`
// accepts. The pid is pinned by a pidfd opened before the checks, and the start identity and path are
// compared again after them, so a reused pid is never signalled. `before`, when given, is called with
// the pid instead of sending `signal` (its answer is not used). False when the process is gone (or
// became another process) before the checks; unsafeState when a check fails; healthFailed when the
// signal is refused.
PolicyLifecycleResult<bool> signalVerified(const PolicyServiceProcessIdentity& process,
                                           const std::filesystem::path& executable,
                                           const std::function<bool(pid_t)>& verifier, int signal,
                                           const std::function<bool(pid_t)>* request = nullptr);

} // namespace PolicyLifecycleProcesses
} // namespace quenlith::lifecycle
