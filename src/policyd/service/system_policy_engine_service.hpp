#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policy_identity/policy_process_identity_resolver.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policyd/session_runtime/policy_engine_service_interface.hpp"

namespace quenlith::policyd {

// Starts and stops each user's runtime agent, the per-user service job "com.quenlith.runtime" in the
// user's "gui/<uid>" domain, through launchctl, after checking that the installed agent bundle and its
// job definition are root-owned, unmodifiable by others, validly signed and exactly as expected. Also
// tells running agent instances by uid, pid, start identity, executable path and code signature.
//
// The user's agent is the instance this service itself activated: the job it loaded from the installed
// definition, and the process it saw that job start. A user may load and start the same job on their
// own (launchctl is theirs to use in their own domain); such an instance is listed, and stopped with the
// others, but is never the user's agent. The one thing kept in memory is therefore, per user, the
// instance last activated; it lives as long as the object (a daemon that starts again activates anew).
// The agent may connect before its activation has finished reading the job's pid back; while an
// activation runs, the process the job runs that started after its start request is that instance.
// Every operation runs on the caller's thread and may block: each launchctl call until it ends, which
// the service manager's work on a busy machine may take seconds to, and at most its time limit (30 s
// unless given) and 0.25 s more; retiring an instance up to about 2 s. A launchctl call that outlasts
// its limit fails an activation with a message naming the call and the limit.
class SystemPolicyEngineService final : public PolicyEngineService {
public:
    static constexpr std::string_view label = "com.quenlith.runtime";
    static constexpr std::string_view bundle = PolicyProductLocations::runtimeBundle;
    static constexpr std::string_view executable =
        "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime";
    static constexpr std::string_view plist = "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app/"
                                              "Contents/Library/LaunchAgents/com.quenlith.runtime.plist";
    static constexpr std::size_t maximumPlistBytes = 16384;
    // The agent's code requirement (the product's team, identifier "com.quenlith.runtime").
    static std::string requirement();

    // Per job: its label, its executable (canonical path) and its code requirement.
    static std::string_view jobLabel(PolicyEngineJob job);
    static std::string_view jobExecutable(PolicyEngineJob job);
    static std::string jobRequirement(PolicyEngineJob job);

