#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launch/domain_target.hpp"
#include "platform/launch/job_definition.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::platform::launch {

struct SystemdUnit {
    std::string name; // "com.quenlith.policyd.service"
    std::string text;
    friend bool operator==(const SystemdUnit&, const SystemdUnit&) = default;
};

// The units of one job: its service, and one socket unit per "MachServices" entry ("<label>.socket"
// for a single one, "<label>-<service>.socket" each when there are several). System jobs listen at
// Layout::serviceSocket and run as "UserName"/"GroupName" ("wheel" is root's group here); gui jobs are
// user units of the user's service manager, listening at Layout::userServiceSocket of that user
// ("%U"). The service is started by systemd on the first connection and receives the sockets as
// LISTEN_FDS with their service names in LISTEN_FDNAMES; a socket-activated service has no start
// limit (StartLimitIntervalSec=0). `executable` is the already resolved program.
std::expected<std::vector<SystemdUnit>, std::string> generateSystemdUnits(const JobDefinition& job,
                                                                          DomainTarget::Domain domain,
                                                                          const layout::Layout& layout,
                                                                          const std::filesystem::path& executable,
                                                                          const std::filesystem::path& plist);

// One word of a unit's command line, quoted so systemd reads it back unchanged ('%' and '$' escaped);
// no value for text holding control characters, which a unit file cannot carry.
std::optional<std::string> systemdQuote(std::string_view word);

} // namespace quenlith::platform::launch
