/*
 * Builds the failure results and message texts that launchctl's verbs share, leaving standard
 * output empty and putting the words on standard error.
 */
#include "platform/launch/launchctl_status.hpp"

#include <cstring>

namespace quenlith::platform::launch {

std::string launchctlErrorText(int status) {
    // These numbers need their own texts because strerror reads them as errno values: on Linux,
    // 112 would come out as "Host is down".
    switch (status) {
    case launchctl_status::noDomain:
        return "Could not find specified domain";
    case launchctl_status::noService:
        return "Could not find specified service";
    case launchctl_status::badPermissions:
        return "Path had bad ownership/permissions";
    case launchctl_status::unavailable:
        return "Service manager unavailable";
    case launchctl_status::usage:
        return "Usage error";
    default:
        return std::strerror(status);
    }
}

LaunchctlResult verbFailed(std::string_view verb, int status) {
    // Status 5 with verb "Bootstrap" gives "Bootstrap failed: 5: Input/output error" with glibc's
    // texts.
    return LaunchctlResult{status, "",
                           std::string(verb) + " failed: " + std::to_string(status) + ": " + launchctlErrorText(status) +
                               "\n"};
}

LaunchctlResult serviceNotFound(const DomainTarget& service) {
    // domainOnly() drops the label, so the message ends in "gui/501" and not "gui/501/a".
    return LaunchctlResult{launchctl_status::noService, "",
                           "Could not find service \"" + service.label + "\" in domain for " +
                               service.domainOnly().text() + "\n"};
}

LaunchctlResult domainNotFound(const DomainTarget& target) {
    return LaunchctlResult{launchctl_status::noDomain, "",
                           "Could not find domain for " + target.domainOnly().text() + "\n"};
}

} // namespace quenlith::platform::launch
