#pragma once

#include <string>
#include <vector>

#include "platform/launch/service_manager.hpp"

namespace quenlith::platform::launch {

// The command line of launchctl (its arguments after the program name), the forms this system uses:
//   print <domain-target | service-target>
//   bootstrap <domain-target> <plist-path>...
//   kickstart [-k] <service-target>
//   bootout <service-target>
//   asuser <uid> <program> [arguments...]
// A malformed command line gives status 64 and a usage line on standard error; a valid one gives the
// service manager's result. "asuser" replaces the process and returns only on failure.
LaunchctlResult runLaunchctl(ServiceManager& manager, const std::vector<std::string>& arguments);

} // namespace quenlith::platform::launch
