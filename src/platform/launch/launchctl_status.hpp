#pragma once

#include <string>
#include <string_view>

#include "platform/launch/domain_target.hpp"
#include "platform/launch/service_manager.hpp"

namespace quenlith::platform::launch {

// Exit statuses of launchctl as this system's callers read them: 0 is success, everything else a
// failure whose number follows launchctl's own (an errno, or one of its service errors).
namespace launchctl_status {
inline constexpr int ok = 0;
inline constexpr int notPermitted = 1;       // EPERM: the caller may not act on this domain
inline constexpr int noSuchFile = 2;         // ENOENT: the property list or program does not exist
inline constexpr int noSuchProcess = 3;      // ESRCH: bootout of a job that is not loaded
inline constexpr int ioError = 5;            // EIO: bootstrap failed (unreadable definition, already loaded)
inline constexpr int nameTooLong = 63;       // ENAMETOOLONG: a service socket path over the limit
inline constexpr int usage = 64;             // EX_USAGE: malformed command line
inline constexpr int noDomain = 112;         // "Could not find specified domain"
inline constexpr int noService = 113;        // "Could not find specified service"
inline constexpr int badPermissions = 122;   // "Path had bad ownership/permissions"
inline constexpr int unavailable = 125;      // the service manager cannot be reached
} // namespace launchctl_status

// launchctl's text for a status, as it prints it after "<verb> failed: <status>: ".
std::string launchctlErrorText(int status);

// The failures both service managers answer with, in launchctl's words:
// "<verb> failed: <status>: <text>" (verb "Bootstrap", "Boot-out", ...),
LaunchctlResult verbFailed(std::string_view verb, int status);
// 113 "Could not find service "<label>" in domain for <domain>",
LaunchctlResult serviceNotFound(const DomainTarget& service);
// 112 "Could not find domain for <domain>".
LaunchctlResult domainNotFound(const DomainTarget& target);

} // namespace quenlith::platform::launch
