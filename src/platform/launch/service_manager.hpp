#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/launch/domain_target.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::platform::launch {

// What one launchctl verb printed and its exit status.
struct LaunchctlResult {
    int status = 0;
    std::string output;      // standard output
    std::string errorOutput; // standard error
    friend bool operator==(const LaunchctlResult&, const LaunchctlResult&) = default;
};

// The service manager behind launchctl's verbs. Jobs are launchd property lists; a job's
// "MachServices" become Unix sockets at the Layout's service paths, held by the manager, and the job
// is started on the first connection with the sockets handed over (LISTEN_FDS, LISTEN_PID,
// LISTEN_FDNAMES). Two back ends implement it: systemd (units generated from the property lists) and
// the supervisor of this system for hosts that run no systemd.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // A service: 0 and a description with a "pid = N" line while it runs (no such line otherwise);
    // 113 when it is not loaded. A domain: 0 when it exists (a gui domain needs a login session), 112
    // otherwise.
    virtual LaunchctlResult print(const DomainTarget& target) = 0;
    // Loads the job of the property list at `plist` into the domain: 0; 5 when the definition cannot
    // be read or the label is already loaded; 122 when the file is writable by others or owned by
    // anyone but root (or the manager's own user); 112 for a gui domain without a session.
    virtual LaunchctlResult bootstrap(const DomainTarget& domain, const std::filesystem::path& plist) = 0;
    // Starts the loaded service now unless it runs (with `killRunning`: stops a running instance first
    // and starts it again): 0; 113 when not loaded; the errno when it cannot be started.
    virtual LaunchctlResult kickstart(const DomainTarget& service, bool killRunning) = 0;
    // Stops the service (SIGTERM, SIGKILL after its exit time-out) and unloads it, removing its
    // sockets: 0; 3 when it was not loaded.
    virtual LaunchctlResult bootout(const DomainTarget& service) = 0;

    // Runs `command` (an absolute program path and its arguments) in the user's context by replacing
    // the calling process, keeping the caller's user id and environment as launchctl does. Returns only
    // when it cannot: 64 for an empty or relative command, the errno of a failed exec.
    LaunchctlResult asuser(uid_t uid, const std::vector<std::string>& command);
};

// The back end for this machine: systemd when it runs the machine and the Layout's root is "/", the
// supervisor otherwise (tests, containers, the demo).
std::unique_ptr<ServiceManager> makeServiceManager(const layout::Layout& layout);

} // namespace quenlith::platform::launch