    // How long a launchctl call may run before it is ended.
    static constexpr std::chrono::milliseconds defaultLaunchctlTimeLimit{30'000};

    explicit SystemPolicyEngineService(platform::layout::Layout layout,
                                       std::shared_ptr<const PolicyProcessIdentityResolver> resolver = nullptr,
                                       std::chrono::milliseconds launchctlTimeLimit = defaultLaunchctlTimeLimit);

    // Starts the user's agent: nothing for a uid below 500 or a user without a session, or once
    // `stillRequired` answers false; the agent is booted out again when that happens between loading
    // and starting, and stopped when it happens right after starting. A job of the label loaded from
    // another definition than the installed one is booted out and loaded again; a job that runs a
    // process this service did not see start is started anew ("kickstart -k"), so that the process
    // the job runs afterwards is one it saw start, which becomes the user's agent.
    std::expected<void, PolicyEngineServiceError> activate(std::uint32_t uid,
                                                           const std::function<bool()>& stillRequired) const override;

    // Stops every running instance of the agent and unloads it from the domains of their users and of
    // `uid` (when present and 500 or more).
    std::expected<void, PolicyEngineServiceError> stopForMaintenance(std::uint32_t uid) const override;
    std::expected<void, PolicyEngineServiceError> stopForMaintenance(std::optional<std::uint32_t> uid) const;

    // The running, verified instances, in listing order: every process that runs the job's signed
    // code, a copy started by hand included (stopping stops them all). A process that runs the agent's
    // executable but is not the validly signed agent fails with unsafeInstallation.
    std::expected<std::vector<PolicyEngineInstance>, PolicyEngineServiceError> instances(PolicyEngineJob job) const override;
    // `pid` as the instance of the job running as `uid`, or no value: verified as above, the very
    // process the service manager runs for the user's job ("pid = N" of launchctl print), not any copy
    // of its program, and the instance this service activated for the user, or, while an activation
    // for the user runs, the process the job runs that started after it asked for the start.
    std::optional<PolicyEngineInstance> instance(std::int32_t pid, std::uint32_t uid, PolicyEngineJob job) const override;
    // The pid the service manager reports for the user's job; none while it does not run it.
    std::optional<std::int32_t> jobPid(std::uint32_t uid, PolicyEngineJob job) const;
    // The instance this service last activated for `uid`, whether or not it still runs.
    std::optional<PolicyEngineInstance> activatedInstance(std::uint32_t uid) const;

    // SIGTERM, SIGKILL after 1.5 s when still wanted, failedToStop when it is still there 0.5 s later.
    // Signals go through a pidfd opened before the instance is matched, so a reused pid is never hit;
    // the waits sleep on that pidfd, so an instance that ends is retired as soon as it has.
    std::expected<void, PolicyEngineServiceError> retire(const PolicyEngineInstance& instance,
                                                         const std::function<bool()>& stillRequired) const override;

    // The installation checks: folders, files, signature, and the job definition's exact content.
    std::expected<void, PolicyEngineServiceError> validateInstallation() const;

    // Runs launchctl (the Layout's "/bin/launchctl") with `arguments`, an environment reduced to PATH
    // (and the Layout's own variables), output discarded: its exit status, or -1 when it cannot start,
    // is killed, or runs longer than the time limit (then SIGTERM, and SIGKILL 0.25 s later).
    int launchctl(const std::vector<std::string>& arguments) const;
    // The same, keeping what it printed: its exit status (-1 as above) and standard output.
    std::pair<int, std::string> launchctlOutput(const std::vector<std::string>& arguments) const;

private:
    // One launchctl call: its exit status (-1 as above), what it printed when kept, and whether it
    // ran out of time.
    struct LaunchctlRun {
        int status = -1;
        std::string output;
        bool timedOut = false;
    };
    LaunchctlRun runLaunchctl(const std::vector<std::string>& arguments, bool keepOutput) const;
    // The failure of an activation whose call `arguments` did not end within the time limit.
    std::unexpected<PolicyEngineServiceError> overdue(const std::vector<std::string>& arguments) const;
    // What launchctl print says of the user's job.
    struct JobStatus {
        bool loaded = false;
        std::optional<std::string> definition; // "path = ..."
        std::optional<std::int32_t> pid;       // "pid = N"
    };
    JobStatus jobStatus(std::uint32_t uid, PolicyEngineJob job) const;
    struct Metadata {
        std::uint32_t uid = 0;
        std::uint64_t start = 0;
    };
    std::optional<Metadata> metadata(pid_t pid) const;
    bool runsExecutable(pid_t pid, PolicyEngineJob job) const;
    bool codeValid(pid_t pid, PolicyEngineJob job, std::uint64_t start) const;
    bool matches(const PolicyEngineInstance& instance) const;
    // Whether a process of `start` began after `since` (boot clock microseconds), allowing the one
    // clock tick by which a start identity may lie before the moment.
    static bool startedSince(std::uint64_t start, std::int64_t since);
    // The earliest start request of an activation for `uid` still running, if any.
    std::optional<std::int64_t> activationSince(std::uint32_t uid) const;
    // Remembers `found` as the instance this service activated for its user.
    void remember(const PolicyEngineInstance& found) const;
    // `pid` as a verified process of the job's code running as `uid` (started by anyone).
    std::optional<PolicyEngineInstance> verifiedInstance(std::int32_t pid, std::uint32_t uid, PolicyEngineJob job) const;
    std::expected<void, PolicyEngineServiceError> stopJob(std::optional<std::uint32_t> uid) const;

    platform::layout::Layout layout_;
    std::shared_ptr<const PolicyProcessIdentityResolver> resolver_;
    std::chrono::milliseconds launchctlTimeLimit_;
    platform::codesign::CodeSigning signing_;
    mutable platform::locks::CheckedMutex activatedLock_;
    mutable std::map<std::uint32_t, PolicyEngineInstance> activated_; // by uid
    mutable std::multimap<std::uint32_t, std::int64_t> activating_;  // by uid: each running activation's start request
};

} // namespace quenlith::policyd
