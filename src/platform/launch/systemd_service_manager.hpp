#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/launch/job_definition.hpp"
#include "platform/launch/service_manager.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::platform::launch {

// The systemd back end. bootstrap writes the job's units (generateSystemdUnits) and starts its sockets:
// system jobs as system units in "/etc/systemd/system" (enabled, so they listen again after a reboot
// as the LaunchDaemons folder's jobs do), gui jobs as user units in "/run/systemd/user" started in the
// user's own service manager. A gui job counts as loaded in one user's domain while a marker for it
// exists in the root-owned "/run/quenlith/launchd-gui/<uid>"; a system job while its unit file exists.
// systemctl runs by absolute path with the tool environment and a 30 s limit.
class SystemdServiceManager final : public ServiceManager {
public:
    explicit SystemdServiceManager(layout::Layout layout, std::filesystem::path systemctl = "/usr/bin/systemctl");

    LaunchctlResult print(const DomainTarget& target) override;
    LaunchctlResult bootstrap(const DomainTarget& domain, const std::filesystem::path& plist) override;
    LaunchctlResult kickstart(const DomainTarget& service, bool killRunning) override;
    LaunchctlResult bootout(const DomainTarget& service) override;

    std::filesystem::path unitFolder(DomainTarget::Domain domain) const;

private:
    struct Loaded {
        std::vector<std::string> sockets; // socket unit names
        std::string plist;
    };
    // The job as loaded in the target's domain, read back from its unit files and marker.
    std::optional<Loaded> loaded(const DomainTarget& service) const;
    std::filesystem::path markerFolder(uid_t uid) const;
    proc::ChildResult systemctl(const DomainTarget& domain, std::vector<std::string> arguments) const;

    layout::Layout layout_;
    std::filesystem::path systemctl_;
};

} // namespace quenlith::platform::launch
